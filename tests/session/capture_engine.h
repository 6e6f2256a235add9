// An engine stand-in with real queues: tests feed its capture queue as the
// sound device would and read back what the link played.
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

class CaptureEngine : public audio::EngineInterface {
 public:
  using Clock = std::chrono::steady_clock;

  void SetMode(audio::Mode mode) override {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  std::vector<std::int16_t> TakeCapture(std::size_t n) override {
    std::lock_guard lock(mu_);
    if (capture_.size() < n) return {};
    std::vector<std::int16_t> out(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(n));
    capture_.erase(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(n));
    taken_ += n;
    cv_.notify_all();
    return out;
  }
  void PushPlayback(std::span<const std::int16_t> samples) override {
    std::lock_guard lock(mu_);
    playback_.insert(playback_.end(), samples.begin(), samples.end());
    pushed_ += samples.size();
    cv_.notify_all();
  }
  void ClearCapture() override {
    std::lock_guard lock(mu_);
    capture_.clear();
    ++captureClears_;
  }
  void ClearPlayback() override {
    std::lock_guard lock(mu_);
    playback_.clear();
    ++playbackClears_;
    cv_.notify_all();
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
  // Everything played since the last ClearPlayback.
  std::vector<std::int16_t> Playback() const {
    std::lock_guard lock(mu_);
    return playback_;
  }
  // Waits until `n` samples in all have been pushed to playback.
  bool WaitPushed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pushed_ >= n; });
  }
  int PlaybackClears() const {
    std::lock_guard lock(mu_);
    return playbackClears_;
  }
  int CaptureClears() const {
    std::lock_guard lock(mu_);
    return captureClears_;
  }
  audio::Mode mode() const {
    std::lock_guard lock(mu_);
    return mode_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  audio::Mode mode_ = audio::ModeIdle;
  std::deque<std::int16_t> capture_;
  std::vector<std::int16_t> playback_;
  std::size_t taken_ = 0;
  std::size_t pushed_ = 0;
  int playbackClears_ = 0;
  int captureClears_ = 0;
};

}  // namespace corvimesh::session::testing
