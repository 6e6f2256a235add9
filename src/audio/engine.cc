#include "audio/engine.h"

#include <algorithm>

#include "audio/mic_cleaner.h"

namespace corvimesh::audio {
namespace {

double Limited(double db) { return std::clamp(db, -20.0, 20.0); }

}  // namespace

std::unique_ptr<Engine> Engine::New(EngineOptions options) {
  std::unique_ptr<Engine> e(new Engine(options));
  e->keeper_.Start();
  return e;
}

Engine::Engine(EngineOptions options) : keeper_(options, *this) {}

Engine::~Engine() { Close(); }

void Engine::Close() { keeper_.Stop(); }

void Engine::Captured(std::span<const std::int16_t> in) noexcept {
  {
    std::lock_guard lock(mu_);
    proc_.onCapture(in);
  }
  captured_.notify_all();
}

void Engine::Play(std::span<std::int16_t> out) noexcept {
  std::lock_guard lock(mu_);
  proc_.onPlayback(out);
}

bool Engine::PlaybackQueued() {
  std::lock_guard lock(mu_);
  return proc_.PlaybackQueued() > 0;
}

void Engine::DropQueued() {
  std::lock_guard lock(mu_);
  proc_.ClearCapture();
  proc_.ClearPlayback();
}

void Engine::SetMode(Mode mode) {
  {
    std::lock_guard lock(mu_);
    proc_.SetMode(mode);
  }
  keeper_.SetConnected(mode != kModeIdle);
}

std::vector<std::int16_t> Engine::TakeCapture(std::size_t n) {
  if (n > kQueueBound) return {};  // can never be satisfied
  keeper_.Demand(Direction::kCapture);
  // Allocated (and, when unused, freed) outside the lock, so that the sound
  // callback never waits on the heap.
  std::vector<std::int16_t> out(n);
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    taken = proc_.TakeCapture(out);
  }
  if (!taken) return {};
  return out;
}

std::vector<std::int16_t> Engine::WaitCapture(std::size_t n, std::chrono::milliseconds timeout) {
  if (n > kQueueBound) return {};
  keeper_.Demand(Direction::kCapture);
  std::vector<std::int16_t> out(n);
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    if (captured_.wait_for(lock, timeout, [&] { return proc_.CaptureQueued() >= n; })) taken = proc_.TakeCapture(out);
  }
  if (!taken) return {};
  return out;
}

void Engine::PushPlayback(std::span<const std::int16_t> samples) {
  // Without a device a call is not kept for later.
  if (keeper_.Absent()) return;
  keeper_.Demand(Direction::kPlayback);
  std::lock_guard lock(mu_);
  proc_.PushPlayback(samples);
}

void Engine::ExpectPlayback() { keeper_.Demand(Direction::kPlayback); }

std::optional<std::chrono::microseconds> Engine::PlaybackBacklog() {
  if (!keeper_.Playing()) return std::nullopt;
  std::lock_guard lock(mu_);
  const int rate = proc_.mode() == kModeDmr ? 8000 : proc_.mode() == kModeNetwork ? 16000 : 0;
  if (rate == 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(proc_.PlaybackQueued()) * 1'000'000 / rate);
}

// Emptied when a press starts, so it opens the capture stream too.
void Engine::ClearCapture() {
  keeper_.Demand(Direction::kCapture);
  std::lock_guard lock(mu_);
  proc_.ClearCapture();
}

void Engine::ClearPlayback() {
  std::lock_guard lock(mu_);
  proc_.ClearPlayback();
}

Levels Engine::GetLevels() {
  std::lock_guard lock(mu_);
  return proc_.GetLevels();
}

void Engine::Configure(const AudioSettings& s) {
  std::lock_guard config(configMu_);
  std::unique_ptr<MicCleaner> cleaner;
  const bool cleanerChanged = s.noiseSuppression != cleanerOn_;
  // Made here, not in the sound callback: the cleaner allocates its state.
  if (cleanerChanged && s.noiseSuppression) cleaner = NewMicCleaner();
  {
    std::lock_guard lock(mu_);
    proc_.SetMicGainDb(Limited(s.micGainDb));
    proc_.SetVolumeDb(Limited(s.volumeDb));
    if (cleanerChanged) {
      // The old one is freed below, outside the lock.
      std::unique_ptr<MicCleaner> old = proc_.TakeCleaner();
      proc_.SetCleaner(std::move(cleaner));
      cleaner = std::move(old);
    }
  }
  cleanerOn_ = s.noiseSuppression;
  keeper_.Choose(s.inputDevice, s.outputDevice);
}

AudioDevices Engine::Devices() { return keeper_.Devices(); }

bool Engine::HasMicrophone() { return keeper_.HasMicrophone(); }

SoundStatus Engine::Sound() { return keeper_.Sound(); }

Engine::Queued Engine::QueuedSamples() {
  std::lock_guard lock(mu_);
  return {proc_.CaptureQueued(), proc_.PlaybackQueued()};
}

}  // namespace corvimesh::audio
