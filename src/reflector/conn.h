// The control connection: a TCP stream that may be upgraded in place to TLS.
//
// Thread notes: one task reads, writers are serialised by the caller (the
// client's write lock), and Shutdown may come from any thread; it makes every
// blocked or later read, write and handshake fail. Reads and writes may run
// at the same time, also over TLS (the TLS object is guarded inside).
#pragma once

#include <openssl/ssl.h>


#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"
#include "reflector/net.h"

namespace corvimesh::reflector {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

class ControlConn {
 public:
  // Takes a connected, non-blocking stream socket.
  explicit ControlConn(Fd fd);
  ControlConn(const ControlConn&) = delete;
  ControlConn& operator=(const ControlConn&) = delete;

  // Reads some bytes (at least one); fails at the end of the stream.
  [[nodiscard]] Result<std::size_t> ReadSome(std::span<std::uint8_t> buf);
  // Writes every byte or fails.
  [[nodiscard]] Status Write(ByteView data);

  // Runs a TLS handshake over the stream with `ssl` (already set up as client
  // or server) and gives it back on success; the stream itself stays plain
  // until InstallTls. No time-out: Shutdown ends it. The caller keeps writers
  // away meanwhile.
  [[nodiscard]] Result<SslPtr> Handshake(SslPtr ssl);
  // From now on every read and write goes through `ssl`.
  void InstallTls(SslPtr ssl);

  // Puts bytes back in front of the stream: the next reads (plain or the TLS
  // layer's) see them first. For a reader that took more than it should
  // before a handshake.
  void Unread(ByteView bytes);

  // Ends the stream for both ways; idempotent.
  void Shutdown();

 private:
  enum class Want { kRead, kWrite };
  [[nodiscard]] Status waitFor(Want w);
  friend struct ConnBio;
  // Serves bytes put back by Unread; 0 when there are none.
  std::size_t takeUnread(std::span<std::uint8_t> buf);
  // recv(2) behind what Unread put back.
  sys::IoSize recvSome(std::span<std::uint8_t> buf);

  Fd fd_;
  Waker wake_;
  std::atomic<bool> down_{false};
  std::mutex sslMu_;  // guards ssl_ and every call into it
  SslPtr ssl_;
  std::mutex unreadMu_;
  Bytes unread_;
};

// Reads exact amounts through a 4096-byte buffer over a ControlConn.
class BufferedReader {
 public:
  explicit BufferedReader(std::shared_ptr<ControlConn> conn) : conn_(std::move(conn)) {}
  [[nodiscard]] Status ReadFull(std::span<std::uint8_t> out);
  // The next byte, left unread.
  [[nodiscard]] Result<std::uint8_t> Peek();
  // Gives what the buffer holds back to the connection (see Unread).
  void Release();

 private:
  std::shared_ptr<ControlConn> conn_;
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t start_ = 0, end_ = 0;
};

// The text of the newest OpenSSL error (or `fallback`), clearing the queue.
UserText opensslError(UserText fallback);

}  // namespace corvimesh::reflector
