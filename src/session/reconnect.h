// Reconnecting after a lost link: how long to wait, and a task that runs
// the next attempt when the wait is over.
//
//   Reconnector r(options);
//   auto delay = r.Schedule(Retry::Backoff(), [this] { attempt(); });
//   r.Reset();    // a good log-in: the next loss starts again at options.first
//   r.Cancel();   // the user disconnected: nothing runs any more
//
// Thread safety: every operation may be called from any task. Cancel waits
// for an attempt that is already running, so it must not be called while
// holding a lock the attempt takes (it may be called from the attempt
// itself). Destroying the reconnector cancels it.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/retry.h"
#include "texts/user_text.h"

namespace corvimesh::session {

struct ReconnectOptions {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{20000};
  // After the server said what was wrong, hammering it would not help.
  std::chrono::milliseconds afterServerError{60000};
  // Up to this fraction of each wait is added at random, so that clients
  // dropped together do not come back together.
  double jitter = 0.10;
  // Uniform in [0, 1); tests fix it. Empty: a seeded generator.
  std::function<double()> random;
};

// The "reconectare în 3 s (reason)" detail shown while waiting; the reason
// may be empty.
UserText RetryText(std::chrono::milliseconds delay, const UserText& reason);
// The same in Romanian, for a reason from outside the catalogue.
std::string RetryDetail(std::chrono::milliseconds delay, const std::string& reason);

class Reconnector {
 public:
  explicit Reconnector(ReconnectOptions options = {});
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Runs `attempt` on the reconnector's task after the wait `retry` asks
  // for, replacing any attempt still pending; each back-off wait is half as
  // long again as the one before, up to options.max. Returns the wait, or
  // nothing for Retry::kNever (then nothing is scheduled).
  std::optional<std::chrono::milliseconds> Schedule(Retry retry, std::function<void()> attempt);
  // The link logged in: the next back-off starts from the beginning.
  void Reset();
  // Drops a pending attempt and resets the back-off; returns once an
  // attempt already running has ended, unless called from that attempt.
  void Cancel();

 private:
  void run(std::stop_token stop);
  std::chrono::milliseconds withJitter(std::chrono::milliseconds d);

  const ReconnectOptions options_;
  std::mt19937 rng_{std::random_device{}()};

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::milliseconds nextBackoff_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::function<void()> pending_;
  std::uint64_t seq_ = 0;  // bumped by every Schedule and Cancel
  bool running_ = false;

  std::jthread task_;  // last: stopped and joined before the members above go
};

}  // namespace corvimesh::session
