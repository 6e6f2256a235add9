// Records the events a link reports, for tests to wait on and inspect.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "session/link.h"

namespace corvimesh::session::testing {

class EventRecorder {
 public:
  // `wait`: how long WaitFor waits when not told.
  explicit EventRecorder(std::chrono::milliseconds wait) : wait_(wait) {}

  OnEvent Sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  std::vector<Event> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(EventKind kind, const std::string& text) const { return WaitFor(kind, text, wait_); }
  bool WaitFor(EventKind kind, const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [&](const Event& e) { return e.Kind == kind && e.Text == text; });
    });
  }
  int Count(EventKind kind) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.Kind == kind; }));
  }
  // The talker reports, in order.
  std::vector<std::string> Talkers() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.Kind == kEventTalker) out.push_back(e.Text);
    }
    return out;
  }

 private:
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace corvimesh::session::testing
