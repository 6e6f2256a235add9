// An engine stand-in with real queues: the test feeds the capture queue as
// the sound device would and reads back, with the time of each push, what
// the link played.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "audio/engine_interface.h"

namespace corvimesh::session::testing {

class QueueEngine : public audio::EngineInterface {
 public:
  using Clock = std::chrono::steady_clock;
  struct Push {
    Clock::time_point at;
    std::vector<std::int16_t> samples;
  };

  // As the real engine: a new mode starts with empty queues.
  void SetMode(audio::Mode mode) override {
    std::lock_guard lock(mu_);
    if (mode != mode_) {
      capture_.clear();
      played_.clear();
    }
    mode_ = mode;
  }
  std::vector<std::int16_t> TakeCapture(std::size_t n) override {
    std::lock_guard lock(mu_);
    if (capture_.size() < n) return {};
    std::vector<std::int16_t> out(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(n));
    capture_.erase(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  void PushPlayback(std::span<const std::int16_t> samples) override {
    const auto at = Clock::now();
    std::lock_guard lock(mu_);
    played_.push_back({at, {samples.begin(), samples.end()}});
    playedSamples_ += samples.size();
    cv_.notify_all();
  }
  void ClearCapture() override {
    std::lock_guard lock(mu_);
    capture_.clear();
    ++captureClears_;
  }
  void ClearPlayback() override {
    std::lock_guard lock(mu_);
    played_.clear();
    ++playbackClears_;
  }
  audio::Levels GetLevels() override { return {}; }

  // As the device callback would: appends microphone samples.
  void Capture(std::span<const std::int16_t> samples) {
    std::lock_guard lock(mu_);
    capture_.insert(capture_.end(), samples.begin(), samples.end());
  }
  std::size_t CaptureQueued() const {
    std::lock_guard lock(mu_);
    return capture_.size();
  }
  int CaptureClears() const {
    std::lock_guard lock(mu_);
    return captureClears_;
  }
  int PlaybackClears() const {
    std::lock_guard lock(mu_);
    return playbackClears_;
  }
  audio::Mode mode() const {
    std::lock_guard lock(mu_);
    return mode_;
  }
  // Every push to playback since the last clear, oldest first.
  std::vector<Push> Played() const {
    std::lock_guard lock(mu_);
    return played_;
  }
  // The samples of those pushes, joined.
  std::vector<std::int16_t> PlayedSamples() const {
    std::vector<std::int16_t> out;
    for (const Push& p : Played()) out.insert(out.end(), p.samples.begin(), p.samples.end());
    return out;
  }
  // Waits until `n` samples in all have been played since the start.
  bool WaitPlayed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return playedSamples_ >= n; });
  }
  std::size_t PlayedTotal() const {
    std::lock_guard lock(mu_);
    return playedSamples_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  audio::Mode mode_ = audio::kModeIdle;
  std::deque<std::int16_t> capture_;
  std::vector<Push> played_;
  std::size_t playedSamples_ = 0;
  int captureClears_ = 0;
  int playbackClears_ = 0;
};

}  // namespace corvimesh::session::testing
