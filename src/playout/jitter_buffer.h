// The playout buffer of received speech: frames in by sequence number as the
// network delivers them, frames out one per tick in order, at a delay that
// follows the jitter it measures.
//
//   JitterBuffer jb(BufferConfig{});
//   jb.Put(firstSeq, frames, now);        // one datagram's frames, in order
//   for each 20 ms tick:
//     Slot s = jb.Get(now);               // kFrame: decode s.payload
//                                         // kLost: conceal (s.next: FEC source,
//                                         //   s.nextIn slots on)
//                                         // kIdle: nothing to play
//   jb.End();                             // the talker's end mark: drain, then idle
//
// The delay model: a frame with sequence s arriving at t has transit
// t - s*frame (up to a constant). Playback plays s at s*frame + offset; a
// frame is on time when its transit is below the offset. The target offset
// is the largest transit of the last `window` plus a guard, kept within
// [smallest transit + minDepth, smallest transit + maxDepth]. The offset grows
// (a concealed frame without advancing) only while a frame is missing and the
// offset is below the target, and shrinks (one frame skipped) only when the
// player asks, at a quiet frame, while the offset is a frame above the
// target. So the buffer never waits longer than the measured jitter needs,
// and a frame that is merely late within that bound is never skipped.
//
// Time is passed in: the buffer has no clock and no thread. Not thread-safe;
// the owner serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace corvimesh::playout {

using Clock = std::chrono::steady_clock;
using Payload = std::vector<std::uint8_t>;

struct BufferConfig {
  std::chrono::milliseconds frame{20};
  // Bounds of the time the earliest frames wait; the upper one also bounds
  // how late a frame may be and still play.
  std::chrono::milliseconds minDepth{10};
  std::chrono::milliseconds maxDepth{200};
  // Margin above the largest transit seen, for the playing task's own wake-up
  // jitter (it looks every 2 ms).
  std::chrono::milliseconds guard{2};
  // How long a large transit is remembered: the offset shrinks only after
  // this long without one. Long enough that a call of a few seconds keeps
  // one timing throughout: every change of the delay shifts what follows.
  std::chrono::milliseconds window{5000};
  // The depth the first call starts with, before any jitter is known.
  std::chrono::milliseconds initialDepth{80};
  // A call whose frames stop arriving (and no end mark) ends after this long
  // with nothing buffered.
  std::chrono::milliseconds stallEnd{300};
  // Frames kept at most; a frame further ahead of the play head than this
  // restarts the stream there.
  std::size_t capacity = 64;
};

enum class PutResult {
  kAccepted,
  kDuplicate,  // this sequence number is buffered or was played
  kLate,       // its play-out time has passed; dropped
};

struct Slot {
  enum Kind { kIdle, kFrame, kLost } kind = kIdle;
  Payload payload;                // kFrame
  std::uint64_t seq = 0;          // kFrame, kLost: the sequence number of the slot
  // kLost, when the play head moves past the slot: the first buffered frame
  // after it, `nextIn` slots on (1: the very next); valid until the next call.
  const Payload* next = nullptr;
  std::uint64_t nextIn = 0;
  bool callStart = false;         // the first slot of a call: a fresh decoder state
};

struct BufferStats {
  std::uint64_t played = 0;
  std::uint64_t concealed = 0;
  std::uint64_t late = 0;
  std::uint64_t duplicates = 0;
};

class JitterBuffer {
 public:
  explicit JitterBuffer(BufferConfig config) : config_(config) {}

  // The frames of one datagram: frames[i] has sequence firstSeq + i
  // (sequence numbers already unwrapped to 64 bits). Returns the result of
  // the first frame; the others share its fate except for duplicates.
  PutResult Put(std::uint64_t firstSeq, std::span<const Payload> frames, Clock::time_point now);

  // What plays in the tick starting at `now`.
  Slot Get(Clock::time_point now);

  // The talker ended the call: what is buffered still plays, then the buffer
  // goes idle without concealing past the last frame.
  void End() { ending_ = true; }

  // True when the current offset is a frame or more above the target and the
  // frame at the play head is buffered: the player may drop the quiet frame
  // it just decoded and take the next one in the same tick.
  bool WantsShrink(Clock::time_point now) const;

  // Forgets the call at once, buffered frames included.
  void Clear() {
    EndCall(lastArrival_);
    endedBefore_.reset();
  }

  bool Playing() const { return playing_; }
  // A call's frames have arrived and it has not ended yet.
  bool Active() const { return inCall_; }
  std::size_t Buffered() const { return frames_.size(); }
  // The target offset above the smallest transit: what the earliest frames
  // wait, for reports and tests.
  std::chrono::microseconds TargetDepth() const;
  const BufferStats& Stats() const { return stats_; }

 private:
  using Duration = std::chrono::microseconds;

  // Transit of sequence s arriving at t, relative to the call's origin.
  Duration Transit(std::uint64_t seq, Clock::time_point t) const;
  Duration TargetOffset() const;
  Duration PriorDepth() const;
  Duration CurrentOffset(Clock::time_point now) const { return Transit(next_, now); }
  void Remember(Duration transit, Clock::time_point now);
  bool WasPlayed(std::uint64_t seq) const;
  void EndCall(Clock::time_point now);

  const BufferConfig config_;
  std::map<std::uint64_t, Payload> frames_;

  bool inCall_ = false;   // frames of a call have arrived
  bool playing_ = false;  // and its playback has started
  bool ending_ = false;
  Clock::time_point origin_{};  // call time zero: sequence originSeq_ arrives at transit 0
  std::uint64_t originSeq_ = 0;
  Clock::time_point firstArrival_{};
  Clock::time_point lastArrival_{};
  std::uint64_t next_ = 0;     // sequence at the play head
  std::uint64_t played_ = 0;   // bit i: next_-1-i was played or passed
  // Recent transits with their arrival time, oldest first.
  std::deque<std::pair<Clock::time_point, Duration>> transits_;
  // Where the last call ended and when: its stragglers are late, not a new
  // call, for a while.
  std::optional<std::uint64_t> endedBefore_;
  Clock::time_point endedAt_{};
  // The jitter (largest minus smallest transit) of the last call, to start
  // the next one with.
  Duration lastJitter_{};
  bool knowJitter_ = false;
  BufferStats stats_;
};

}  // namespace corvimesh::playout
