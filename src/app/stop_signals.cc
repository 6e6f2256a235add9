#include "app/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace corvimesh::app {
namespace {

// A signal handler has no context argument: the pipe's write end must be
// reachable from a global.
std::atomic<int> gWriteFd{-1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    const char b = 1;
    // The pipe is non-blocking: when full, the stop is already visible.
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  gWriteFd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return std::unique_ptr<StopSignals>(new StopSignals(fds[0], fds[1]));
}

StopSignals::~StopSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  gWriteFd.store(-1);
  ::close(readFd_);
  ::close(writeFd_);
}

}  // namespace corvimesh::app
