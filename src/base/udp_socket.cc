#include "base/udp_socket.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/socket_wait.h"

namespace corvimesh {
namespace {

std::string LastErrorText() { return sys::ErrorText(sys::LastError()); }

// The system's text, marked when it is the peer's refusal.
Error SocketError(int err) {
  if (sys::PeerUnreachable(err)) return Error(sys::ErrorText(err), kErrPeerRefused);
  return Error(sys::ErrorText(err));
}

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

UserText SplitErrorText(HostPortError e) {
  switch (e) {
    case HostPortError::kMissingBracket: return Tx("base.addressNoBracket");
    case HostPortError::kTooManyColons: return Tx("base.addressColons");
    case HostPortError::kMissingPort: break;
  }
  return Tx("base.addressNoPort");
}

#ifdef _WIN32
// Winsock has no per-call non-blocking flag, so the socket itself is
// non-blocking: a poll can report an ICMP error (as POLLERR) that a receive
// does not return, and a blocking receive would then wait for a datagram
// that may never come. A datagram longer than the buffer fails with
// WSAEMSGSIZE, its start copied.
constexpr bool kNonBlockingSocket = true;
constexpr int kDontWait = 0;
constexpr int kReportLength = 0;
bool Truncated(int err) { return err == WSAEMSGSIZE; }
#else
constexpr bool kNonBlockingSocket = false;
constexpr int kDontWait = MSG_DONTWAIT;
// recvfrom returns the datagram's whole length.
constexpr int kReportLength = MSG_TRUNC;
bool Truncated(int) { return false; }
#endif

// How long a send waits for room in a full send buffer.
constexpr int kSendWaitMs = 1000;

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(std::string_view address) {
  const auto invalid = [&](UserText why) {
    return Fail(Tx("base.addressInvalid", {{"address", Quote(address)}, {"why", std::move(why)}}));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return invalid(SplitErrorText(hp.error()));
  if (hp->port->empty()) return invalid(Tx("base.addressNoPort"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  sys::StartSockets();
  const int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port->c_str(), &hints, &raw);
  if (rc != 0) return invalid(UserText::Verbatim(sys::ResolveErrorText(rc)));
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
  const sys::Socket fd = sys::OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, kNonBlockingSocket);
  if (fd == sys::kNoSocket) return Fail(Tx("base.connectFailed", {{"reason", LastErrorText()}}));
  std::unique_ptr<UdpSocket> sock(new UdpSocket(fd));
  // The one peer refusing our datagrams is worth a line in the log.
  sys::ReportPeerUnreachable(fd);
  if (::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0) {
    return Fail(Tx("base.connectFailed", {{"reason", LastErrorText()}}));
  }
  return sock;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(int family) {
  const sys::Socket fd = sys::OpenSocket(family, SOCK_DGRAM, 0, kNonBlockingSocket);
  if (fd == sys::kNoSocket) return Fail(Tx("base.udpSocket", {{"reason", LastErrorText()}}));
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
    return Fail(Tx("base.udpSocket", {{"reason", LastErrorText()}}));
  }
  return sock;
}

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Close() {
  std::unique_lock lock(mu_);
  if (fd_ != sys::kNoSocket) {
    sys::CloseSocket(fd_);
    fd_ = sys::kNoSocket;
  }
}

Status UdpSocket::Send(ByteView datagram) {
  std::shared_lock lock(mu_);
  if (fd_ == sys::kNoSocket) return Fail(Tx("base.socketClosed"));
  sys::IoSize n;
  do {
    n = sys::Send(fd_, datagram.data(), datagram.size(), sys::kNoSignal);
  } while (n < 0 && sys::Interrupted(sys::LastError()));
  if (n < 0 && sys::WouldBlock(sys::LastError())) {
    // Only a non-blocking socket gets here: wait for room once, as a
    // blocking send would.
    pollfd p{fd_, POLLOUT, 0};
    if (sys::Poll(&p, 1, kSendWaitMs) > 0) n = sys::Send(fd_, datagram.data(), datagram.size(), sys::kNoSignal);
  }
  if (n < 0) return Fail(SocketError(sys::LastError()));
  if (static_cast<std::size_t>(n) != datagram.size()) return Fail(Tx("base.sendIncomplete"));
  return {};
}

void UdpSocket::SendTo(ByteView datagram, const SockAddr& to) const {
  std::shared_lock lock(mu_);
  if (fd_ == sys::kNoSocket) return;
  [[maybe_unused]] auto n =
      ::sendto(fd_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), sys::kNoSignal,
               reinterpret_cast<const sockaddr*>(&to.ss), to.len);
}

Result<std::optional<std::size_t>> UdpSocket::Receive(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) {
  std::shared_lock lock(mu_);
  if (fd_ == sys::kNoSocket) return Fail(Tx("base.socketClosed"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool first = true;; first = false) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!first && left.count() <= 0) return std::optional<std::size_t>{};
    pollfd p{fd_, POLLIN, 0};
    const int rc = sys::Poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc < 0 && sys::Interrupted(sys::LastError())) continue;
    if (rc < 0) return Fail(LastErrorText());
    if (rc == 0) return std::optional<std::size_t>{};
    const sys::IoSize n = sys::Recv(fd_, buf.data(), buf.size(), kDontWait);
    if (n >= 0) return std::optional<std::size_t>{static_cast<std::size_t>(n)};
    const int err = sys::LastError();
    if (Truncated(err)) return std::optional<std::size_t>{buf.size()};
    if (sys::WouldBlock(err)) {
      // Nothing to read after all: the poll saw an ICMP error that only the
      // socket's pending error holds (Winsock), which reading also clears.
      if (const int pending = sys::PendingError(fd_); pending != 0) return Fail(SocketError(pending));
      continue;
    }
    return Fail(SocketError(err));
  }
}

std::optional<UdpSocket::Received> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buf, sys::Socket wake) const {
  std::shared_lock lock(mu_);
  if (fd_ == sys::kNoSocket) return std::nullopt;
  for (;;) {
    short revents = 0;
    if (WaitSocket(fd_, POLLIN, wake, std::nullopt, &revents) != SocketWait::kReady) return std::nullopt;
    // An ICMP error surfaces as POLLERR; it is not the end of the socket.
    if (revents & POLLNVAL) return std::nullopt;
    Received r;
    r.from.len = sizeof r.from.ss;
    const sys::IoSize got = ::recvfrom(fd_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()),
                                       kDontWait | kReportLength, reinterpret_cast<sockaddr*>(&r.from.ss), &r.from.len);
    if (got < 0) {
      const int err = sys::LastError();
      if (Truncated(err)) {
        r.truncated = true;
        r.size = buf.size();
        return r;
      }
      // An ICMP error held only as the socket's pending error (Winsock)
      // would keep the poll reporting it: read it to clear it.
      if (sys::WouldBlock(err)) (void)sys::PendingError(fd_);
      if (sys::WouldBlock(err) || sys::PeerUnreachable(err)) continue;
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
  if (fd_ == sys::kNoSocket || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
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
  if (fd_ == sys::kNoSocket || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return PortOf(ss);
}

}  // namespace corvimesh
