// VOX against recorded speech (espeak-ng) and noise (sox), fed in 5 ms
// stretches at 48 kHz as the engine measures its input.
#include "ptt/vox.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/button_recorder.h"
#include "ptt/vox_watch.h"

namespace corvimesh::ptt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ButtonEdge;

constexpr int kRate = 48000;
constexpr std::size_t kStretch = kRate / 200;  // 5 ms

bool Have(const char* tool) {
#ifdef _WIN32
  (void)tool;
  return false;  // the recordings are made with Linux tools
#else
  return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
#endif
}

class VoxRecordings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Have("espeak-ng") || !Have("sox")) return;
    dir_ = fs::temp_directory_path() / ("corvimesh-vox-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string wav = (dir_ / "speech.wav").string();
    // Leading and trailing silence trimmed, so the speech starts at sample 0.
    Run("espeak-ng -v ro -w " + wav + " 'Bună seara, aici Yankee Oscar Trei, recepție.'");
    Run("sox " + wav + " -r 48000 -b 16 -c 1 -e signed -t raw " + (dir_ / "speech.raw").string() +
        " silence 1 0.005 -45d reverse silence 1 0.005 -45d reverse");
    for (const char* kind : {"whitenoise", "pinknoise", "brownnoise"}) {
      Run(std::string("sox -n -r 48000 -b 16 -c 1 -e signed -t raw ") + (dir_ / kind).string() + ".raw synth 6 " +
          kind + " vol 0.5");
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "espeak-ng and sox are needed";
  }

  static void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // The recording, scaled so that its RMS is `db` dBFS.
  static std::vector<double> Load(const std::string& name, double db) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::vector<double> out;
    std::int16_t s = 0;
    double sum = 0;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) {
      out.push_back(s / 32768.0);
      sum += out.back() * out.back();
    }
    const double gain = std::pow(10, db / 20) / std::sqrt(sum / static_cast<double>(out.size()));
    for (auto& v : out) v *= gain;
    return out;
  }

  struct Heard {
    std::vector<std::pair<ButtonEdge, double>> edges;  // with the time in seconds
  };
  static Heard Feed(const std::vector<double>& signal, VoxSettings settings) {
    VoxDetector vox(settings);
    Heard h;
    for (std::size_t pos = 0; pos + kStretch <= signal.size(); pos += kStretch) {
      double sum = 0;
      for (std::size_t i = pos; i < pos + kStretch; ++i) sum += signal[i] * signal[i];
      if (auto e = vox.Feed(std::sqrt(sum / kStretch), 5ms)) {
        h.edges.emplace_back(*e, static_cast<double>(pos + kStretch) / kRate);
      }
    }
    return h;
  }

  static inline fs::path dir_;
};

TEST_F(VoxRecordings, NoiseAtMinus50DbfsNeverStartsATransmission) {
  for (const char* kind : {"whitenoise", "pinknoise", "brownnoise"}) {
    const auto noise = Load(std::string(kind) + ".raw", -50);
    for (double threshold : {kDefaultVoxThresholdDb, -40.0}) {
      EXPECT_TRUE(Feed(noise, {.thresholdDb = threshold}).edges.empty()) << kind << " at threshold " << threshold;
    }
  }
}

TEST_F(VoxRecordings, SpeechStartsWithin60MsAndTheHangOutlastsItsPauses) {
  const auto noise = Load("pinknoise.raw", -50);
  for (double speechDb : {-20.0, -28.0}) {
    for (auto hang : {500ms, 1000ms}) {
      const auto speech = Load("speech.raw", speechDb);
      // One second of noise, the speech over the noise, then noise again.
      std::vector<double> signal(noise.begin(), noise.begin() + kRate);
      const double onset = 1.0;
      for (std::size_t i = 0; i < speech.size(); ++i) signal.push_back(speech[i] + noise[(kRate + i) % noise.size()]);
      const double end = static_cast<double>(signal.size()) / kRate;
      signal.insert(signal.end(), noise.begin(), noise.begin() + 2 * kRate);

      const Heard h = Feed(signal, {.thresholdDb = kDefaultVoxThresholdDb, .hang = hang});
      const std::string what = std::to_string(static_cast<int>(speechDb)) + " dBFS, hang " +
                               std::to_string(hang.count()) + " ms";
      ASSERT_EQ(h.edges.size(), 2u) << what << ": one transmission, not cut between words";
      EXPECT_EQ(h.edges[0].first, ButtonEdge::kPress);
      const double latency = h.edges[0].second - onset;
      EXPECT_GE(latency, 0) << what;
      EXPECT_LE(latency, 0.060) << what;
      const double after = h.edges[1].second - end;
      // The speech's last syllable fades below the threshold a little before
      // the recording's end.
      EXPECT_GE(after, std::chrono::duration<double>(hang).count() - 0.15) << what;
      EXPECT_LE(after, std::chrono::duration<double>(hang).count() + 0.01) << what;
      std::printf("vox: %s: start %.0f ms after the speech, end %.0f ms after it\n", what.c_str(), latency * 1000,
                  after * 1000);
    }
  }
}

TEST(Vox, AClickShorterThanTheAttackStartsNothing) {
  VoxDetector vox({.thresholdDb = -35});
  EXPECT_EQ(vox.Feed(0.5, 5ms), std::nullopt);
  EXPECT_EQ(vox.Feed(0.5, 5ms), std::nullopt);
  EXPECT_EQ(vox.Feed(0.0001, 5ms), std::nullopt);  // the attack starts over
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vox.Feed(0.5, 5ms), std::nullopt);
  EXPECT_EQ(vox.Feed(0.5, 5ms), ButtonEdge::kPress);
}

// An engine whose input level the test sets.
class LevelEngine : public audio::EngineInterface {
 public:
  void SetMode(audio::Mode) override {}
  std::vector<std::int16_t> TakeCapture(std::size_t) override {
    ++takes;
    return {};
  }
  void PushPlayback(std::span<const std::int16_t>) override {}
  void ClearCapture() override {}
  void ClearPlayback() override {}
  audio::Levels GetLevels() override { return {level.load(), 0}; }

  std::atomic<double> level{0};
  std::atomic<int> takes{0};
};

TEST(VoxWatch, PressesOnNewLevelsOnlyAndReleasesWhenNotAllowed) {
  LevelEngine engine;
  std::atomic<bool> allowed{true};
  corvimesh::testing::ButtonRecorder rec;
  VoxWatch watch(engine, {.thresholdDb = -35, .hang = 10s}, [&] { return allowed.load(); }, rec.Callback());
  // A loud level that never changes is a stale one: no stream delivers it.
  engine.level = 0.5;
  EXPECT_FALSE(rec.WaitFor(1, 200ms));
  EXPECT_GT(engine.takes.load(), 0) << "the capture stream was not kept on";
  // Living speech: every period another value.
  std::atomic<bool> talking{true};
  std::thread speaker([&] {
    for (int i = 0; talking && i < 2000; ++i) {
      engine.level = 0.3 + 0.001 * (i % 50);
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_TRUE(rec.WaitFor(1));
  allowed = false;  // a station comes in on receive
  EXPECT_TRUE(rec.WaitFor(2));
  talking = false;
  speaker.join();
  EXPECT_EQ(rec.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
}

}  // namespace
}  // namespace corvimesh::ptt
