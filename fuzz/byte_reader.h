// A fuzz input read as a script: bytes, big-endian words and runs, with
// zeros once it is used up, so that every input is a whole script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "base/byte_order.h"
#include "base/sock_addr.h"

namespace corvimesh::fuzzing {

struct ByteReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool Done() const { return pos >= size; }
  std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  std::uint32_t U32() { return std::uint32_t{Byte()} << 24 | std::uint32_t{Byte()} << 16 | std::uint32_t{Byte()} << 8 | Byte(); }
  Bytes Take(std::size_t n) {
    n = std::min(n, size - std::min(pos, size));
    Bytes b(data + pos, data + pos + n);
    pos += n;
    return b;
  }
};

// 127.0.0.<last>:<port>, a sender the script names.
inline SockAddr Loopback(std::uint8_t last, std::uint16_t port) {
  SockAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(0x7F000000u | last);
  a.len = sizeof(sockaddr_in);
  return a;
}

}  // namespace corvimesh::fuzzing
