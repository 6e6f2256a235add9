// A connected UDP socket: one peer, whole datagrams, RAII.
//
// Thread safety: Send may be called from any task at the same time as
// Receive from one task; Close may come from any task, and a Send or
// Receive after it fails cleanly instead of touching a reused descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/error.h"

namespace corvimesh::hbp {

class UdpSocket {
 public:
  // Resolves "host:port" ("[v6]:port" for IPv6 literals) and connects a
  // socket on an ephemeral local port to it, so that only that peer's
  // datagrams arrive. The error tells which step failed:
  // "hbp: adresa \"...\" invalida: ..." or "hbp: conectare esuata: ...".
  [[nodiscard]] static Result<std::unique_ptr<UdpSocket>> Dial(std::string_view address);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Writes one whole datagram.
  [[nodiscard]] Status Send(ByteView datagram);

  // Waits up to `timeout` for one datagram and copies at most buf.size()
  // bytes of it into `buf`: its length, or nothing on time-out.
  [[nodiscard]] Result<std::optional<std::size_t>> Receive(std::span<std::uint8_t> buf,
                                                           std::chrono::milliseconds timeout);

  void Close();

  // The local address as "host:port", for tests and logs.
  std::string LocalAddress() const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}

  mutable std::shared_mutex mu_;  // shared: I/O; exclusive: Close
  int fd_ = -1;
};

// Go-style double quoting of `s` (quotes, backslashes and control bytes escaped).
std::string Quote(std::string_view s);

}  // namespace corvimesh::hbp
