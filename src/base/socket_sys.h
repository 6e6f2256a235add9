// The few places where POSIX sockets and Winsock differ, behind one set of
// names, so that the protocol code has a single path:
//   - the socket type and its "none" value (SOCKET vs int);
//   - close, poll, non-blocking mode, socket options and shutdown;
//   - the last error and its text (WSAGetLastError vs errno);
//   - starting Winsock once per process.
//
// Every function here may be called from any task.
#pragma once

#ifdef _WIN32
// WIN32_LEAN_AND_MEAN and NOMINMAX come from the build (CMakeLists.txt).
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <string>

namespace corvimesh::sys {

#ifdef _WIN32
using Socket = SOCKET;
using IoSize = int;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
// Winsock raises no signal on a closed connection.
inline constexpr int kNoSignal = 0;
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kShutBoth = SD_BOTH;
#else
using Socket = int;
using IoSize = ssize_t;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kShutBoth = SHUT_RDWR;
#endif

// Starts Winsock on first use (nothing elsewhere); it stays up until the
// process ends. The functions below call it themselves; code that calls the
// resolver or the socket API directly calls it first.
void StartSockets();

// A socket that child processes do not inherit; kNoSocket on failure (the
// reason in LastError()).
Socket OpenSocket(int family, int type, int protocol = 0, bool nonBlocking = false);
void CloseSocket(Socket s);
bool SetNonBlocking(Socket s);
bool SetIntOption(Socket s, int level, int name, int value);
// The pending error of a socket (SO_ERROR), 0 when none.
int PendingError(Socket s);

IoSize Send(Socket s, const void* data, std::size_t size, int flags);
IoSize Recv(Socket s, void* buf, std::size_t size, int flags);
int Shutdown(Socket s, int how);

// poll(2) / WSAPoll. Entries whose fd is kNoSocket are skipped, as poll
// skips negative descriptors.
int Poll(pollfd* fds, std::size_t count, int timeoutMs);

// errno, or WSAGetLastError() for the socket calls.
int LastError();
// Sets it to 0, for calls (TLS) that report "system error" without saying
// whether one happened.
void ClearLastError();
// The system's text for an error code of LastError() or of PendingError().
std::string ErrorText(int err);
// The resolver's text for a getaddrinfo result.
std::string ResolveErrorText(int rc);

// Try again: the call would have blocked or was interrupted.
bool WouldBlock(int err);
bool Interrupted(int err);
// A non-blocking connect has started and is not done yet.
bool ConnectPending(int err);
// A datagram socket saw an ICMP "port unreachable" from an earlier send; the
// socket itself is fine.
bool PeerUnreachable(int err);

// Datagram sockets from OpenSocket ignore ICMP "port unreachable" on
// Winsock, where it would otherwise fail every later receive; a connected
// one may report it again, once per error, as POSIX sockets do.
void ReportPeerUnreachable(Socket s);

}  // namespace corvimesh::sys
