#include "playout/player.h"

namespace corvimesh::playout {
namespace {

// A frame is pushed when the device has less than this left to play: one
// 5 ms device period and a period's margin for this task's wake-up.
constexpr std::chrono::milliseconds kLowWater{10};
// How often the task looks while a call is on and no timer of its own runs:
// how late at most the first frame starts, and how early one is pushed.
constexpr std::chrono::milliseconds kPoll{2};

}  // namespace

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
  arrived_.notify_all();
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
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    {
      // Between calls the task sleeps until a frame arrives.
      std::unique_lock lock(mu_);
      if (!buffer_.Active()) {
        arrived_.wait(lock, stop, [this] { return buffer_.Active(); });
        next = Clock::now();
      }
    }
    if (stop.stop_requested()) return;
    auto now = Clock::now();
    // Where the engine can tell what the device has yet to play, the
    // device's clock paces the frames: the next one goes in just before the
    // device would run dry, so neither the phase of a timer of ours nor the
    // drift between the two clocks adds to the delay. Otherwise our own
    // timer does.
    const auto backlog = engine_.PlaybackBacklog();
    if (backlog ? *backlog < kLowWater : now >= next) {
      const Played played = Tick(now);
      next = backlog || played.kind == Slot::kIdle ? now + kPoll : next + frame_;
      // A task held up for a while does not play the missed periods in a
      // burst: the buffer conceals or waits instead.
      if (now > next + 4 * frame_) next = now;
    }
    now = Clock::now();
    std::unique_lock lock(mu_);
    arrived_.wait_until(lock, stop, backlog ? now + kPoll : std::max(next, now + kPoll), [] { return false; });
  }
}

}  // namespace corvimesh::playout
