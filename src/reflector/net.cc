#include "reflector/net.h"

#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "base/host_port.h"
#include "base/socket_wait.h"

namespace corvimesh::reflector {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  sys::CloseSocket(fd_);
  fd_ = sys::kNoSocket;
}

namespace {

UserText sysError(UserText what, int err) { return Tx("reflector.sysError", {{"what", std::move(what)}, {"reason", sys::ErrorText(err)}}); }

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
  sys::StartSockets();
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail(Tx("reflector.unresolved", {{"address", JoinHostPort(host, port)}, {"reason", sys::ResolveErrorText(rc)}}));
  }
  return AddrInfoPtr(res);
}

}  // namespace

Result<SockAddr> resolve(std::string_view host, int port, int sockType) {
  auto ai = lookup(host, port, sockType);
  if (!ai) return Fail(ai.error());
  SockAddr out;
  std::memcpy(&out.ss, (*ai)->ai_addr, (*ai)->ai_addrlen);
  out.len = static_cast<socklen_t>((*ai)->ai_addrlen);
  return out;
}

Result<std::vector<SockAddr>> resolveAll(std::string_view host, int port) {
  auto ai = lookup(host, port, SOCK_STREAM);
  if (!ai) return Fail(ai.error());
  std::vector<SockAddr> out;
  for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    SockAddr one;
    std::memcpy(&one.ss, a->ai_addr, a->ai_addrlen);
    one.len = static_cast<socklen_t>(a->ai_addrlen);
    out.push_back(one);
  }
  return out;
}

Result<SockAddr> peerOf(const Fd& fd) {
  SockAddr out;
  out.len = sizeof out.ss;
  if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&out.ss), &out.len) != 0) {
    return Fail(sysError(Tx("reflector.serverAddress"), sys::LastError()));
  }
  return out;
}

Result<Fd> dialTCP(std::string_view host, int port, std::chrono::milliseconds timeout, const Waker& cancel) {
  auto addrs = resolveAll(host, port);
  if (!addrs) return Fail(addrs.error());
  return dialAddrs(*addrs, JoinHostPort(host, port), timeout, cancel);
}

Result<Fd> dialAddrs(const std::vector<SockAddr>& addrs, std::string_view label, std::chrono::milliseconds timeout,
                     const Waker& cancel) {
  const std::string addr(label);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  UserText lastErr = Tx("reflector.noAddress", {{"address", addr}});
  for (const SockAddr& a : addrs) {
    Fd fd(sys::OpenSocket(a.ss.ss_family, SOCK_STREAM, 0, /*nonBlocking=*/true));
    if (!fd.valid()) {
      lastErr = sysError(UserText::Verbatim("socket"), sys::LastError());
      continue;
    }
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len);
    if (rc != 0 && !sys::ConnectPending(sys::LastError())) {
      lastErr = sysError(Tx("session.connectingTo", {{"host", addr}}), sys::LastError());
      continue;
    }
    if (rc != 0) {
      switch (WaitSocket(fd.get(), POLLOUT, cancel.fd(), deadline)) {
        case SocketWait::kReady:
          break;
        case SocketWait::kWoken:
          return Fail(Tx("reflector.connectCancelled", {{"address", addr}}));
        case SocketWait::kTimeout:
          return Fail(Tx("reflector.connectTimeout", {{"address", addr}}));
        case SocketWait::kPollFailed:
          lastErr = sysError(Tx("session.connectingTo", {{"host", addr}}), sys::LastError());
          continue;
      }
      const int soErr = sys::PendingError(fd.get());
      if (soErr != 0) {
        lastErr = sysError(Tx("session.connectingTo", {{"host", addr}}), soErr);
        continue;
      }
    }
    sys::SetIntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    return fd;
  }
  return Fail(lastErr);
}

}  // namespace corvimesh::reflector
