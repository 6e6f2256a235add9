#include "playout/player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace corvimesh::playout {
namespace {

using namespace std::chrono_literals;

// Frames whose first byte is the sample value they decode to.
class ByteVoice final : public Voice {
 public:
  std::size_t FrameSamples() const override { return 4; }
  void Reset() override {}
  bool Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) override {
    std::fill(out.begin(), out.end(), static_cast<std::int16_t>(frame[0]));
    return true;
  }
  void Conceal(const Payload*, std::span<std::int16_t> out) override { std::fill(out.begin(), out.end(), -1); }
};

class Recorder : public audio::EngineInterface {
 public:
  void SetMode(audio::Mode) override {}
  std::vector<std::int16_t> TakeCapture(std::size_t) override { return {}; }
  void PushPlayback(std::span<const std::int16_t> s) override {
    std::lock_guard lock(mu_);
    pushes_.push_back({Clock::now(), s[0]});
    cv_.notify_all();
  }
  void ClearCapture() override {}
  void ClearPlayback() override {}
  audio::Levels GetLevels() override { return {}; }
  std::vector<std::pair<Clock::time_point, std::int16_t>> WaitPushes(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 3s, [&] { return pushes_.size() >= n; });
    return pushes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::int16_t>> pushes_;
};

// A burst of frames from the network comes out one per frame period, in
// order, from the player's own task; Stop ends the task.
TEST(PlayerTest, PlaysABurstAtItsOwnPace) {
  Recorder engine;
  Player player(engine, std::make_unique<ByteVoice>(), BufferConfig{});
  player.Start();
  std::vector<Payload> frames;
  for (std::uint8_t i = 1; i <= 10; ++i) frames.push_back({static_cast<std::uint8_t>(i * 10)});
  // Reordered halves, and the end mark at once: all of it still plays.
  player.Put(105, std::span(frames).subspan(5));
  player.Put(100, std::span(frames).first(5));
  player.End();
  (void)engine.WaitPushes(10);
  // Nothing is concealed past the end of an ended call.
  std::this_thread::sleep_for(100ms);
  const auto pushes = engine.WaitPushes(10);
  player.Stop();
  ASSERT_EQ(pushes.size(), 10U);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(pushes[i].second, static_cast<std::int16_t>((i + 1) * 10));
  // Paced, not poured out: ten frames take about nine periods.
  EXPECT_GE(pushes.back().first - pushes.front().first, 9 * 20ms - 20ms);
  EXPECT_FALSE(player.Playing());
}

// A device whose clock runs four times as fast as ours: it drains a 20 ms
// frame in 5 ms and says how much it has left.
class FastDevice : public Recorder {
 public:
  void PushPlayback(std::span<const std::int16_t> s) override {
    {
      std::lock_guard lock(mu_);
      const auto left = LeftLocked();
      maxLeftAtPush_ = std::max(maxLeftAtPush_, left);
      drainedUntil_ = Clock::now() + left + std::chrono::milliseconds(5);
    }
    Recorder::PushPlayback(s);
  }
  std::optional<std::chrono::microseconds> PlaybackBacklog() override {
    std::lock_guard lock(mu_);
    return LeftLocked();
  }
  std::chrono::microseconds MaxLeftAtPush() {
    std::lock_guard lock(mu_);
    return maxLeftAtPush_;
  }

 private:
  std::chrono::microseconds LeftLocked() const {
    return std::max(std::chrono::microseconds(0),
                    std::chrono::duration_cast<std::chrono::microseconds>(drainedUntil_ - Clock::now()));
  }
  std::mutex mu_;
  Clock::time_point drainedUntil_{};
  std::chrono::microseconds maxLeftAtPush_{0};
};

// Where the engine tells what the device has yet to play, the device's clock
// paces the frames, not the player's own timer, and the device is never
// handed more than a frame ahead of need: the delay cannot creep up.
TEST(PlayerTest, TheDevicesClockPacesTheFrames) {
  FastDevice engine;
  Player player(engine, std::make_unique<ByteVoice>(), BufferConfig{});
  player.Start();
  std::vector<Payload> frames;
  for (std::uint8_t i = 1; i <= 10; ++i) frames.push_back({i});
  player.Put(100, frames);
  player.End();
  const auto pushes = engine.WaitPushes(10);
  player.Stop();
  ASSERT_EQ(pushes.size(), 10U);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(pushes[i].second, static_cast<std::int16_t>(i + 1));
  // Our timer would take 180 ms; the device wants them in about 45.
  EXPECT_LT(pushes.back().first - pushes.front().first, 140ms);
  EXPECT_LT(engine.MaxLeftAtPush(), 10ms);
}

}  // namespace
}  // namespace corvimesh::playout
