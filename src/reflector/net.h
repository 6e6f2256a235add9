// Sockets for the reflector protocol: addresses, a TCP dial that a close can
// interrupt, and a waker for a blocked UDP receive.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/poll_waker.h"
#include "base/sock_addr.h"
#include "base/socket_sys.h"
#include "base/udp_socket.h"

namespace corvimesh::reflector {

// An owned socket, closed once on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(sys::Socket fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  sys::Socket get() const { return fd_; }
  bool valid() const { return fd_ != sys::kNoSocket; }
  sys::Socket release() {
    sys::Socket fd = fd_;
    fd_ = sys::kNoSocket;
    return fd;
  }
  void reset();

 private:
  sys::Socket fd_ = sys::kNoSocket;
};

// Wakes threads blocked in poll on it; once fired it stays fired.
class Waker {
 public:
  void Fire() { waker_.Fire(); }
  sys::Socket fd() const { return waker_.Handle(); }

 private:
  PollWaker waker_;
};

// First address of host:port for the given socket type (SOCK_STREAM/SOCK_DGRAM).
[[nodiscard]] Result<SockAddr> resolve(std::string_view host, int port, int sockType);

// Every address of host:port, in the resolver's order.
[[nodiscard]] Result<std::vector<SockAddr>> resolveAll(std::string_view host, int port);

// The address a connected socket reached.
[[nodiscard]] Result<SockAddr> peerOf(const Fd& fd);

// Opens a TCP connection within `timeout`, trying each resolved address in
// turn; gives up at once when `cancel` fires. The socket comes back in
// non-blocking mode with Nagle's algorithm off.
[[nodiscard]] Result<Fd> dialTCP(std::string_view host, int port, std::chrono::milliseconds timeout, const Waker& cancel);
// The same over addresses already resolved; `label` names them in errors.
[[nodiscard]] Result<Fd> dialAddrs(const std::vector<SockAddr>& addrs, std::string_view label,
                                   std::chrono::milliseconds timeout, const Waker& cancel);

// Sleeps for `d`; false when `stop` was requested first.
template <class StopToken, class Rep, class Period>
bool sleepFor(StopToken stop, std::chrono::duration<Rep, Period> d);

}  // namespace corvimesh::reflector

#include <condition_variable>
#include <mutex>

namespace corvimesh::reflector {

template <class StopToken, class Rep, class Period>
bool sleepFor(StopToken stop, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace corvimesh::reflector
