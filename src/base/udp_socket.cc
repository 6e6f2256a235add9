#include "base/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/host_port.h"

namespace corvimesh {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Go-style double quoting (quotes, backslashes and control bytes escaped):
// the address is shown exactly as the user typed it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string_view SplitErrorText(HostPortError e) {
  switch (e) {
    case HostPortError::kMissingBracket: return "lipseste ']' in adresa";
    case HostPortError::kTooManyColons: return "prea multe ':' in adresa";
    case HostPortError::kMissingPort: break;
  }
  return "lipseste portul";
}

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(std::string_view address) {
  const auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("adresa {} invalida: {}", Quote(address), why));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return invalid(SplitErrorText(hp.error()));
  if (hp->port->empty()) return invalid("lipseste portul");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port->c_str(), &hints, &raw);
  if (rc != 0) return invalid(rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  // Prefer IPv4, as masters commonly listen on IPv4 only even where their
  // names also have IPv6 addresses.
  const addrinfo* ai = list.get();
  for (const addrinfo* p = list.get(); p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      ai = p;
      break;
    }
  }
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(fmt::format("conectare esuata: {}", ErrnoText(errno)));
  std::unique_ptr<UdpSocket> sock(new UdpSocket(fd));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    return Fail(fmt::format("conectare esuata: {}", ErrnoText(errno)));
  }
  return sock;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket UDP: {}", std::strerror(errno)));
  std::unique_ptr<UdpSocket> sock(new UdpSocket(fd));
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) {
    return Fail(fmt::format("socket UDP: {}", std::strerror(errno)));
  }
  return sock;
}

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Close() {
  std::unique_lock lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status UdpSocket::Send(ByteView datagram) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Fail("socket inchis");
  ssize_t n;
  do {
    n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoText(errno));
  if (static_cast<std::size_t>(n) != datagram.size()) return Fail("datagrama trimisa incomplet");
  return {};
}

void UdpSocket::SendTo(ByteView datagram, const SockAddr& to) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return;
  [[maybe_unused]] auto n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&to.ss), to.len);
}

Result<std::optional<std::size_t>> UdpSocket::Receive(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Fail("socket inchis");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(ErrnoText(errno));
    if (rc == 0) return std::optional<std::size_t>{};
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>{static_cast<std::size_t>(n)};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(ErrnoText(errno));
  }
}

std::optional<UdpSocket::Received> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buf, int wakeFd) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    // An ICMP error surfaces as POLLERR; it is not the end of the socket.
    if (fds[0].revents & POLLNVAL) return std::nullopt;
    Received r;
    r.from.len = sizeof r.from.ss;
    const ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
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

std::string UdpSocket::LocalAddress() const {
  std::shared_lock lock(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  char port[8] = {};
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

int UdpSocket::LocalPort() const {
  std::shared_lock lock(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return PortOf(ss);
}

}  // namespace corvimesh
