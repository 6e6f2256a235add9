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

Result<std::vector<SockAddr>> resolveAll(std::string_view host, int port) {
  auto ai = lookup(host, port, SOCK_STREAM);
  if (!ai) return Fail(ai.error());
  std::vector<SockAddr> out;
  for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    SockAddr one;
    std::memcpy(&one.ss, a->ai_addr, a->ai_addrlen);
    one.len = a->ai_addrlen;
    out.push_back(one);
  }
  return out;
}

Result<SockAddr> peerOf(const Fd& fd) {
  SockAddr out;
  out.len = sizeof out.ss;
  if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&out.ss), &out.len) != 0) {
    return Fail(sysError("adresa serverului", errno));
  }
  return out;
}

Result<Fd> dialTCP(std::string_view host, int port, std::chrono::milliseconds timeout, const Waker& cancel) {
  auto addrs = resolveAll(host, port);
  if (!addrs) return Fail(addrs.error());
  return dialAddrs(*addrs, joinHostPort(host, port), timeout, cancel);
}

Result<Fd> dialAddrs(const std::vector<SockAddr>& addrs, std::string_view label, std::chrono::milliseconds timeout,
                     const Waker& cancel) {
  const std::string addr(label);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string lastErr = fmt::format("conectare la {}: nicio adresă", addr);
  for (const SockAddr& a : addrs) {
    Fd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      lastErr = sysError("socket", errno);
      continue;
    }
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len);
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

}  // namespace corvimesh::reflector
