#include "base/sock_addr.h"

#include <cstring>

namespace corvimesh {
namespace {

const void* IpBytes(const sockaddr_storage& ss, std::size_t* len) {
  if (ss.ss_family == AF_INET) {
    *len = 4;
    return &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
  }
  if (ss.ss_family == AF_INET6) {
    *len = 16;
    return &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  }
  *len = 0;
  return nullptr;
}

}  // namespace

std::uint16_t PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool SockAddr::SameIP(const SockAddr& o) const {
  std::size_t a = 0, b = 0;
  const void* pa = IpBytes(ss, &a);
  const void* pb = IpBytes(o.ss, &b);
  return ss.ss_family == o.ss.ss_family && a == b && a > 0 && std::memcmp(pa, pb, a) == 0;
}

bool SockAddr::SameIPAndPort(const SockAddr& o) const { return SameIP(o) && PortOf(ss) == PortOf(o.ss); }

}  // namespace corvimesh
