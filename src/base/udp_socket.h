// A UDP socket, RAII, in one of two uses:
//   - Dial: connected to one peer, so only that peer's datagrams arrive
//     (the DMR master);
//   - Open: bound to an ephemeral local port and not connected, every send
//     naming its destination (the reflector's audio channel).
//
// Thread safety: sends may be called from any task at the same time as a
// receive from one task; Close may come from any task, and a send or receive
// after it fails cleanly instead of touching a reused descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/sock_addr.h"
#include "base/socket_sys.h"

namespace corvimesh {

// A connected socket's peer refused a datagram (ICMP "port unreachable":
// nothing listens there). Send and Receive wrap the system's text with it.
// An identity only: what is shown is the system's text it wraps.
inline const Error kErrPeerRefused{Tx("base.peerRefused")};

class UdpSocket {
 public:
  // Resolves "host:port" ("[v6]:port" for IPv6 literals), preferring IPv4,
  // and connects a socket on an ephemeral local port to it. The error tells
  // which step failed: "adresa \"...\" invalida: ..." or "conectare esuata: ...".
  [[nodiscard]] static Result<std::unique_ptr<UdpSocket>> Dial(std::string_view address);

  // A socket bound to any local address of `family` and an ephemeral port.
  [[nodiscard]] static Result<std::unique_ptr<UdpSocket>> Open(int family);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Writes one whole datagram to the connected peer. A refusal of an
  // earlier one may come back here (kErrPeerRefused).
  [[nodiscard]] Status Send(ByteView datagram);

  // Writes one datagram to `to`; errors are ignored: the datagram is lost.
  void SendTo(ByteView datagram, const SockAddr& to) const;

  // Waits up to `timeout` for one datagram and copies at most buf.size()
  // bytes of it into `buf`: its length, or nothing on time-out. An error
  // that is kErrPeerRefused leaves the socket usable.
  [[nodiscard]] Result<std::optional<std::size_t>> Receive(std::span<std::uint8_t> buf,
                                                           std::chrono::milliseconds timeout);

  // Waits for one datagram from anyone. Nothing when `wake` became
  // readable, the socket was closed or it failed. A datagram larger than
  // `buf` comes back with truncated = true.
  struct Received {
    std::size_t size = 0;
    bool truncated = false;
    SockAddr from;
  };
  std::optional<Received> ReceiveFrom(std::span<std::uint8_t> buf, sys::Socket wake) const;

  void Close();

  // The local address as "host:port", for tests and logs.
  std::string LocalAddress() const;
  // The bound local port; 0 when it cannot be read.
  int LocalPort() const;

 private:
  explicit UdpSocket(sys::Socket fd) : fd_(fd) {}

  mutable std::shared_mutex mu_;  // shared: I/O; exclusive: Close
  sys::Socket fd_ = sys::kNoSocket;
};

}  // namespace corvimesh
