#include "app/listener.h"

#include <utility>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"

namespace corvimesh::app {
namespace {

// Splits "host:port" and "[host]:port" as the address is written on the
// command line.
Result<std::pair<std::string, std::string>> SplitListenAddress(std::string_view addr) {
  auto split = SplitHostPort(addr);
  if (!split) {
    switch (split.error()) {
      case HostPortError::kMissingBracket: return Fail(Tx("app.addressNoBracket", {{"address", addr}}));
      case HostPortError::kTooManyColons: return Fail(Tx("app.addressColons", {{"address", addr}}));
      case HostPortError::kMissingPort: break;
    }
    return Fail(Tx("app.addressNoPort", {{"address", addr}}));
  }
  const std::string& port = *split->port;
  // getaddrinfo would take the low 16 bits of a larger number; a name
  // ("http") is its to look up.
  if (AllDigits(port) && !ParseDecimal<std::uint16_t>(port)) {
    return Fail(Tx("app.addressBadPort", {{"address", addr}}));
  }
  return std::pair{std::move(split->host), port};
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(a->sin_port));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open(std::string_view addr) {
  auto split = SplitListenAddress(addr);
  if (!split) return Fail(split.error());
  const auto& [host, port] = *split;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  sys::StartSockets();
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints,
                                   &found);
      rc != 0) {
    return Fail(Tx("app.listenLookup", {{"address", addr}, {"host", host.empty() ? port : host},
                                        {"reason", sys::ResolveErrorText(rc)}}));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  const auto sysError = [&](const char* op) {
    return Error(Tx("app.listenFailed", {{"address", addr}, {"op", op}, {"reason", sys::ErrorText(sys::LastError())}}));
  };
  const sys::Socket fd = sys::OpenSocket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd == sys::kNoSocket) return Fail(sysError("socket"));
  std::unique_ptr<Listener> l(new Listener(fd, ""));
#ifdef _WIN32
  // SO_REUSEADDR on Windows would let a second program take a port already
  // in use; exclusive use is what makes a taken port fail here.
  sys::SetIntOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  // Lets a restarted program reuse its fixed port while old connections
  // linger; a port somebody listens on is still refused.
  sys::SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  if (::bind(fd, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) return Fail(sysError("bind"));
  if (::listen(fd, SOMAXCONN) != 0) return Fail(sysError("listen"));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(sysError("getsockname"));
  l->local_ = FormatAddr(ss);
  return l;
}

sys::Socket Listener::Release() { return std::exchange(fd_, sys::kNoSocket); }

Listener::~Listener() { sys::CloseSocket(fd_); }

}  // namespace corvimesh::app
