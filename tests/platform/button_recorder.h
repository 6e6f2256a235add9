// Collects push-to-talk events from any task, and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/button_event.h"

namespace corvimesh::testing {

class ButtonRecorder {
 public:
  platform::OnButton Callback() {
    return [this](const platform::ButtonEvent& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      }
      changed_.notify_all();
    };
  }

  // True once at least `n` events arrived within `timeout`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

  std::vector<platform::ButtonEdge> Edges() const {
    std::lock_guard lock(mu_);
    std::vector<platform::ButtonEdge> out;
    for (const auto& e : events_) out.push_back(e.edge);
    return out;
  }

  std::vector<platform::ButtonEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<platform::ButtonEvent> events_;
};

}  // namespace corvimesh::testing
