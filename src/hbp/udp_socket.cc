#include "hbp/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace corvimesh::hbp {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

struct HostPort {
  std::string host, port;
};

Result<HostPort> SplitHostPort(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return Fail("lipseste ']' in adresa");
    if (close + 1 >= a.size() || a[close + 1] != ':') return Fail("lipseste portul");
    return HostPort{std::string(a.substr(1, close - 1)), std::string(a.substr(close + 2))};
  }
  const auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return Fail("lipseste portul");
  if (a.substr(0, colon).find(':') != std::string_view::npos) return Fail("prea multe ':' in adresa");
  return HostPort{std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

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

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(std::string_view address) {
  const auto invalid = [&](const std::string& why) {
    return Fail(fmt::format("hbp: adresa {} invalida: {}", Quote(address), why));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return invalid(hp.error().message());
  if (hp->port.empty()) return invalid("lipseste portul");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &raw);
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
  if (fd < 0) return Fail(fmt::format("hbp: conectare esuata: {}", ErrnoText(errno)));
  std::unique_ptr<UdpSocket> sock(new UdpSocket(fd));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    return Fail(fmt::format("hbp: conectare esuata: {}", ErrnoText(errno)));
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

}  // namespace corvimesh::hbp
