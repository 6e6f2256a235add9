// Mouth-to-ear latency through a reflector on loopback: from a tone burst
// entering one link's capture queue to its first decoded samples reaching
// the other link's playback queue, over 100 presses of push-to-talk.
//
//   reflector_latency [--plain] [presses]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "reflector/test_reflector.h"
#include "session/queue_engine.h"
#include "session/reflector_link.h"

using namespace std::chrono_literals;
using namespace corvimesh;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<session::ReflectorLink> Join(audio::EngineInterface& engine,
                                             const reflector::testing::TestReflector& srv, const std::string& callsign,
                                             std::atomic<bool>& connected) {
  session::ReflectorLinkOptions o;
  o.client.udp.registerRetry = 50ms;
  o.client.plain.heartbeatPeriod = 200ms;  // the test server learns the address from it
  auto link = session::NewReflectorLinkWithOptions(
      engine,
      [&connected](const session::Event& e) {
        if (e.Kind == session::kEventConnected) connected = true;
      },
      o);
  if (!link) return nullptr;
  store::Profile p{.Host = "127.0.0.1", .Port = srv.Port(), .Identity = callsign, .Secret = "secret"};
  if (!(*link)->connect(p, 9)) return nullptr;
  return std::move(*link);
}

bool WaitFlag(const std::atomic<bool>& f) {
  for (int i = 0; i < 1000 && !f; ++i) std::this_thread::sleep_for(10ms);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  int presses = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--plain")
      plain = true;
    else
      presses = std::max(1, std::atoi(argv[i]));
  }

  reflector::testing::TestReflector srv({.downgrade = plain});
  session::testing::QueueEngine mouth, ear;
  std::atomic<bool> aUp{false}, bUp{false};
  auto talker = Join(mouth, srv, "YO3AAA", aUp);
  auto listener = Join(ear, srv, "YO3BBB", bUp);
  if (!talker || !listener || !WaitFlag(aUp) || !WaitFlag(bUp) || !srv.WaitUntil([](const auto& s) {
        auto c = s.Clients();
        return c.size() == 2 && c[0].udpConfirmed && c[1].udpConfirmed && !c[0].selectedTGs.empty() &&
               !c[1].selectedTGs.empty();
      })) {
    fmt::print(stderr, "the links did not log in\n");
    return 1;
  }

  // 10 ms periods as the sound device delivers them: 100 ms of silence, then
  // 150 ms of a 700 Hz tone.
  std::vector<std::int16_t> tone(160), silence(160, 0);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 700 * static_cast<double>(i) / 16000));

  std::vector<double> ms;
  int lost = 0;
  for (int n = 0; n < presses; ++n) {
    ear.ClearPlayback();
    talker->startTransmit();
    auto next = Clock::now();
    Clock::time_point onset;
    for (int period = 0; period < 25; ++period) {
      if (period == 10) onset = Clock::now();
      mouth.Capture(period < 10 ? silence : tone);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    std::optional<Clock::time_point> heard;
    for (int i = 0; i < 100 && !heard; ++i) {
      // The encoder keeps its look-ahead from the last press, so a call
      // opens with a few ms of the previous burst's end: the onset counts
      // only after the silence has been heard.
      bool quiet = false;
      for (const auto& p : ear.Played()) {
        const bool loud =
            std::any_of(p.samples.begin(), p.samples.end(), [](std::int16_t s) { return std::abs(s) > 3000; });
        if (!loud) quiet = true;
        if (loud && quiet) {
          heard = p.at;
          break;
        }
      }
      if (!heard) std::this_thread::sleep_for(10ms);
    }
    talker->stopTransmit();
    if (std::getenv("LATENCY_DEBUG")) {
      for (const auto& p : ear.Played()) {
        int mx = 0;
        for (auto s : p.samples) mx = std::max(mx, std::abs(static_cast<int>(s)));
        fmt::print("  {:.1f} ms n={} max={}\n", std::chrono::duration<double, std::milli>(p.at - onset).count(),
                   p.samples.size(), mx);
      }
    }
    if (heard)
      ms.push_back(std::chrono::duration<double, std::milli>(*heard - onset).count());
    else
      ++lost;
    std::this_thread::sleep_for(100ms);
  }
  talker->close();
  listener->close();

  if (ms.empty()) {
    fmt::print("no burst was heard\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  fmt::print("{} channel, {} presses: median {:.1f} ms, p90 {:.1f} ms, best {:.1f} ms, worst {:.1f} ms, not heard {}\n",
             plain ? "plain" : "encrypted", presses, median, ms[ms.size() * 9 / 10], ms.front(), ms.back(), lost);
  return 0;
}
