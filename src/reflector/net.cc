#include "reflector/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>

namespace corvimesh::reflector {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::Fire() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

namespace {

const void* ipBytes(const sockaddr_storage& ss, std::size_t* len) {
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

std::uint16_t portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string sysError(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

Result<AddrInfoPtr> lookup(std::string_view host, int port, int sockType) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = sockType;
  addrinfo* res = nullptr;
  const std::string h(host);
  const std::string p = std::to_string(port);
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail(fmt::format("adresa {} nu se poate rezolva: {}", joinHostPort(host, port), ::gai_strerror(rc)));
  }
  return AddrInfoPtr(res);
}

}  // namespace

bool SockAddr::SameIP(const SockAddr& o) const {
  std::size_t a = 0, b = 0;
  const void* pa = ipBytes(ss, &a);
  const void* pb = ipBytes(o.ss, &b);
  return ss.ss_family == o.ss.ss_family && a == b && a > 0 && std::memcmp(pa, pb, a) == 0;
}

bool SockAddr::SameIPAndPort(const SockAddr& o) const { return SameIP(o) && portOf(ss) == portOf(o.ss); }

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<SockAddr> resolve(std::string_view host, int port, int sockType) {
  auto ai = lookup(host, port, sockType);
  if (!ai) return Fail(ai.error());
  SockAddr out;
  std::memcpy(&out.ss, (*ai)->ai_addr, (*ai)->ai_addrlen);
  out.len = (*ai)->ai_addrlen;
  return out;
}

Result<Fd> dialTCP(std::string_view host, int port, std::chrono::milliseconds timeout, const Waker& cancel) {
  const std::string addr = joinHostPort(host, port);
  auto ai = lookup(host, port, SOCK_STREAM);
  if (!ai) return Fail(ai.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string lastErr = fmt::format("conectare la {}: nicio adresă", addr);
  for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      lastErr = sysError("socket", errno);
      continue;
    }
    int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      lastErr = sysError(fmt::format("conectare la {}", addr), errno);
      continue;
    }
    if (rc != 0) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fail(fmt::format("conectare la {}: timpul de conectare a expirat", addr));
        pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0) return Fail(fmt::format("conectare la {}: anulat", addr));
        if (n > 0) break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastErr = sysError(fmt::format("conectare la {}", addr), soErr);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return Fail(lastErr);
}

Result<UdpSocket> UdpSocket::Open(int family) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(sysError("socket UDP", errno));
  sockaddr_storage any{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&any);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_any;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&any);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *s4;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0) return Fail(sysError("socket UDP", errno));
  return UdpSocket(std::move(fd));
}

void UdpSocket::SendTo(ByteView data, const SockAddr& to) const {
  [[maybe_unused]] auto n =
      ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
}

int UdpSocket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return portOf(ss);
}

std::optional<UdpSocket::Received> UdpSocket::Receive(std::span<std::uint8_t> buf, const Waker& wake) const {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    // An ICMP error surfaces as POLLERR; it is not the end of the socket.
    if (fds[0].revents & POLLNVAL) return std::nullopt;
    Received r;
    r.from.len = sizeof r.from.ss;
    ssize_t got = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&r.from.ss), &r.from.len);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
      return std::nullopt;
    }
    r.truncated = static_cast<std::size_t>(got) > buf.size();
    r.size = r.truncated ? buf.size() : static_cast<std::size_t>(got);
    return r;
  }
}

}  // namespace corvimesh::reflector
