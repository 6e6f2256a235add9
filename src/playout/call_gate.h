// One call at a time: of the calls that arrive at once (other talkers,
// slots or talkgroups), the one that started first is heard to its end and
// the others are ignored, instead of taking turns datagram by datagram.
//
// A call ends with its end mark, or when nothing of it has arrived for
// `timeout` (a lost terminator). After either, a short hang time passes
// before the next call is heard: longer than the playout buffer's deepest
// delay, so the ended call has played out before the next one starts.
//
// A call of a single datagram so far is not confirmed: it holds the
// channel only for `stray`, with no hang time after. So a stray datagram (a
// late one of an ended call, another talkgroup's) keeps a real call out
// for a fifth of a second at most, not for the whole timeout.
//
// Time is passed in; not thread-safe (the owner serialises calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "playout/jitter_buffer.h"

namespace corvimesh::playout {

struct CallKey {
  std::uint32_t stream = 0;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint32_t slot = 0;
  friend bool operator==(const CallKey&, const CallKey&) = default;
};

struct GateConfig {
  std::chrono::milliseconds timeout{1000};
  std::chrono::milliseconds hang{300};
  // Three DMR bursts: a real call's second datagram comes within one.
  std::chrono::milliseconds stray{200};
};

class CallGate {
 public:
  enum class Verdict {
    kNewCall,  // this datagram starts the call that is now heard
    kPlay,     // it belongs to the call being heard (or just ended)
    kIgnore,   // another call holds the channel, or this one has ended
  };

  explicit CallGate(GateConfig config = {}) : config_(config) {}

  // A datagram of call `key` arrived at `now`.
  Verdict Offer(const CallKey& key, Clock::time_point now);
  // The end mark of `key` arrived: true when it ended the call being heard.
  bool End(const CallKey& key, Clock::time_point now);
  // True once, when the call being heard has timed out at `now`.
  bool Expire(Clock::time_point now);
  // Forgets the call being heard and any hang time: the next datagram,
  // of whichever call, starts a call.
  void Reset() {
    active_ = false;
    held_ = false;
  }

  std::optional<CallKey> Current() const { return active_ ? std::optional(key_) : std::nullopt; }
  // The call being heard has come in more than one datagram.
  bool Confirmed() const { return active_ && datagrams_ > 1; }

 private:
  void Finish(Clock::time_point now);
  // When the call being heard times out without another datagram.
  Clock::time_point Deadline() const { return lastSeen_ + (datagrams_ > 1 ? config_.timeout : config_.stray); }

  const GateConfig config_;
  bool active_ = false;
  bool held_ = false;  // hang time after a call: key_ is the last call
  CallKey key_{};
  std::uint64_t datagrams_ = 0;  // of the call being heard
  Clock::time_point lastSeen_{};
  Clock::time_point hangUntil_{};
};

}  // namespace corvimesh::playout
