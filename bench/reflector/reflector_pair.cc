// Two stations through a real reflector: both log in, each in turn sends
// 2 s of tone as 20 ms Opus packets, and the other counts and decodes what
// arrives. Prints the log-in times, the talker notices and the packets
// that made it each way; exits 1 when either way lost more than a tenth or
// a station lost its connection. HOLD_S idles that long before speaking,
// to see the connection outlive the keep-alive periods.
//
//   reflector_pair HOST PORT CALL_A CALL_B AUTH_KEY [TG [HOLD_S]]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "reflector/client.h"
#include "vocoder/opus_codec.h"

using namespace std::chrono_literals;
using namespace corvimesh;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 320;
constexpr int kPackets = 100;

struct Station {
  std::string name;
  std::unique_ptr<reflector::Client> client;
  std::atomic<bool> connected{false};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<std::string> talkers;
  Clock::time_point started, connectedAt;

  void Start(const std::string& host, int port, const std::string& call, const std::string& key, std::uint32_t tg) {
    name = call;
    reflector::Config cfg;
    cfg.Host = host;
    cfg.Port = port;
    cfg.Callsign = call;
    cfg.AuthKey = key;
    cfg.StartTG = tg;
    client = reflector::Client::New(std::move(cfg), [this](const Event& e) {
      if (e.Kind == kEventLog) {
        fmt::print("  [{}] {}\n", name, e.Text);
        return;
      }
      fmt::print("  [{}] status {}: {}\n", name, static_cast<int>(e.Kind), e.Text);
      if (e.Kind == kEventConnected) {
        connectedAt = Clock::now();
        connected = true;
      } else if (e.Kind == kEventFailed) {
        failed = true;
      } else if (e.Kind == kEventTalker) {
        std::lock_guard l(mu);
        talkers.push_back(e.Text);
      }
    });
    started = Clock::now();
    client->Start();
  }
};

std::vector<std::int16_t> tone(std::size_t n, std::size_t offset) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * double(i + offset) / kRate));
  }
  return out;
}

// Sends kPackets from `from`, paced at 20 ms, while `to` drains its queue.
// Returns the packets `to` decoded.
int speak(Station& from, Station& to) {
  auto enc = vocoder::OpusEncoder::New(kRate);
  auto dec = vocoder::OpusDecoder::New(kRate);
  if (!enc || !dec) return -1;
  std::atomic<bool> done{false};
  int decoded = 0;
  std::jthread rx([&] {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      auto p = to.client->Audio.PopFor(200ms);
      if (!p) {
        if (done) return;
        continue;
      }
      if (dec->Decode(p->packet, 960)) ++decoded;
    }
  });
  auto next = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    auto pkt = enc->Encode(tone(kFrame, std::size_t(i) * kFrame));
    if (pkt) from.client->SendAudio(*pkt);
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  from.client->Flush();
  std::this_thread::sleep_for(500ms);
  done = true;
  rx.join();
  return decoded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fmt::print(stderr, "usage: {} HOST PORT CALL_A CALL_B AUTH_KEY [TG [HOLD_S]]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::uint32_t tg = argc > 6 ? static_cast<std::uint32_t>(std::atoi(argv[6])) : 9;
  Station a, b;
  a.Start(host, port, argv[3], argv[5], tg);
  b.Start(host, port, argv[4], argv[5], tg);
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until && !(a.connected && b.connected) && !a.failed && !b.failed) {
    std::this_thread::sleep_for(20ms);
  }
  if (!a.connected || !b.connected) {
    fmt::print("log-in failed\n");
    return 1;
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  fmt::print("log-in: {} in {} ms, {} in {} ms\n", a.name, ms(a.connectedAt - a.started), b.name,
             ms(b.connectedAt - b.started));
  const int hold = argc > 7 ? std::atoi(argv[7]) : 0;
  std::this_thread::sleep_for(500ms + std::chrono::seconds(hold));  // the talkgroup selections land
  if (a.failed || b.failed) {
    fmt::print("connection lost while idle\n");
    return 1;
  }
  const int ab = speak(a, b);
  std::this_thread::sleep_for(1s);
  const int ba = speak(b, a);
  {
    std::lock_guard la(a.mu), lb(b.mu);
    fmt::print("{} -> {}: {}/{} packets decoded; talkers seen by {}: {}\n", a.name, b.name, ab, kPackets, b.name,
               fmt::join(b.talkers, ","));
    fmt::print("{} -> {}: {}/{} packets decoded; talkers seen by {}: {}\n", b.name, a.name, ba, kPackets, a.name,
               fmt::join(a.talkers, ","));
  }
  a.client->Close();
  b.client->Close();
  return (ab >= kPackets * 9 / 10 && ba >= kPackets * 9 / 10 && !a.failed && !b.failed) ? 0 : 1;
}
