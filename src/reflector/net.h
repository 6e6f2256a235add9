// Sockets for the reflector protocol: addresses, a TCP dial that a close can
// interrupt, and a UDP socket whose blocked receive can be woken.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/error.h"

namespace corvimesh::reflector {

// An owned file descriptor, closed once on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Wakes threads blocked in poll on it; once fired it stays fired.
class Waker {
 public:
  Waker();
  void Fire();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  bool SameIP(const SockAddr& o) const;
  bool SameIPAndPort(const SockAddr& o) const;
};

// "host:port", or "[host]:port" when host contains a colon (IPv6).
std::string joinHostPort(std::string_view host, int port);

// First address of host:port for the given socket type (SOCK_STREAM/SOCK_DGRAM).
[[nodiscard]] Result<SockAddr> resolve(std::string_view host, int port, int sockType);

// Opens a TCP connection within `timeout`, trying each resolved address in
// turn; gives up at once when `cancel` fires. The socket comes back in
// non-blocking mode with Nagle's algorithm off.
[[nodiscard]] Result<Fd> dialTCP(std::string_view host, int port, std::chrono::milliseconds timeout, const Waker& cancel);

// A UDP socket bound to any local address of the remote's family and an
// ephemeral port; not connected, every send names its destination.
class UdpSocket {
 public:
  [[nodiscard]] static Result<UdpSocket> Open(int family);

  // Send errors are ignored: the datagram is simply lost.
  void SendTo(ByteView data, const SockAddr& to) const;

  // Waits for one datagram. Nothing when `wake` fired or the socket failed.
  // A datagram larger than `buf` comes back with truncated = true.
  struct Received {
    std::size_t size = 0;
    bool truncated = false;
    SockAddr from;
  };
  std::optional<Received> Receive(std::span<std::uint8_t> buf, const Waker& wake) const;

  int fd() const { return fd_.get(); }
  // The bound local port; 0 when it cannot be read.
  int LocalPort() const;

 private:
  explicit UdpSocket(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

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
