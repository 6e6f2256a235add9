// A start without any sound device: the sound server that ALSA's default
// device and the device watch point at is not running yet. A binary of its
// own, since it points the process at a server of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio/engine.h"
#include "private_sound.h"
#include "within.h"

namespace corvimesh::audio {
namespace {

using namespace std::chrono_literals;

TEST(EngineNoDevice, StartsWithoutSoundAndFindsAServerStartedLater) {
  PrivateSound server("nodevice");
  server.PointHere();
  auto engine = Engine::New();
  const SoundStatus none = engine->Sound();
  EXPECT_FALSE(none.available);
  // The text, then the sound system's reason in brackets.
  const std::string text(kNoSoundDevice.substr(0, kNoSoundDevice.find("{reason}")));
  EXPECT_TRUE(none.detail.starts_with(text) && none.detail.size() > text.size() + 1) << none.detail;
  EXPECT_FALSE(engine->HasMicrophone());

  // Connected meanwhile: a call is dropped rather than kept for later, and
  // nothing is captured.
  engine->SetMode(kModeDmr);
  engine->PushPlayback(std::vector<std::int16_t>(1600, 1000));
  EXPECT_EQ(engine->QueuedSamples().playback, 0u);
  EXPECT_TRUE(engine->WaitCapture(160, 50ms).empty());

  ASSERT_TRUE(server.Start()) << "no private sound server";
  const auto found = Within(10s, [&] { return engine->Sound().available; });
  ASSERT_TRUE(found) << engine->Sound().detail;
  RecordProperty("found_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*found).count()));
  EXPECT_EQ(engine->Sound().detail, "");
  // The connection that was there goes on with sound both ways.
  EXPECT_TRUE(engine->HasMicrophone());
  EXPECT_TRUE(Within(5s, [&] { return engine->WaitCapture(160, 20ms).size() == 160; })) << "nothing captured";
  engine->PushPlayback(std::vector<std::int16_t>(1600, 1000));
  EXPECT_TRUE(Within(5s, [&] { return engine->QueuedSamples().playback == 0; })) << "nothing played";
  engine->Close();
}

}  // namespace
}  // namespace corvimesh::audio
