#include "base/poll_waker.h"

#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace corvimesh {

#ifdef _WIN32

PollWaker::PollWaker() {
  const sys::Socket s = sys::OpenSocket(AF_INET, SOCK_DGRAM, 0, /*nonBlocking=*/true);
  if (s == sys::kNoSocket) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                  ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) {
    sys::CloseSocket(s);
    return;
  }
  handle_ = s;
}

PollWaker::~PollWaker() { sys::CloseSocket(handle_); }

void PollWaker::Fire() const {
  fired_.store(true);
  // The datagram is never read, so the socket stays readable; when its
  // buffer is full the waker has long been fired.
  const char b = 1;
  (void)sys::Send(handle_, &b, 1, 0);
}

#else

PollWaker::PollWaker() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollWaker::~PollWaker() { sys::CloseSocket(handle_); }

void PollWaker::Fire() const {
  fired_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(handle_, &one, sizeof one);
}

#endif

bool PollWaker::Fired() const { return fired_.load(); }

}  // namespace corvimesh
