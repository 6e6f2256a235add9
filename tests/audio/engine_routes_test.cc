// Sound devices by the sound server's own names, on a private server of the
// test's own (scripts/virtual_sound.sh): a sink plugged in while the engine
// runs is listed by its description, playback chosen there goes there, and
// when it is unplugged and plugged in again the stream follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/processor.h"
#include "private_sound.h"
#include "within.h"

namespace corvimesh::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Listed(const std::vector<AudioDevice>& list, const AudioDevice& d) {
  return std::ranges::find(list, d) != list.end();
}

// The RMS level of what one sink played while `play` ran, from its monitor.
double LevelOn(PrivateSound& server, const std::string& sink, const fs::path& file, const std::function<void()>& play) {
  fs::remove(file);
  std::jthread recorder([&] {
    (void)server.Run("timeout 1.5 parecord --device=" + sink + ".monitor --raw --format=s16le --rate=48000 "
                     "--channels=1 " + file.string());
  });
  std::this_thread::sleep_for(200ms);  // the recording has started
  play();
  recorder.join();
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return rms(samples);
}

TEST(EngineRoutes, ASinkPluggedInIsListedChosenAndFollowed) {
  if (std::system("command -v parecord >/dev/null && command -v pactl >/dev/null") != 0) {
    GTEST_SKIP() << "parecord/pactl missing (package pulseaudio-utils)";
  }
  PrivateSound server("routes");
  ASSERT_TRUE(server.Start()) << "no private sound server";
  EngineOptions options;
  options.streamHang = 300ms;
  auto engine = Engine::New(options);
  ASSERT_TRUE(engine->Sound().available) << engine->Sound().detail;
  EXPECT_TRUE(Listed(engine->Devices().outputs, {"speaker", "speaker"}));
  // What a sink plays is no microphone.
  EXPECT_FALSE(std::ranges::any_of(engine->Devices().inputs, [](auto& d) { return d.key.ends_with(".monitor"); }));

  // The sink a headset brings, and the silence that keeps it in real time;
  // unplugged by module number (by name would take every null sink).
  std::string modules;
  const auto plug = [&] {
    modules = server.Run(
        "pactl load-module module-null-sink sink_name=headset rate=48000 channels=1 "
        "\"sink_properties=\\\"device.description='Căști USB'\\\"\" && "
        "pactl load-module module-loopback source=silence sink=headset latency_msec=20 source_dont_move=1 "
        "sink_dont_move=1");
    // A new null sink runs ahead of the clock until its loopback has caught up.
    return !modules.empty() && Within(10s, [&] {
      const std::string sinks = server.Run("pactl list sinks");
      const auto at = sinks.find("Name: headset");
      if (at == std::string::npos) return false;
      const auto lat = sinks.find("Latency: ", at);
      return lat != std::string::npos && std::stol(sinks.substr(lat + 9)) < 50000;
    });
  };
  const auto unplug = [&] {
    std::istringstream numbers(modules);
    std::string loopback, sink;
    numbers >> sink >> loopback;
    (void)server.Run("pactl unload-module " + loopback + " && pactl unload-module " + sink);
  };
  const AudioDevice headset{"headset", "Căști USB"};
  ASSERT_TRUE(plug()) << "the sink did not come up";
  ASSERT_TRUE(Within(5s, [&] { return Listed(engine->Devices().outputs, headset); })) << "the new sink is not listed";

  AudioSettings settings;
  settings.outputDevice = headset.key;
  settings.noiseSuppression = false;
  engine->Configure(settings);
  engine->SetMode(kModeNetwork);
  std::vector<std::int16_t> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 500 * static_cast<double>(i) / 16000));
  }
  const auto play = [&] {
    engine->PushPlayback(tone);
    (void)Within(3s, [&] { return engine->QueuedSamples().playback == 0; });
  };
  const fs::path file = fs::temp_directory_path() / ("cm-routes-" + std::to_string(::getpid()) + ".raw");
  // A tone of 8000 has an RMS of 0.17; silence 0.
  EXPECT_GT(LevelOn(server, "headset", file, play), 0.05) << "the chosen sink did not play";
  EXPECT_LT(LevelOn(server, "speaker", file, play), 0.01) << "the default sink played";

  // Unplugged during a call: no longer listed, and the call goes on on the
  // default sink.
  std::vector<std::int16_t> call;
  for (int i = 0; i < 3; ++i) call.insert(call.end(), tone.begin(), tone.end());
  engine->PushPlayback(call);
  std::this_thread::sleep_for(300ms);
  unplug();
  EXPECT_TRUE(Within(5s, [&] { return !Listed(engine->Devices().outputs, headset); })) << "the removal went unnoticed";
  EXPECT_GT(LevelOn(server, "speaker", file, [] { std::this_thread::sleep_for(800ms); }), 0.05)
      << "the call did not go on";
  engine->ClearPlayback();

  // Plugged in again: it is listed again and the next call goes there.
  ASSERT_TRUE(plug()) << "the sink did not come up again";
  ASSERT_TRUE(Within(5s, [&] { return Listed(engine->Devices().outputs, headset); }));
  EXPECT_GT(LevelOn(server, "headset", file, play), 0.05) << "the sink plugged in again did not play";
  engine->Close();
  fs::remove(file);
}

}  // namespace
}  // namespace corvimesh::audio
