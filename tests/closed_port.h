// A loopback port held closed for a test that needs a connection or a
// datagram refused: bound, so that no other program on the machine can take
// it while the test runs, yet refusing. A TCP socket that never listens is
// answered with a reset; a UDP socket connected elsewhere takes nothing from
// other senders, so the kernel answers them "port unreachable".
//
//   ClosedPort closed(SOCK_STREAM, "127.0.0.1");
//   ASSERT_TRUE(closed.Held());
//   Dial(fmt::format("127.0.0.1:{}", closed.Port()));  // refused
//
// With port 0 the system picks one; a given port may already be taken, and
// then Held() is false.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "base/socket_sys.h"

namespace corvimesh::testing {

class ClosedPort {
 public:
  ClosedPort(int type, const std::string& ip, std::uint16_t port = 0) {
    if (!Hold(type, ip, port)) Release();
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() { Release(); }

  bool Held() const { return fd_ != sys::kNoSocket; }
  std::uint16_t Port() const { return port_; }

 private:
  bool Hold(int type, const std::string& ip, std::uint16_t port) {
    sys::StartSockets();
    sockaddr_storage ss{};
    socklen_t len = 0;
    const bool v6 = ip.find(':') != std::string::npos;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return false;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return false;
      len = sizeof *a;
    }
    fd_ = sys::OpenSocket(ss.ss_family, type);
    if (fd_ == sys::kNoSocket) return false;
    // No SO_REUSEADDR: with it another socket could bind the port as well.
    if (v6) sys::SetIntOption(fd_, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return false;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (type == SOCK_DGRAM) {
      // Connected to the discard port of the same address: datagrams from
      // anyone else find no socket.
      auto* p = v6 ? &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : &reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
      *p = htons(port_ == 9 ? 10 : 9);
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return false;
    }
    return true;
  }

  void Release() {
    if (fd_ != sys::kNoSocket) sys::CloseSocket(fd_);
    fd_ = sys::kNoSocket;
    port_ = 0;
  }

  sys::Socket fd_ = sys::kNoSocket;
  std::uint16_t port_ = 0;
};

}  // namespace corvimesh::testing
