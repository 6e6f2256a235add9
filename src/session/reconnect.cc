#include "session/reconnect.h"

#include <algorithm>
#include <cmath>

#include "texts/catalogue.h"

namespace corvimesh::session {

UserText RetryText(std::chrono::milliseconds delay, const UserText& reason) {
  const long seconds = std::max(1L, std::lround(static_cast<double>(delay.count()) / 1000.0));
  if (reason.empty()) return Tx("session.retryIn", {{"seconds", seconds}});
  return Tx("session.retryInBecause", {{"seconds", seconds}, {"reason", reason}});
}

std::string RetryDetail(std::chrono::milliseconds delay, const std::string& reason) {
  return Render(RetryText(delay, UserText::Verbatim(reason)), kDefaultLanguage);
}

Reconnector::Reconnector(ReconnectOptions options) : options_(std::move(options)), nextBackoff_(options_.first) {
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

Reconnector::~Reconnector() {
  Cancel();
  task_.request_stop();
}

std::chrono::milliseconds Reconnector::withJitter(std::chrono::milliseconds d) {
  const double r = options_.random ? options_.random() : std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  return d + std::chrono::milliseconds(std::llround(static_cast<double>(d.count()) * options_.jitter * r));
}

std::optional<std::chrono::milliseconds> Reconnector::Schedule(Retry retry, std::function<void()> attempt) {
  std::chrono::milliseconds wait{};
  std::lock_guard lock(mu_);
  switch (retry.kind()) {
    case Retry::kNever:
      return std::nullopt;
    case Retry::kAfterServerError:
      wait = options_.afterServerError;
      break;
    case Retry::kBackoff:
      wait = withJitter(nextBackoff_);
      nextBackoff_ = std::min(options_.max, nextBackoff_ * 3 / 2);
      break;
  }
  due_ = std::chrono::steady_clock::now() + wait;
  pending_ = std::move(attempt);
  ++seq_;
  cv_.notify_all();
  return wait;
}

void Reconnector::Reset() {
  std::lock_guard lock(mu_);
  nextBackoff_ = options_.first;
}

void Reconnector::Cancel() {
  std::unique_lock lock(mu_);
  due_.reset();
  pending_ = nullptr;
  ++seq_;
  nextBackoff_ = options_.first;
  cv_.notify_all();
  if (std::this_thread::get_id() == task_.get_id()) return;
  cv_.wait(lock, [&] { return !running_; });
}

void Reconnector::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, stop, [&] { return due_.has_value(); });
      continue;
    }
    const std::uint64_t seq = seq_;
    const auto due = *due_;
    // True when the attempt was cancelled or replaced before it was due.
    if (cv_.wait_until(lock, stop, due, [&] { return seq_ != seq; })) continue;
    if (stop.stop_requested()) return;
    std::function<void()> attempt = std::move(pending_);
    pending_ = nullptr;
    due_.reset();
    running_ = true;
    lock.unlock();
    if (attempt) attempt();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace corvimesh::session
