// Waiting on one socket that another task may wake: a PollWaker's handle
// (or any socket that turns readable) ends the wait at once.
//
//   short revents = 0;
//   switch (WaitSocket(fd, POLLIN, waker.Handle(), deadline, &revents)) {
//     case SocketWait::kReady: ...read...; break;      // or an error the read reports
//     case SocketWait::kWoken: return;                  // closed meanwhile
//     case SocketWait::kTimeout: ...; break;
//     case SocketWait::kPollFailed: ...sys::LastError()...;
//   }
//
// Interrupted polls are retried. Safe from any task.
#pragma once

#include <chrono>
#include <optional>

#include "base/socket_sys.h"

namespace corvimesh {

enum class SocketWait {
  kReady,       // the socket has something: the events asked for, or an error or hang-up
  kWoken,       // `wake` fired (it wins over a ready socket)
  kTimeout,     // the deadline passed first
  kPollFailed,  // poll itself failed; sys::LastError() says why
};

// Waits for `events` (POLLIN, POLLOUT) on `fd`, for `wake` to turn
// readable, or for `deadline` (none: no limit). `revents`, when given,
// receives what poll reported for `fd`.
[[nodiscard]] SocketWait WaitSocket(sys::Socket fd, short events, sys::Socket wake,
                                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                    short* revents = nullptr);

}  // namespace corvimesh
