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
// What a stray frame (late, early, duplicated, from another call or count)
// can cost, at most:
// - Before playback a frame placed before the earliest one buffered is
//   taken only within maxDepth of the smallest transit (a reordered start):
//   a packet from before the call's start is late, never its first frame.
// - A frame below where the last call ended is always late: counts only
//   grow across calls (Clear forgets the last call's end).
// - A datagram a buffer's capacity or more ahead of the call is held, not
//   played: only a second one near it restarts the stream there (the count
//   really jumped); a lone one is dropped when the next one comes.
// - A transit further than maxDepth from the smallest is not taken as
//   jitter, so a stray does not move the delay.
// - A run of concealed slots ends after maxConceal: the call ends there and
//   what is buffered past the gap is dropped. So after a call's last real
//   frame playback ends within max(stallEnd, maxConceal).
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
  // The longest run of concealed slots before the buffer gives up on a gap
  // and ends the call. Twice maxDepth: a gap the buffer can wait out (and
  // the delay it grows meanwhile) is always concealed whole.
  std::chrono::milliseconds maxConceal{400};
  // Frames kept at most; a frame further ahead of the play head than this
  // restarts the stream there.
  std::size_t capacity = 64;
};

enum class PutResult {
  kAccepted,
  kDuplicate,  // this sequence number is buffered or was played
  kLate,       // its play-out time has passed; dropped
  kAhead,      // far ahead of the call: held until another datagram near it comes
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
    EndCall();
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
  Duration Smallest() const;
  bool WasPlayed(std::uint64_t seq) const;
  // The frame datagrams are measured from for capacity: the play head, or
  // the call's first frame before playback.
  std::uint64_t Head() const { return playing_ ? next_ : originSeq_; }
  // False when `firstSeq` is far ahead and waits for a second datagram;
  // true when the call was restarted at the held one (or nothing was far).
  bool TakeFarAhead(std::uint64_t firstSeq, std::span<const Payload> frames, Clock::time_point now);
  PutResult PutFrame(std::uint64_t seq, const Payload& frame, Clock::time_point now);
  void EndCall();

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
  std::uint64_t concealRun_ = 0;  // concealed slots in a row
  // A datagram far ahead of the call, held until a second one confirms it.
  struct Held {
    std::uint64_t seq = 0;
    std::vector<Payload> frames;
    Clock::time_point at{};
  };
  std::optional<Held> ahead_;
  // Recent transits with their arrival time, oldest first.
  std::deque<std::pair<Clock::time_point, Duration>> transits_;
  // Where the last call ended: its stragglers are late, not a new call.
  std::optional<std::uint64_t> endedBefore_;
  // The jitter (largest minus smallest transit) of the last call, to start
  // the next one with.
  Duration lastJitter_{};
  bool knowJitter_ = false;
  BufferStats stats_;
};

}  // namespace corvimesh::playout
