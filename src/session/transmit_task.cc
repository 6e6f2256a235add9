#include "session/transmit_task.h"

#include <utility>
#include <vector>

namespace corvimesh::session {

void TransmitTask::Start(OnBlock onBlock) {
  if (Running()) return;
  if (task_.joinable()) task_.join();
  ended_ = false;
  engine_.ClearCapture();
  task_ = std::jthread([this, onBlock = std::move(onBlock)](std::stop_token stop) { run(stop, onBlock); });
}

bool TransmitTask::Stop() {
  if (!task_.joinable()) return false;
  task_.request_stop();
  task_.join();
  return true;
}

void TransmitTask::run(std::stop_token stop, const OnBlock& onBlock) {
  // No tick of its own: a block goes on the moment the device delivers it.
  while (!stop.stop_requested()) {
    const std::vector<std::int16_t> block = engine_.WaitCapture(blockSamples_, tick_);
    if (block.size() != blockSamples_) continue;
    if (!onBlock(block)) {
      ended_ = true;
      return;
    }
  }
}

}  // namespace corvimesh::session
