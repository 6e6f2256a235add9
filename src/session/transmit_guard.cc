#include "session/transmit_guard.h"

#include <utility>

namespace corvimesh::session {

TransmitGuard::TransmitGuard(TransmitLimits limits, Release release)
    : limits_(limits), release_(std::move(release)) {
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void TransmitGuard::Pressed(std::uint64_t press, bool watched) {
  std::lock_guard lock(mu_);
  on_ = true;
  press_ = press;
  pressedAt_ = Clock::now();
  pressWatched_ = watched;
  wake_.notify_all();
}

void TransmitGuard::Released() {
  std::lock_guard lock(mu_);
  on_ = false;
  wake_.notify_all();
}

void TransmitGuard::Watched(std::size_t watchers) {
  std::lock_guard lock(mu_);
  watchers_ = watchers;
  if (watchers == 0) {
    unwatchedSince_ = Clock::now();
  } else {
    unwatchedSince_.reset();
  }
  wake_.notify_all();
}

void TransmitGuard::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void TransmitGuard::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The next moment the guard may act, if push-to-talk is on.
    std::optional<Clock::time_point> due;
    UserText why;
    if (on_) {
      due = pressedAt_ + limits_.longest;
      why = Tx("session.txTimeLimit", {{"seconds", limits_.longest.count() / 1000}});
      if (pressWatched_ && watchers_ == 0 && unwatchedSince_ && *unwatchedSince_ + limits_.unwatchedGrace < *due) {
        due = *unwatchedSince_ + limits_.unwatchedGrace;
        why = Tx("session.txPageClosed");
      }
    }
    if (due && Clock::now() >= *due) {
      // This press is judged: the guard acts on it once, whatever the owner does.
      const std::uint64_t press = press_;
      on_ = false;
      lock.unlock();
      release_(press, why);
      lock.lock();
      continue;
    }
    // Any press, release or watcher change wakes the wait to look again.
    const std::uint64_t press = press_;
    const bool on = on_;
    const std::size_t watching = watchers_;
    auto changed = [&] { return press_ != press || on_ != on || watchers_ != watching; };
    if (due) {
      wake_.wait_until(lock, stop, *due, changed);
    } else {
      wake_.wait(lock, stop, changed);
    }
  }
}

}  // namespace corvimesh::session
