#include "app/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/host_port.h"

namespace corvimesh::app {
namespace {

// Splits "host:port" and "[host]:port" as the address is written on the
// command line.
Result<std::pair<std::string, std::string>> SplitListenAddress(std::string_view addr) {
  auto split = SplitHostPort(addr);
  if (!split) {
    switch (split.error()) {
      case HostPortError::kMissingBracket: return Fail(fmt::format("address {}: missing ']' in address", addr));
      case HostPortError::kTooManyColons: return Fail(fmt::format("address {}: too many colons in address", addr));
      case HostPortError::kMissingPort: break;
    }
    return Fail(fmt::format("address {}: missing port in address", addr));
  }
  const std::string& port = *split->port;
  // getaddrinfo would take the low 16 bits of a larger number.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoi(port) > 65535)) {
    return Fail(fmt::format("address {}: invalid port", addr));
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
  const std::string prefix = fmt::format("listen tcp {}", addr);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints,
                                   &found);
      rc != 0) {
    return Fail(fmt::format("{}: lookup {}: {}", prefix, host.empty() ? port : host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  const auto sysError = [&](const char* op) { return Error(fmt::format("{}: {}: {}", prefix, op, std::strerror(errno))); };
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return Fail(sysError("socket"));
  std::unique_ptr<Listener> l(new Listener(fd, ""));
  // Lets a restarted program reuse its fixed port while old connections
  // linger; a port somebody listens on is still refused.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) return Fail(sysError("bind"));
  if (::listen(fd, SOMAXCONN) != 0) return Fail(sysError("listen"));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(sysError("getsockname"));
  l->local_ = FormatAddr(ss);
  return l;
}

int Listener::Release() { return std::exchange(fd_, -1); }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvimesh::app
