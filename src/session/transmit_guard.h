// The push-to-talk guard: ends a transmission that nobody ends. A stuck
// button or script is cut after TransmitLimits::longest; a press made while
// a watcher (the page's event stream) was open is cut once the last watcher
// has been gone for TransmitLimits::unwatchedGrace (the window was closed
// or crashed; a reload comes back well within it).
//
//   TransmitGuard guard(limits, [this](std::uint64_t press, const UserText& why) { release(press, why); });
//   guard.Pressed(press, /*watched=*/true);
//   guard.Watched(0);     // the last watcher went away
//   guard.Released();
//
// Threads: a task of its own watches the clock and calls `release` with the
// press it judged and why, never with its own lock held; the owner ignores
// a release for a press that has ended since. The other operations may be
// called from any task, also with the owner's lock held: the guard's lock is
// taken inside it. Stop (or the destructor) ends the task; call it before
// anything `release` uses goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "texts/user_text.h"

namespace corvimesh::session {

// The longest transmission; a stuck button or script ends here.
inline constexpr std::chrono::milliseconds kTransmitTimeout{std::chrono::seconds(180)};
// How long push-to-talk pressed from a page outlives the page's last event
// stream: a reload reconnects well within it, a closed or crashed window
// does not.
inline constexpr std::chrono::milliseconds kUnwatchedGrace{std::chrono::seconds(2)};

struct TransmitLimits {
  std::chrono::milliseconds longest = kTransmitTimeout;
  std::chrono::milliseconds unwatchedGrace = kUnwatchedGrace;
};

class TransmitGuard {
 public:
  using Release = std::function<void(std::uint64_t press, const UserText& why)>;

  TransmitGuard(TransmitLimits limits, Release release);
  ~TransmitGuard() { Stop(); }
  TransmitGuard(const TransmitGuard&) = delete;
  TransmitGuard& operator=(const TransmitGuard&) = delete;

  // Push-to-talk went on; `press` counts presses, `watched` says whether a
  // watcher was open then.
  void Pressed(std::uint64_t press, bool watched);
  // Push-to-talk went off, for whatever reason.
  void Released();
  // The number of watchers now, after one came or went.
  void Watched(std::size_t watchers);
  // Ends the task; returns once it has ended. Idempotent.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  void run(std::stop_token stop);

  const TransmitLimits limits_;
  const Release release_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable_any wake_;
  bool on_ = false;
  std::uint64_t press_ = 0;
  Clock::time_point pressedAt_;
  bool pressWatched_ = false;  // a watcher was open at the press
  std::size_t watchers_ = 0;
  std::optional<Clock::time_point> unwatchedSince_;

  std::jthread task_;  // last: started once the fields above exist
};

}  // namespace corvimesh::session
