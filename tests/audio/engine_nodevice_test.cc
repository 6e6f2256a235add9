// New without a usable sound device: ALSA's default device points at a sound
// server that is not there. A binary of its own, since the ALSA configuration
// is read once per process.
#include <gtest/gtest.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/engine.h"

// PulseAudio's client libraries synchronise in ways ThreadSanitizer cannot
// see; this test runs without the fixture's environment that says so.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so\nrace:libpulsecommon\nrace:libasound_module_pcm_pulse.so\n";
}

namespace corvimesh::audio {
namespace {

TEST(EngineNoDevice, NewFailsWithTheSoundSystemsText) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvimesh-nodevice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string server = "unix:" + (dir / "absent").string();
  std::ofstream(dir / "asound.conf") << "pcm.!default { type pulse server \"" << server << "\" }\n"
                                     << "ctl.!default { type pulse server \"" << server << "\" }\n";
  ASSERT_EQ(::setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1), 0);

  auto engine = Engine::New();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(), Pa_GetErrorText(paDeviceUnavailable));
  // Whatever was opened was released: PortAudio is not left initialised.
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvimesh::audio
