// Mouth-to-ear latency and CPU of two stations on real sound streams: a
// talker and a listener, each with an audio engine of its own, joined by two
// loopback test masters with a relay between them (DMR) or by the loopback
// test reflector. A tone burst is played into the talker's microphone and
// recorded from the listener's speaker through the sound server, each end
// dated with the server's own stream latency.
//
//   mouth_to_ear dmr|reflector [bursts] [cold|warm] [server host:port]
//
// With "cold", each burst waits until both stations have closed their
// streams, so that every call opens them again. With a server's address,
// both stations log in there instead: a DMR master (passphrase "passw0rd",
// talkgroup 9) that repeats the calls between them, or a reflector (users
// N0TST and N1TST, key "testkey123", talkgroup 9).
//
// Runs on the default sound server: start a private one first
// (bench/session/measure_mouth_to_ear.sh does). The server must have a sink
// "mic" whose monitor is the default source and a default sink "speaker".
#include <pulse/simple.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/engine.h"
#include "base/host_port.h"
#include "base/text.h"
#include "hbp/test_master.h"
#include "reflector/test_reflector.h"
#include "session/dmr_link.h"
#include "session/reflector_link.h"
#include "vocoder/ambe_encoder.h"
#include "vocoder/opus_codec.h"

namespace {

using namespace corvimesh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr std::size_t kChunk = 480;  // 10 ms
constexpr int kBurstChunks = 30;     // 300 ms of tone
constexpr int kThreshold = 1500;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Share of one core the process uses over `window`.
double CpuShare(std::chrono::milliseconds window) {
  const double c0 = ProcessCPU();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  return (ProcessCPU() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

pa_simple* OpenPulse(pa_stream_direction_t dir, const char* device) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = dir == PA_STREAM_PLAYBACK ? 2 * kChunk * 2 : static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = dir == PA_STREAM_RECORD ? kChunk * 2 : static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "mouth_to_ear", dir, device, "measure", &spec, nullptr, &attr, &err);
  if (s == nullptr) fmt::print(stderr, "pulse {}: error {}\n", device, err);
  return s;
}

// The mouth: plays silence into the talker's microphone, and a tone burst
// when asked; notes when the burst's first sample reaches the microphone.
class Mouth {
 public:
  bool Open() { return (pa_ = OpenPulse(PA_STREAM_PLAYBACK, "mic")) != nullptr; }
  ~Mouth() {
    task_ = {};
    if (pa_ != nullptr) pa_simple_free(pa_);
  }
  void Run() {
    task_ = std::jthread([this](std::stop_token st) {
      std::vector<std::int16_t> silence(kChunk, 0), tone(kChunk);
      for (std::size_t i = 0; i < kChunk; ++i) {
        tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 600 * static_cast<double>(i) / kRate));
      }
      int left = 0;
      while (!st.stop_requested()) {
        if (left == 0 && burst_.exchange(false)) {
          int err = 0;
          const pa_usec_t lat = pa_simple_get_latency(pa_, &err);
          std::lock_guard lock(mu_);
          entered_ = Clock::now() + std::chrono::microseconds(lat);
          left = kBurstChunks;
        }
        const auto& chunk = left > 0 ? tone : silence;
        if (left > 0) --left;
        int err = 0;
        if (pa_simple_write(pa_, chunk.data(), chunk.size() * 2, &err) < 0) return;
      }
    });
  }
  void Burst() { burst_ = true; }
  std::optional<Clock::time_point> Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    entered_.reset();
  }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> burst_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> entered_;
  std::jthread task_;
};

// The ear: records the listener's speaker; notes the first loud sample.
class Ear {
 public:
  bool Open() { return (pa_ = OpenPulse(PA_STREAM_RECORD, "speaker.monitor")) != nullptr; }
  ~Ear() {
    task_ = {};
    if (pa_ != nullptr) pa_simple_free(pa_);
  }
  void Run() {
    task_ = std::jthread([this](std::stop_token st) {
      std::vector<std::int16_t> chunk(kChunk);
      while (!st.stop_requested()) {
        int err = 0;
        if (pa_simple_read(pa_, chunk.data(), chunk.size() * 2, &err) < 0) return;
        const auto now = Clock::now();
        const pa_usec_t lat = pa_simple_get_latency(pa_, &err);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          if (std::abs(static_cast<int>(chunk[i])) < kThreshold) continue;
          const auto at = now - std::chrono::microseconds(lat) -
                          std::chrono::microseconds((chunk.size() - i) * 1000000 / kRate);
          std::lock_guard lock(mu_);
          if (armed_ && !heard_) heard_ = at;
          break;
        }
      }
    });
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    heard_.reset();
  }
  std::optional<Clock::time_point> Heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }

 private:
  pa_simple* pa_ = nullptr;
  std::mutex mu_;
  bool armed_ = false;
  std::optional<Clock::time_point> heard_;
  std::jthread task_;
};

// The engine as the links see it, noting when the burst passes: the first
// loud block the talker's link takes, and the first loud frame the
// listener's player pushes (with what the device still had to play then).
class TapEngine final : public audio::EngineInterface {
 public:
  explicit TapEngine(audio::EngineInterface& e, int rate) : e_(e), rate_(rate) {}
  struct Pass {
    Clock::time_point at;    // when the loud sample was in (or left for) the device queue
    Clock::time_point when;  // when the block was taken or the frame pushed
  };
  void Arm() {
    std::lock_guard lock(mu_);
    taken_.reset();
    pushed_.reset();
    backlogMs_ = 0;
  }
  std::optional<Pass> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::optional<Pass> Pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  double BacklogMs() {
    std::lock_guard lock(mu_);
    return backlogMs_;
  }

  void SetMode(audio::Mode m) override { e_.SetMode(m); }
  std::vector<std::int16_t> TakeCapture(std::size_t n) override { return Note(e_.TakeCapture(n)); }
  std::vector<std::int16_t> WaitCapture(std::size_t n, std::chrono::milliseconds t) override {
    return Note(e_.WaitCapture(n, t));
  }
  void PushPlayback(std::span<const std::int16_t> s) override {
    const auto now = Clock::now();
    const auto backlog = e_.PlaybackBacklog();
    e_.PushPlayback(s);
    const auto i = Loud(s);
    if (!i) return;
    std::lock_guard lock(mu_);
    if (pushed_) return;
    const auto ahead = backlog.value_or(std::chrono::microseconds(0));
    backlogMs_ = Ms(ahead);
    pushed_ = Pass{now + ahead + std::chrono::microseconds(*i * 1000000 / rate_), now};
  }
  void ExpectPlayback() override { e_.ExpectPlayback(); }
  std::optional<std::chrono::microseconds> PlaybackBacklog() override { return e_.PlaybackBacklog(); }
  void ClearCapture() override { e_.ClearCapture(); }
  void ClearPlayback() override { e_.ClearPlayback(); }
  audio::Levels GetLevels() override { return e_.GetLevels(); }
  bool HasMicrophone() override { return e_.HasMicrophone(); }

 private:
  static std::optional<std::size_t> Loud(std::span<const std::int16_t> s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::abs(static_cast<int>(s[i])) >= kThreshold) return i;
    }
    return std::nullopt;
  }
  std::vector<std::int16_t> Note(std::vector<std::int16_t> block) {
    if (auto i = Loud(block)) {
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      if (!taken_) taken_ = Pass{now - std::chrono::microseconds((block.size() - *i) * 1000000 / rate_), now};
    }
    return block;
  }

  audio::EngineInterface& e_;
  const int rate_;
  std::mutex mu_;
  std::optional<Pass> taken_, pushed_;
  double backlogMs_ = 0;
};

struct Station {
  std::unique_ptr<audio::Engine> engine;
  std::unique_ptr<TapEngine> tap;
  std::unique_ptr<session::Link> link;
  std::atomic<bool> connected{false};
  session::OnEvent Sink() {
    return [this](const session::Event& e) {
      if (e.Kind == session::kEventConnected) connected = true;
    };
  }
};

bool WaitFlag(const std::atomic<bool>& f) {
  for (int i = 0; i < 500 && !f; ++i) std::this_thread::sleep_for(10ms);
  return f;
}

// DMRD datagrams the talker's master receives go on to the listener's.
class Relay {
 public:
  Relay(hbp::test::TestMaster& from, hbp::test::TestMaster& to) {
    task_ = std::jthread([&from, &to](std::stop_token st) {
      std::size_t done = from.Received().size();
      while (!st.stop_requested()) {
        (void)from.WaitFor([done](const auto& all) { return all.size() > done; }, 50ms);
        const auto all = from.Received();
        for (; done < all.size(); ++done) {
          if (all[done].HasTag("DMRD")) (void)to.Send(all[done].data);
        }
      }
    });
  }

 private:
  std::jthread task_;
};

// Time one encoder takes for a 20 ms block, in ms.
double EncoderMs(bool dmr) {
  constexpr int kBlocks = 200;
  const auto t0 = Clock::now();
  if (dmr) {
    auto enc = vocoder::Encoder::New();
    if (!enc) return 0;
    vocoder::Encoder::Block block{};
    for (int i = 0; i < kBlocks; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<std::int16_t>((i * 131 + j * 17) % 2000);
      (void)enc->Encode(block);
    }
  } else {
    auto enc = vocoder::OpusEncoder::New(session::kReflectorSampleRate);
    if (!enc) return 0;
    std::vector<std::int16_t> block(session::kOpusFrameSamples);
    for (int i = 0; i < kBlocks; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<std::int16_t>((i * 131 + j * 17) % 2000);
      (void)enc->Encode(block);
    }
  }
  return Ms(Clock::now() - t0) / kBlocks;
}

// Median ms from the demand to the first callback of a closed stream: for
// capture a press to the first period captured, for playback a call's first
// frame to the device taking sound.
double StreamStartMs(audio::Engine& e, bool capture) {
  std::vector<double> took;
  for (int i = 0; i < 3; ++i) {
    // Closed first: the hang runs out.
    for (int j = 0; j < 1000 && e.GetHealth().running; ++j) std::this_thread::sleep_for(10ms);
    if (capture) {
      e.ClearCapture();
    } else {
      e.ExpectPlayback();
    }
    std::this_thread::sleep_for(300ms);
    const auto h = e.GetHealth();
    took.push_back(capture ? h.captureStartMs : h.playbackStartMs);
  }
  return Median(took);
}

}  // namespace

int main(int argc, char** argv) {
  const bool dmr = argc < 2 || std::string(argv[1]) != "reflector";
  const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const bool cold = argc > 3 && std::string(argv[3]) == "cold";
  const std::string outside = argc > 4 ? argv[4] : "";

  // Idle: both engines open, nothing connected.
  Station talker, listener;
  for (Station* s : {&talker, &listener}) {
    s->engine = audio::Engine::New();
    if (const audio::SoundStatus sound = s->engine->Sound(); !sound.available) {
      fmt::print(stderr, "sound: {}\n", sound.detail);
      return 1;
    }
    s->tap = std::make_unique<TapEngine>(*s->engine, dmr ? 8000 : 16000);
  }
  std::this_thread::sleep_for(500ms);
  const double idleCpu = CpuShare(3000ms) / 2;

  std::unique_ptr<hbp::test::TestMaster> masterA, masterB;
  std::optional<reflector::testing::TestReflector> refl;
  std::optional<Relay> relay;
  hbp::ClientOptions quiet;
  quiet.log = [](std::string_view) {};
  if (dmr && !outside.empty()) {
    std::uint32_t id = 2260001;
    for (Station* s : {&talker, &listener}) {
      s->engine->SetMode(audio::kModeDmr);
      auto link = session::NewDmrLinkWithOptions(*s->tap, s->Sink(), quiet);
      if (!link || !(*link)->connect(outside, "YO3AAA", id, id * 100 + 1, 9, "passw0rd")) return 1;
      s->link = std::move(*link);
      ++id;
    }
  } else if (dmr) {
    auto a = hbp::test::TestMaster::Start({});
    auto b = hbp::test::TestMaster::Start({});
    if (!a || !b) return 1;
    masterA = std::move(*a);
    masterB = std::move(*b);
    std::uint32_t id = 2260001;
    for (auto [s, m] : {std::pair{&talker, masterA.get()}, std::pair{&listener, masterB.get()}}) {
      s->engine->SetMode(audio::kModeDmr);
      auto link = session::NewDmrLinkWithOptions(*s->tap, s->Sink(), quiet);
      if (!link || !(*link)->connect(m->Address(), "YO3AAA", id, id * 100 + 1, 9, "passw0rd")) return 1;
      s->link = std::move(*link);
      ++id;
    }
  } else {
    std::string host = "127.0.0.1";
    int port = 0;
    if (!outside.empty()) {
      auto split = SplitHostPort(outside);
      if (!split) {
        fmt::print(stderr, "reflector {}: host:port expected\n", outside);
        return 1;
      }
      host = split->host;
      port = ParseDecimal<int>(*split->port, 1, 65535).value_or(0);
    } else {
      refl.emplace();
      port = refl->Port();
    }
    for (Station* s : {&talker, &listener}) {
      s->engine->SetMode(audio::kModeNetwork);
      session::ReflectorLinkOptions o;
      o.client.udp.registerRetry = 50ms;
      o.client.plain.heartbeatPeriod = 200ms;
      auto link = session::NewReflectorLinkWithOptions(*s->tap, s->Sink(), o);
      store::Profile p{.Host = host, .Port = port, .Identity = s == &talker ? "YO3AAA" : "YO3BBB", .Secret = "secret"};
      if (!outside.empty()) {
        p.Identity = s == &talker ? "N0TST" : "N1TST";
        p.Secret = "testkey123";
      }
      if (!link || !(*link)->connect(p, 9)) return 1;
      s->link = std::move(*link);
    }
  }
  if (!WaitFlag(talker.connected) || !WaitFlag(listener.connected)) {
    fmt::print(stderr, "the links did not log in\n");
    return 1;
  }
  if (masterA) relay.emplace(*masterA, *masterB);
  std::this_thread::sleep_for(1000ms);
  const double quietCpu = CpuShare(3000ms) / 2;

  Mouth mouth;
  Ear ear;
  if (!mouth.Open() || !ear.Open()) return 1;
  mouth.Run();
  ear.Run();
  std::this_thread::sleep_for(500ms);

  std::vector<double> total, captureDelay, backlog, packet;
  // Where the burst's onset was: in the talker's queue, its block taken to
  // its frame pushed at the listener, the listener's queue ahead of it, and
  // from leaving that queue to the ear.
  std::vector<double> inPart, linkPart, queuePart, outPart;
  int lost = 0;
  for (int n = 0; n < bursts; ++n) {
    for (int i = 0; cold && i < 1000 && (talker.engine->GetHealth().running || listener.engine->GetHealth().running);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    talker.link->startTransmit();
    // A varying lead, so that bursts fall anywhere in a datagram's frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 7 * (n % 9)));
    mouth.Forget();
    talker.tap->Arm();
    listener.tap->Arm();
    ear.Arm();
    mouth.Burst();
    std::optional<Clock::time_point> heard;
    std::size_t minQueued = SIZE_MAX, maxQueued = 0;
    for (int i = 0; i < 300 && !heard; ++i) {
      std::this_thread::sleep_for(5ms);
      heard = ear.Heard();
      const std::size_t queued = listener.engine->QueuedSamples().playback;
      minQueued = std::min(minQueued, queued);
      maxQueued = std::max(maxQueued, queued);
    }
    captureDelay.push_back(talker.engine->GetHealth().captureDelayMs);
    const double msPerSample = 1000.0 / (dmr ? 8000 : 16000);
    backlog.push_back(msPerSample * static_cast<double>(minQueued));
    packet.push_back(msPerSample * static_cast<double>(maxQueued - std::min(minQueued, maxQueued)));
    const auto entered = mouth.Entered();
    const auto taken = talker.tap->Taken();
    const auto pushed = listener.tap->Pushed();
    if (heard && entered && *heard > *entered) {
      total.push_back(Ms(*heard - *entered));
      if (taken && pushed) {
        inPart.push_back(Ms(taken->at - *entered));
        linkPart.push_back(Ms(pushed->when - taken->when));
        queuePart.push_back(listener.tap->BacklogMs());
        outPart.push_back(Ms(*heard - pushed->at));
      }
    } else {
      ++lost;
    }
    std::this_thread::sleep_for(400ms);
    ear.Disarm();
    talker.link->stopTransmit();
    std::this_thread::sleep_for(300ms);
  }
  talker.link->close();
  listener.link->close();
  relay.reset();

  const auto h = talker.engine->GetHealth();
  const auto hl = listener.engine->GetHealth();
  const double encoder = EncoderMs(dmr);
  const double captureStart = StreamStartMs(*talker.engine, true);
  const double playbackStart = StreamStartMs(*listener.engine, false);
  fmt::print("{} path{}, {} bursts{}, {} not heard\n", dmr ? "DMR" : "reflector",
             outside.empty() ? "" : " through the server at " + outside, bursts,
             cold ? " opening the streams each time" : "", lost);
  if (!total.empty()) {
    fmt::print("mouth-to-ear: median {:.1f} ms, best {:.1f}, worst {:.1f}\n", Median(total),
               *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()));
  }
  fmt::print("measured on the burst (medians): mouth to the talker's queue {:.1f} ms; its block taken to the "
             "listener's frame pushed {:.1f} ms; ahead of it in the listener's queue {:.1f} ms; "
             "queue to ear {:.1f} ms\n",
             Median(inPart), Median(linkPart), Median(queuePart), Median(outPart));
  fmt::print("breakdown (medians):\n");
  fmt::print("  device in      {:.1f} ms capture delay at the callback (stream latency {:.1f} ms)\n",
             Median(captureDelay), h.inputLatencyMs);
  fmt::print("  block wait     0-5 ms: a 20 ms block completes at a 5 ms callback\n");
  fmt::print("  encoder        {:.2f} ms per 20 ms block{}\n", encoder,
             dmr ? ", plus the vocoder's 20 ms look-ahead" : "");
  fmt::print("  packing        {}\n", dmr ? "20-60 ms: a datagram leaves with its third frame" : "0 ms: one frame a packet");
  fmt::print("  playout        {:.1f} ms standing in the listener's queue, {:.1f} ms more just after a packet\n",
             Median(backlog), Median(packet));
  fmt::print("  device out     {:.1f} ms (stream latency)\n", hl.outputLatencyMs);
  fmt::print("  network        loopback, < 1 ms{}\n", outside.empty() ? "" : ", plus the server's relaying");
  fmt::print("stream start   capture {:.1f} ms from a press, playback {:.1f} ms from a call's first frame\n",
             captureStart, playbackStart);
  fmt::print("CPU, one core, per station: idle {:.1f} %, connected and quiet {:.1f} %\n", 100 * idleCpu,
             100 * quietCpu);
  return 0;
}
