#include "base/socket_wait.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/poll_waker.h"

namespace corvimesh {
namespace {

using namespace std::chrono_literals;

// Two wakers stand in for a socket and its wake-up: each turns readable
// when fired, on every system.
TEST(SocketWaitTest, TheWakeUpWinsThenReadinessThenTheDeadline) {
  struct Case {
    const char* name;
    bool socketReady, woken;
    SocketWait want;
  };
  const Case cases[] = {
      {"nothing", false, false, SocketWait::kTimeout},
      {"readable", true, false, SocketWait::kReady},
      {"woken", false, true, SocketWait::kWoken},
      {"both", true, true, SocketWait::kWoken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollWaker socket, wake;
    ASSERT_NE(socket.Handle(), sys::kNoSocket);
    if (c.socketReady) socket.Fire();
    if (c.woken) wake.Fire();
    short revents = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitSocket(socket.Handle(), POLLIN, wake.Handle(), start + 30ms, &revents), c.want);
    if (c.want == SocketWait::kReady) {
      EXPECT_NE(revents & POLLIN, 0);
    }
    if (c.want == SocketWait::kTimeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    }
  }
}

}  // namespace
}  // namespace corvimesh
