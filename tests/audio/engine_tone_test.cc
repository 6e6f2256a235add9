// Sound through the virtual card both ways. Runs alone: it listens to the
// shared virtual speaker and microphone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/resample3.h"

namespace corvimesh::audio {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> tone(std::size_t n, double freqHz, double rateHz, double amplitude) {
  std::vector<std::int16_t> out(n);
  const double w = 2 * std::numbers::pi * freqHz / rateHz;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(w * static_cast<double>(i)));
  }
  return out;
}

// Power of one frequency in the samples (Goertzel), normalised by length.
double powerAt(std::span<const std::int16_t> x, double freqHz, double rateHz) {
  const double w = 2 * std::numbers::pi * freqHz / rateHz;
  double s1 = 0;
  double s2 = 0;
  for (std::int16_t v : x) {
    const double s0 = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return p / static_cast<double>(x.size() * x.size());
}

// The tone is there, at about the level sent, and dominates its neighbours:
// a wrong rate, device or path would move or lose it.
void expectTone(std::span<const std::int16_t> x, double freqHz, double rateHz, double amplitude) {
  ASSERT_FALSE(x.empty());
  const double level = rms(x) * 32768;
  EXPECT_GT(level, 0.7 * amplitude / std::sqrt(2.0));
  EXPECT_LT(level, 1.3 * amplitude / std::sqrt(2.0));
  const double p = powerAt(x, freqHz, rateHz);
  for (double other : {freqHz * 0.5, freqHz * 1.5, freqHz * 3}) {
    EXPECT_GT(p, 100 * powerAt(x, other, rateHz)) << other << " Hz next to " << freqHz << " Hz";
  }
}

// The loudest stretch of `window` samples: a loaded machine may leave gaps
// of silence where the stream fell behind.
std::span<const std::int16_t> loudest(std::span<const std::int16_t> x, std::size_t window) {
  std::span<const std::int16_t> best = x.first(std::min(window, x.size()));
  for (std::size_t pos = 0; pos + window <= x.size(); pos += window / 4) {
    if (rms(x.subspan(pos, window)) > rms(best)) best = x.subspan(pos, window);
  }
  return best;
}

std::filesystem::path scratchDir() {
  auto dir = std::filesystem::temp_directory_path() / ("corvimesh-audio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

bool havePulseTools() { return std::system("command -v paplay >/dev/null && command -v parecord >/dev/null") == 0; }

// What a test plays into the virtual microphone reaches the capture queue, and
// what is pushed for playback reaches the virtual speaker, each at its rate.
TEST(EngineDevice, TonesPassBothWays) {
#ifdef CORVIMESH_SANITIZED
  // Instrumented code cannot keep a real-time stream fed, and the gaps smear
  // the spectrum this test measures; the plain build runs it.
  GTEST_SKIP() << "sound quality is measured in the uninstrumented build";
#endif
  if (!havePulseTools()) GTEST_SKIP() << "paplay/parecord missing (package pulseaudio-utils)";
  const auto dir = scratchDir();
  const auto micFile = dir / "mic.raw";
  const auto speakerFile = dir / "speaker.raw";
  {
    const std::vector<std::int16_t> mic = tone(48000 * 2, 1000, 48000, 10000);
    std::ofstream(micFile, std::ios::binary).write(reinterpret_cast<const char*>(mic.data()),
                                                   static_cast<std::streamsize>(mic.size() * 2));
  }

  auto opened = Engine::New();
  Engine& engine = *opened;
  ASSERT_TRUE(engine.Sound().available) << engine.Sound().detail;
  engine.SetMode(kModeNetwork);
  engine.PushPlayback(tone(16000 * 2, 500, 16000, 8000));

  // Both tools stop by themselves within the time limit; their status is of
  // no use (timeout's, when it ends them). A (void) cast does not quiet the
  // unused-result warning that glibc's fortified headers ask for.
  std::jthread player([&] {
    [[maybe_unused]] const int status = std::system(
        ("timeout 10 paplay --device=mic --raw --format=s16le --rate=48000 --channels=1 " + micFile.string()).c_str());
  });
  std::jthread recorder([&] {
    [[maybe_unused]] const int status =
        std::system(("timeout 1.5 parecord --device=speaker.monitor --raw --format=s16le --rate=48000 "
                     "--channels=1 " + speakerFile.string()).c_str());
  });
  std::vector<std::int16_t> captured;
  for (int tick = 0; tick < 75; ++tick) {  // 1.5 s
    std::this_thread::sleep_for(20ms);
    for (auto block = engine.TakeCapture(320); !block.empty(); block = engine.TakeCapture(320)) {
      captured.insert(captured.end(), block.begin(), block.end());
    }
  }
  player.join();
  recorder.join();
  engine.Close();

  // 0.1 s at 16 kHz.
  ASSERT_GT(captured.size(), 1600u);
  expectTone(loudest(captured, 1600), 1000, 16000, 10000);

  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(speakerFile, ec);
  std::vector<std::int16_t> played(ec ? 0 : bytes / 2);
  std::ifstream(speakerFile, std::ios::binary).read(reinterpret_cast<char*>(played.data()),
                                                    static_cast<std::streamsize>(played.size() * 2));
  ASSERT_GT(played.size(), 48000u / 2) << "recording too short";
  // 0.1 s at 48 kHz.
  expectTone(loudest(played, 4800), 500, 48000, 8000);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvimesh::audio
