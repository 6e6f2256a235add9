// A bare UDP socket on 127.0.0.1 that plays the reflector's side of an audio
// channel in tests.
#pragma once

#include <chrono>
#include <optional>

#include "base/byte_order.h"
#include "base/socket_sys.h"
#include "reflector/net.h"

namespace corvimesh::reflector::testing {

// Nothing here is locked, and Receive changes the address that Reply uses, so one thread should
// own the object.
class UdpPeer {
 public:
  UdpPeer() : fd_(sys::OpenSocket(AF_INET, SOCK_DGRAM)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one, which Port() reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  int Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // The next datagram within `timeout`, remembering its source for Reply.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A time-out and a poll error both come back as nullopt.
    if (sys::Poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload, so nothing is cut off. An empty datagram returns an
    // empty buffer, not nullopt.
    Bytes buf(65536);
    from_.len = sizeof from_.ss;
    sys::IoSize n = ::recvfrom(fd_.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                               reinterpret_cast<sockaddr*>(&from_.ss), &from_.len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // Throws away everything waiting.
  void Drain() {
    // Stops after 20 ms of silence. Drained datagrams also update from_, so a later Reply goes to
    // the last of their senders.
    while (Receive(std::chrono::milliseconds(20))) {
    }
  }

  // Needs an earlier successful Receive to have filled in the address.
  void Reply(ByteView data) const { SendTo(data, from_); }
  void SendTo(ByteView data, const SockAddr& to) const {
    ::sendto(fd_.get(), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
             reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  }
  const SockAddr& LastSource() const { return from_; }

 private:
  Fd fd_;
  SockAddr from_;
};

}  // namespace corvimesh::reflector::testing
