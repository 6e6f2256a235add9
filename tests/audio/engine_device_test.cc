// The engine on a real sound card: the private PulseAudio server that the
// virtual_sound fixture starts (scripts/virtual_sound.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "within.h"

namespace corvimesh::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Under sanitizers, on a loaded machine, the callback and the sound server's
// client threads are starved and the stream falls far behind the wall clock
// (a fifth of real time was seen under ThreadSanitizer); there the lower
// bound only checks that audio flows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowestPace = 0.1;
#else
// A stream at a wrong rate is off by a factor of two or three; a stream that
// has just opened on a busy machine lags by a third.
constexpr double kSlowestPace = 0.5;
#endif

TEST(EngineDevice, NewStartsIdleAndCloseIsIdempotent) {
  auto engine = Engine::New();
  ASSERT_TRUE(engine->Sound().available) << engine->Sound().detail;
  std::this_thread::sleep_for(100ms);
  // Idle: input ignored, nothing queued, silence out.
  engine->PushPlayback(std::vector<std::int16_t>(1000, 5000));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine->QueuedSamples().capture, 0u);
  EXPECT_EQ(engine->QueuedSamples().playback, 1000u);
  EXPECT_EQ(engine->GetLevels().out, 0.0);
  engine->Close();
  engine->Close();
}

TEST(EngineDevice, NetworkModeRunsAtTheLinkRate) {
  auto opened = Engine::New();
  Engine& engine = *opened;
  ASSERT_TRUE(engine.Sound().available) << engine.Sound().detail;
  engine.SetMode(kModeNetwork);
  // Connected and quiet: no stream runs until one is needed.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(engine.GetHealth().running);
  // A press and a call: both open.
  engine.ClearCapture();
  engine.ExpectPlayback();
  const auto opening = Clock::now();
  while (Clock::now() - opening < 5s && !(engine.GetHealth().capturing && engine.GetHealth().playing)) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(engine.GetHealth().capturing && engine.GetHealth().playing);
  // Let the streams settle before measuring their pace.
  std::this_thread::sleep_for(300ms);

  engine.ClearCapture();
  engine.ClearPlayback();
  // Quiet, so as not to disturb a test listening to the shared speaker.
  std::vector<std::int16_t> toPlay(kQueueBound);
  for (std::size_t i = 0; i < toPlay.size(); ++i) {
    toPlay[i] = static_cast<std::int16_t>(100 * std::sin(2 * std::numbers::pi * 400 * static_cast<double>(i) / 16000));
  }
  engine.PushPlayback(toPlay);
  const auto start = Clock::now();
  std::size_t captured = 0;
  // Like a link: take whole 20 ms blocks every 20 ms, for about a second.
  for (int tick = 0; tick < 50; ++tick) {
    std::this_thread::sleep_for(20ms);
    while (engine.TakeCapture(320).size() == 320) captured += 320;
  }
  const Engine::Queued left = engine.QueuedSamples();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  captured += left.capture;
  const double played = static_cast<double>(kQueueBound - left.playback);

  const double expected = 16000 * seconds;
  RecordProperty("captured_per_second", static_cast<int>(static_cast<double>(captured) / seconds));
  RecordProperty("played_per_second", static_cast<int>(played / seconds));
  EXPECT_GT(captured, kSlowestPace * expected);
  EXPECT_LT(captured, 1.25 * expected);
  EXPECT_GT(played, kSlowestPace * expected);
  EXPECT_LT(played, 1.25 * expected);
  EXPECT_GT(engine.GetLevels().out, 0.0);
  engine.Close();
}

TEST(EngineDevice, StreamsRunOnlyWhileNeeded) {
  EngineOptions options;
  options.streamHang = 300ms;
  auto opened = Engine::New(options);
  Engine& engine = *opened;
  ASSERT_TRUE(engine.Sound().available) << engine.Sound().detail;
  engine.SetMode(kModeDmr);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(engine.GetHealth().running);

  // A second of sound to play: playback runs until it has played, then the
  // hang; capture stays closed.
  engine.PushPlayback(std::vector<std::int16_t>(8000));
  ASSERT_TRUE(Within(5s, [&] { return engine.GetHealth().playing; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(engine.GetHealth().playing);
  EXPECT_FALSE(engine.GetHealth().capturing);
  EXPECT_TRUE(Within(5s, [&] { return !engine.GetHealth().playing; }));

  // A press: capture runs while it is taken, and closes after the last take.
  engine.ClearCapture();
  ASSERT_TRUE(Within(5s, [&] { return engine.GetHealth().capturing; }));
  const auto pressed = Clock::now();
  std::size_t taken = 0;
  while (Clock::now() - pressed < 600ms) taken += engine.WaitCapture(160, 20ms).size();
  EXPECT_GT(taken, 0u);
  EXPECT_TRUE(engine.GetHealth().capturing);
  EXPECT_TRUE(Within(5s, [&] { return !engine.GetHealth().running; }));

  // Disconnected: nothing opens, whatever is asked.
  engine.SetMode(kModeIdle);
  engine.ExpectPlayback();
  engine.ClearCapture();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(engine.GetHealth().running);
  engine.Close();
}

}  // namespace
}  // namespace corvimesh::audio
