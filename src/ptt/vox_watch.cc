#include "ptt/vox_watch.h"

#include <condition_variable>
#include <mutex>

namespace corvimesh::ptt {

VoxWatch::VoxWatch(audio::EngineInterface& engine, VoxSettings settings, std::function<bool()> allowed,
                   platform::OnButton onButton)
    : engine_(engine), detector_(settings), allowed_(std::move(allowed)), onButton_(std::move(onButton)) {
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

VoxWatch::~VoxWatch() {
  task_.request_stop();
  task_.join();
}

void VoxWatch::run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any tick;
  double last = -1;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    next += kVoxLook;
    {
      std::unique_lock lock(mu);
      tick.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // After a stall, look on from now rather than catch up.
    if (const auto now = std::chrono::steady_clock::now(); now > next + kVoxLook) next = now;
    if (!allowed_()) {
      if (detector_.Active()) onButton_({platform::ButtonEdge::kRelease, {}});
      detector_.Reset();
      last = -1;
      continue;
    }
    // A take of nothing: only the demand that keeps the capture stream on.
    (void)engine_.TakeCapture(0);
    const double level = engine_.GetLevels().in;
    // The same value again is no new period (or a stream not yet running,
    // whose last level is stale): it carries no time.
    if (level == last) continue;
    last = level;
    if (auto edge = detector_.Feed(level, kVoxLook)) onButton_({*edge, {}});
  }
  if (detector_.Active()) onButton_({platform::ButtonEdge::kRelease, {}});
}

}  // namespace corvimesh::ptt
