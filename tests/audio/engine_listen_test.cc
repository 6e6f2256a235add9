// A machine without a microphone, on the private sound card of the
// virtual_sound fixture: ALSA's default device there plays but does not
// capture. A binary of its own, since it points ALSA at its own
// configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "within.h"

namespace corvimesh::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes the configuration anew (a new file, so that ALSA sees the change).
void WriteConfig(const fs::path& file, const std::string& text) {
  const fs::path next = file.string() + ".new";
  std::ofstream(next) << text;
  fs::rename(next, file);
}

TEST(EngineListenOnly, PlaysWithoutAMicrophoneAndFindsOneAddedLater) {
  const char* server = std::getenv("PULSE_SERVER");
  ASSERT_NE(server, nullptr) << "needs the virtual_sound fixture";
  const fs::path dir = fs::temp_directory_path() / ("cm-listen-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path conf = dir / "asound.conf";
  const std::string pulse = std::string("{ type pulse server \"") + server + "\" }";
  WriteConfig(conf, "pcm.!default { type asym playback.pcm " + pulse + " }\nctl.!default " + pulse + "\n");
  ASSERT_EQ(::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1), 0);
  // ALSA's view only, as where no sound server lists its own devices: the
  // server stays reachable through the configuration above.
  ASSERT_EQ(::unsetenv("PULSE_SERVER"), 0);

  EngineOptions options;
  options.streamHang = 300ms;
  auto opened = Engine::New(options);
  Engine& engine = *opened;
  ASSERT_TRUE(engine.Sound().available) << engine.Sound().detail;
  EXPECT_FALSE(engine.HasMicrophone());
  EXPECT_TRUE(engine.Devices().inputs.empty());

  // Connected, it plays; a press opens nothing.
  engine.SetMode(kModeDmr);
  engine.PushPlayback(std::vector<std::int16_t>(1600));
  EXPECT_TRUE(Within(5s, [&] { return engine.QueuedSamples().playback == 0; })) << "nothing played";
  engine.ClearCapture();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(engine.GetHealth().capturing);

  // A microphone plugged in: the next question finds it, once nothing plays.
  WriteConfig(conf, "pcm.!default " + pulse + "\nctl.!default " + pulse + "\n");
  ASSERT_TRUE(Within(5s, [&] { return !engine.GetHealth().running; }));
  EXPECT_TRUE(engine.HasMicrophone());
  engine.ClearCapture();
  EXPECT_TRUE(Within(5s, [&] { return engine.WaitCapture(160, 20ms).size() == 160; })) << "nothing captured";
  engine.Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvimesh::audio
