#include "playout/player.h"

#include <condition_variable>

namespace corvimesh::playout {

Player::Player(audio::EngineInterface& engine, std::unique_ptr<Voice> voice, BufferConfig config)
    : engine_(engine),
      voice_(std::move(voice)),
      frame_(config.frame),
      buffer_(config),
      out_(voice_->FrameSamples()) {}

void Player::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Player::Stop() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void Player::Put(std::uint64_t firstSeq, std::span<const Payload> frames, Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    (void)buffer_.Put(firstSeq, frames, now);
  }
  // The device starts while the buffer fills, not when it first plays.
  engine_.ExpectPlayback();
}

void Player::End() {
  std::lock_guard lock(mu_);
  buffer_.End();
}

void Player::Clear() {
  std::lock_guard lock(mu_);
  buffer_.Clear();
}

PlayerStats Player::Stats() const {
  std::lock_guard lock(mu_);
  return {buffer_.Stats(), skipped_};
}

bool Player::Playing() const {
  std::lock_guard lock(mu_);
  return buffer_.Playing();
}

bool Player::Render(const Slot& slot) {
  if (slot.kind == Slot::kIdle) return false;
  if (slot.callStart) voice_->Reset();
  if (slot.kind == Slot::kFrame && voice_->Decode(slot.payload, out_)) return true;
  if (slot.kind == Slot::kLost) {
    voice_->ConcealGap(slot.next, slot.nextIn, out_);
  } else {
    voice_->Conceal(nullptr, out_);
  }
  return true;
}

Player::Played Player::Tick(Clock::time_point now) {
  Slot slot;
  {
    std::lock_guard lock(mu_);
    slot = buffer_.Get(now);
  }
  if (!Render(slot)) return {};
  // The delay shrinks only where nobody hears it: a quiet frame that
  // follows another (a pause, not a soft sound within a word) is dropped and
  // the next one plays in its place.
  const bool quiet = slot.kind == Slot::kFrame && IsQuiet(out_);
  quietRun_ = quiet ? quietRun_ + 1 : 0;
  if (quietRun_ >= 2) {
    Slot again;
    {
      std::lock_guard lock(mu_);
      if (buffer_.WantsShrink(now)) {
        again = buffer_.Get(now);
        ++skipped_;
        quietRun_ = 0;
      }
    }
    if (again.kind != Slot::kIdle) {
      (void)Render(again);
      slot = std::move(again);
    }
  }
  engine_.PushPlayback(out_);
  return {slot.kind, slot.seq};
}

void Player::Run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    (void)Tick(Clock::now());
    next += frame_;
    // A task held up for a while does not play the missed periods in a
    // burst: the buffer conceals or waits instead.
    const auto now = Clock::now();
    if (now > next + 4 * frame_) next = now;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace corvimesh::playout
