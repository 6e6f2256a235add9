// The sound server going away under a running engine and coming back, on a
// private server of the test's own (scripts/virtual_sound.sh), so that no
// other test loses its card.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/engine.h"
#include "private_sound.h"
#include "within.h"

namespace corvimesh::audio {
namespace {

using namespace std::chrono_literals;

TEST(EngineLoss, ServerRestartIsNoticedAndTheCallGoesOn) {
  PrivateSound server("loss");
  ASSERT_TRUE(server.Start()) << "no private sound server";
  EngineOptions options;
  options.retryInterval = 300ms;
  auto opened = Engine::New(options);
  Engine& engine = *opened;
  ASSERT_TRUE(engine.Sound().available) << engine.Sound().detail;
  engine.SetMode(kModeDmr);
  ASSERT_TRUE(Within(5s, [&] { return engine.WaitCapture(160, 20ms).size() == 160; })) << "no capture at start";
  EXPECT_EQ(engine.Sound().detail, "");

  server.Stop();
  const auto noticed = Within(3s, [&] { return engine.Sound().detail == kDeviceGone; });
  ASSERT_TRUE(noticed) << "the lost device went unnoticed";
  EXPECT_LT(*noticed, 1s);
  EXPECT_FALSE(engine.GetHealth().running);

  ASSERT_TRUE(server.Start());
  // A server just started on a busy machine can take seconds to take streams.
  // The reopened streams close again when nothing asks for them, which may
  // happen before this looks: the reopening is what counts here.
  EXPECT_TRUE(Within(15s, [&] { return engine.Sound().detail.empty() && engine.GetHealth().reopenings >= 1; }))
      << "the device was not reopened";
  // Same mode, speech flows again: the call goes on.
  EXPECT_TRUE(Within(5s, [&] { return engine.WaitCapture(160, 20ms).size() == 160; }));
  engine.Close();
}

}  // namespace
}  // namespace corvimesh::audio
