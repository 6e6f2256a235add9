// Measures the DMR link against the loopback test master:
//   - capture-to-datagram latency: from the moment a block of 160 samples is
//     complete in the capture queue (fed in 10 ms periods, as the sound
//     device does) to its datagram arriving on the master's socket;
//   - CPU share of one core while transmitting and while receiving (the
//     process's CPU time less the feeding threads' own);
//   - the speech loop: speech captured, sent, sent back by the master as
//     another station's call and played; both ends are written as raw
//     8 kHz files for the intelligibility measure.
//
//   dmr_link_measure [speech.raw] [out-dir] [seconds]
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hbp/test_master.h"
#include "hbp/transmit.h"
#include "session/queue_engine.h"
#include "session/dmr_link.h"
#include "vocoder/ambe_encoder.h"

namespace {

using namespace corvimesh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<std::int16_t> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::int16_t> out;
  std::int16_t s;
  while (f.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
  return out;
}

void WriteRaw(const std::string& path, const std::vector<std::int16_t>& pcm) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof pcm[0]));
}

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool loggedIn = false;
  bool talkerCleared = false;
  session::OnEvent Sink() {
    return [this](const session::Event& e) {
      std::lock_guard lock(mu);
      if (e.Kind == session::kEventConnected) loggedIn = true;
      if (e.Kind == session::kEventTalker && e.Text.empty()) talkerCleared = true;
      cv.notify_all();
    };
  }
  bool Wait(bool Events::*flag, std::chrono::milliseconds t) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return this->*flag; });
  }
};

// Feeds `pcm` into the capture queue in 10 ms periods at real-time pace;
// returns when each block became complete, and its own CPU time.
struct Feeder {
  std::vector<Clock::time_point> blockReady;
  double cpu = 0;
  void Run(session::testing::QueueEngine& engine, const std::vector<std::int16_t>& pcm) {
    const double c0 = ThreadCPU();
    auto next = Clock::now();
    for (std::size_t at = 0; at + 80 <= pcm.size(); at += 80) {
      std::this_thread::sleep_until(next);
      next += 10ms;
      engine.Capture(std::span(pcm).subspan(at, 80));
      if ((at + 80) % 160 == 0) blockReady.push_back(Clock::now());
    }
    cpu = ThreadCPU() - c0;
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string speechPath = argc > 1 ? argv[1] : "/usr/share/codec2/raw/hts1a.raw";
  const std::string outDir = argc > 2 ? argv[2] : "/tmp";
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 20;

  const auto speech = ReadRaw(speechPath);
  if (speech.size() < 8000) {
    fmt::print(stderr, "no speech in {}\n", speechPath);
    return 1;
  }
  // The measuring run loops the speech to the length asked for.
  std::vector<std::int16_t> longSpeech;
  while (longSpeech.size() < static_cast<std::size_t>(seconds) * 8000) {
    longSpeech.insert(longSpeech.end(), speech.begin(), speech.end());
  }
  longSpeech.resize(static_cast<std::size_t>(seconds) * 8000 / 480 * 480);

  auto master = hbp::test::TestMaster::Start({});
  if (!master) return 1;
  session::testing::QueueEngine engine;
  Events events;
  hbp::ClientOptions options;
  options.log = [](std::string_view) {};  // the hex dumps would cost more than the link
  auto link = session::NewDmrLinkWithOptions(engine, events.Sink(), options);
  if (!link) return 1;
  if (auto s = (*link)->connect((*master)->Address(), "YO3XYZ", 2260001, 226000101, 0, "passw0rd"); !s) {
    fmt::print(stderr, "connect: {}\n", s.error().message());
    return 1;
  }
  if (!events.Wait(&Events::loggedIn, 5000ms)) {
    fmt::print(stderr, "no login\n");
    return 1;
  }

  // Idle, logged in: the baseline.
  double p0 = ProcessCPU();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double idleShare = (ProcessCPU() - p0) / std::chrono::duration<double>(Clock::now() - w0).count();

  // Transmitting.
  (*link)->startTransmit();
  Feeder feeder;
  p0 = ProcessCPU();
  w0 = Clock::now();
  std::thread feed([&] { feeder.Run(engine, longSpeech); });
  feed.join();
  const std::size_t datagrams = longSpeech.size() / 480;
  (*master)->WaitForCount("DMRD", 1 + datagrams, 5000ms);
  const double txWall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double txShare = (ProcessCPU() - p0 - feeder.cpu) / txWall;
  (*link)->stopTransmit();
  (*master)->WaitForCount("DMRD", 1 + datagrams + 1, 5000ms);

  std::vector<hbp::test::Datagram> voice;
  for (auto& d : (*master)->ReceivedWithTag("DMRD")) {
    auto v = hbp::ParseVoice(d.data);
    if (v && v->IsVoiceContent()) voice.push_back(d);
  }
  std::vector<double> lastBlock, firstBlock;
  for (std::size_t k = 0; k < voice.size() && 3 * k + 2 < feeder.blockReady.size(); ++k) {
    lastBlock.push_back(std::chrono::duration<double, std::milli>(voice[k].at - feeder.blockReady[3 * k + 2]).count());
    firstBlock.push_back(std::chrono::duration<double, std::milli>(voice[k].at - feeder.blockReady[3 * k]).count());
  }

  // Receiving: the master sends the call back as another station's, one
  // datagram per 60 ms.
  auto back = hbp::Transmitter::New(2260099, 9, 0, hbp::kTs2, 1);
  if (!back) return 1;
  double senderCPU = 0;
  p0 = ProcessCPU();
  w0 = Clock::now();
  std::thread sender([&] {
    const double c0 = ThreadCPU();
    auto next = Clock::now();
    (void)(*master)->Send(back->Header().Encode());
    for (const auto& d : voice) {
      next += 60ms;
      std::this_thread::sleep_until(next);
      (void)(*master)->Send(back->VoiceFrame(hbp::ParseVoice(d.data)->AmbeFrames()).Encode());
    }
    (void)(*master)->Send(back->Terminator().Encode());
    senderCPU = ThreadCPU() - c0;
  });
  sender.join();
  events.Wait(&Events::talkerCleared, 5000ms);
  const double rxWall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double rxShare = (ProcessCPU() - p0 - senderCPU) / rxWall;
  const auto played = engine.PlayedSamples();

  (*link)->close();

  const auto common = static_cast<std::ptrdiff_t>(std::min(played.size(), longSpeech.size()));
  const std::vector<std::int16_t> sent(longSpeech.begin(), longSpeech.begin() + common);
  WriteRaw(outDir + "/dmr_loop_in.raw", sent);
  WriteRaw(outDir + "/dmr_loop_out.raw", played);

  fmt::print("speech: {} ({} s looped), {} voice datagrams sent, {} samples played\n", speechPath, seconds,
             voice.size(), played.size());
  fmt::print("capture-to-datagram latency, third block of each datagram (ms): median {:.2f}  p95 {:.2f}  max {:.2f}\n",
             Percentile(lastBlock, 0.5), Percentile(lastBlock, 0.95), Percentile(lastBlock, 1.0));
  fmt::print("capture-to-datagram latency, first block of each datagram (ms): median {:.2f}  p95 {:.2f}  max {:.2f}\n",
             Percentile(firstBlock, 0.5), Percentile(firstBlock, 0.95), Percentile(firstBlock, 1.0));
  fmt::print("CPU share of one core: idle logged in {:.2f} %, transmitting {:.2f} %, receiving {:.2f} %\n",
             100 * idleShare, 100 * txShare, 100 * rxShare);
  fmt::print("(process CPU including the test master's receive task; feeding threads excluded)\n");
  fmt::print("wrote {0}/dmr_loop_in.raw and {0}/dmr_loop_out.raw\n", outDir);
  return 0;
}
