// A socket address as the kernel hands it over, with the comparisons the
// protocols need to tell their peer's datagrams from strangers'.
#pragma once

#include <cstdint>

#include "base/socket_sys.h"

namespace corvimesh {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  bool SameIP(const SockAddr& o) const;
  bool SameIPAndPort(const SockAddr& o) const;
};

// The port of an IPv4 or IPv6 address; 0 for any other family.
std::uint16_t PortOf(const sockaddr_storage& ss);

}  // namespace corvimesh
