#include "base/socket_sys.h"

#ifdef _WIN32
#include <mswsock.h>
#include <windows.h>

#include "base/windows_text.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <vector>

namespace corvimesh::sys {

#ifdef _WIN32
namespace {

// Winsock for the whole process; WSACleanup at exit would only race with
// tasks still ending, so it is left to the process's end.
struct Winsock {
  Winsock() {
    WSADATA data{};
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  bool ok = false;
};

}  // namespace

void StartSockets() { static const Winsock winsock; }

Socket OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  StartSockets();
  const Socket s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == kNoSocket) return s;
  if (type == SOCK_DGRAM) {
    // Without this an ICMP "port unreachable" makes every later receive fail
    // with WSAECONNRESET.
    BOOL off = FALSE;
    DWORD unused = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
  }
  if (nonBlocking && !SetNonBlocking(s)) {
    const int err = LastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return kNoSocket;
  }
  return s;
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::closesocket(s);
}

bool SetNonBlocking(Socket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

bool SetIntOption(Socket s, int level, int name, int value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

int PendingError(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return LastError();
  return err;
}

IoSize Send(Socket s, const void* data, std::size_t size, int flags) {
  return ::send(s, static_cast<const char*>(data), static_cast<int>(size), flags);
}

IoSize Recv(Socket s, void* buf, std::size_t size, int flags) {
  return ::recv(s, static_cast<char*>(buf), static_cast<int>(size), flags);
}

int Shutdown(Socket s, int how) { return ::shutdown(s, how); }

int Poll(pollfd* fds, std::size_t count, int timeoutMs) {
  // WSAPoll refuses an invalid socket where poll(2) skips it.
  std::vector<WSAPOLLFD> live;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd == kNoSocket) continue;
    live.push_back(fds[i]);
    index.push_back(i);
  }
  if (live.empty()) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int n = ::WSAPoll(live.data(), static_cast<ULONG>(live.size()), timeoutMs);
  for (std::size_t i = 0; i < live.size(); ++i) fds[index[i]].revents = live[i].revents;
  return n;
}

int LastError() { return ::WSAGetLastError(); }
void ClearLastError() { ::WSASetLastError(0); }

std::string ErrorText(int err) { return SystemErrorText(static_cast<unsigned long>(err)); }

std::string ResolveErrorText(int rc) { return SystemErrorText(static_cast<unsigned long>(rc)); }

bool WouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }
bool Interrupted(int err) { return err == WSAEINTR; }
bool ConnectPending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool PeerUnreachable(int err) { return err == WSAECONNRESET || err == WSAECONNREFUSED; }

void ReportPeerUnreachable(Socket s) {
  BOOL on = TRUE;
  DWORD unused = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &on, sizeof on, nullptr, 0, &unused, nullptr, nullptr);
}

#else

void StartSockets() {}

Socket OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}

void CloseSocket(Socket s) {
  if (s >= 0) ::close(s);
}

bool SetNonBlocking(Socket s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetIntOption(Socket s, int level, int name, int value) {
  return ::setsockopt(s, level, name, &value, sizeof value) == 0;
}

int PendingError(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

IoSize Send(Socket s, const void* data, std::size_t size, int flags) { return ::send(s, data, size, flags); }

IoSize Recv(Socket s, void* buf, std::size_t size, int flags) { return ::recv(s, buf, size, flags); }

int Shutdown(Socket s, int how) { return ::shutdown(s, how); }

int Poll(pollfd* fds, std::size_t count, int timeoutMs) { return ::poll(fds, static_cast<nfds_t>(count), timeoutMs); }

int LastError() { return errno; }
void ClearLastError() { errno = 0; }

std::string ErrorText(int err) { return std::strerror(err); }

std::string ResolveErrorText(int rc) { return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc); }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
bool Interrupted(int err) { return err == EINTR; }
bool ConnectPending(int err) { return err == EINPROGRESS; }
bool PeerUnreachable(int err) { return err == ECONNREFUSED; }

void ReportPeerUnreachable(Socket) {}

#endif

}  // namespace corvimesh::sys
