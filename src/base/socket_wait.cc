#include "base/socket_wait.h"

#include <algorithm>
#include <cstdint>

namespace corvimesh {

SocketWait WaitSocket(sys::Socket fd, short events, sys::Socket wake,
                      std::optional<std::chrono::steady_clock::time_point> deadline, short* revents) {
  // Long waits go in steps, so that the milliseconds fit poll's int.
  constexpr std::int64_t kLongestStepMs = 60000;
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const std::int64_t left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return SocketWait::kTimeout;
      timeoutMs = static_cast<int>(std::min(left, kLongestStepMs));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = sys::Poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (sys::Interrupted(sys::LastError())) continue;
      return SocketWait::kPollFailed;
    }
    if (fds[1].revents != 0) return SocketWait::kWoken;
    if (fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return SocketWait::kReady;
    }
  }
}

}  // namespace corvimesh
