#include "reflector/conn.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "base/socket_sys.h"
#include "base/socket_wait.h"

namespace corvimesh::reflector {

namespace {
const Error kErrEof{Tx("reflector.eof")};
const Error kErrShut{Tx("base.connectionClosed")};

// The socket is non-blocking; the flag only restates it where it exists.
#ifdef _WIN32
constexpr int kRecvFlags = 0;
#else
constexpr int kRecvFlags = MSG_DONTWAIT;
#endif
constexpr int kSendFlags = kRecvFlags | sys::kNoSignal;

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

// A socket BIO of our own: OpenSSL's writes with write(2), which raises
// SIGPIPE when the peer has gone; ours sends with MSG_NOSIGNAL, and reads
// what Unread put back first.
struct ConnBio {
  static ControlConn* of(BIO* b) { return static_cast<ControlConn*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    sys::IoSize n = sys::Send(of(b)->fd_.get(), data, static_cast<std::size_t>(len), kSendFlags);
    if (n < 0) {
      if (sys::WouldBlock(sys::LastError())) BIO_set_retry_write(b);
      return -1;
    }
    return static_cast<int>(n);
  }

  static int read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    sys::IoSize n =
        of(b)->recvSome(std::span(reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(len)));
    if (n < 0) {
      if (sys::WouldBlock(sys::LastError())) BIO_set_retry_read(b);
      return -1;
    }
    return static_cast<int>(n);
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvimesh socket");
      BIO_meth_set_write(bm, write);
      BIO_meth_set_read(bm, read);
      BIO_meth_set_ctrl(bm, bioCtrl);
      BIO_meth_set_create(bm, bioCreate);
      return bm;
    }();
    return m;
  }
};

void ControlConn::Unread(ByteView bytes) {
  std::lock_guard lock(unreadMu_);
  unread_.insert(unread_.begin(), bytes.begin(), bytes.end());
}

std::size_t ControlConn::takeUnread(std::span<std::uint8_t> buf) {
  std::lock_guard lock(unreadMu_);
  const std::size_t n = std::min(buf.size(), unread_.size());
  std::copy_n(unread_.begin(), n, buf.begin());
  unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

sys::IoSize ControlConn::recvSome(std::span<std::uint8_t> buf) {
  if (std::size_t n = takeUnread(buf); n > 0) return static_cast<sys::IoSize>(n);
  return sys::Recv(fd_.get(), buf.data(), buf.size(), kRecvFlags);
}

UserText opensslError(UserText fallback) {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return fallback;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return UserText::Verbatim(buf);
}

ControlConn::ControlConn(Fd fd) : fd_(std::move(fd)) {}

void ControlConn::Shutdown() {
  if (down_.exchange(true)) return;
  sys::Shutdown(fd_.get(), sys::kShutBoth);
  wake_.Fire();
}

Status ControlConn::waitFor(Want w) {
  if (down_.load()) return Fail(kErrShut);
  // A socket error counts as ready too: the read or write that follows reports it.
  switch (WaitSocket(fd_.get(), w == Want::kRead ? POLLIN : POLLOUT, wake_.fd())) {
    case SocketWait::kReady:
    case SocketWait::kTimeout:
      return {};
    case SocketWait::kWoken:
      return Fail(kErrShut);
    case SocketWait::kPollFailed:
      break;
  }
  return Fail(Tx("reflector.sysError", {{"what", "poll"}, {"reason", sys::ErrorText(sys::LastError())}}));
}

Result<std::size_t> ControlConn::ReadSome(std::span<std::uint8_t> buf) {
  for (;;) {
    if (down_.load()) return Fail(kErrShut);
    Want want = Want::kRead;
    {
      std::unique_lock lock(sslMu_);
      if (ssl_) {
        ERR_clear_error();
        sys::ClearLastError();
        int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
        if (n > 0) return static_cast<std::size_t>(n);
        int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN) return Fail(kErrEof);
        if (err == SSL_ERROR_WANT_WRITE) {
          want = Want::kWrite;
        } else if (err != SSL_ERROR_WANT_READ) {
          if (err == SSL_ERROR_SYSCALL && sys::LastError() == 0) return Fail(kErrEof);
          return Fail(Tx("reflector.tlsReadFailed", {{"reason", opensslError(Tx("reflector.error"))}}));
        }
      } else {
        lock.unlock();
        sys::IoSize n = recvSome(buf);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return Fail(kErrEof);
        if (const int err = sys::LastError(); !sys::WouldBlock(err)) {
          return Fail(Tx("reflector.readFailed", {{"reason", sys::ErrorText(err)}}));
        }
      }
    }
    if (auto s = waitFor(want); !s) return Fail(s.error());
  }
}

Status ControlConn::Write(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (down_.load()) return Fail(kErrShut);
    Want want = Want::kWrite;
    {
      std::unique_lock lock(sslMu_);
      if (ssl_) {
        ERR_clear_error();
        std::size_t written = 0;
        int rc = SSL_write_ex(ssl_.get(), data.data() + done, data.size() - done, &written);
        if (rc == 1) {
          done += written;
          continue;
        }
        int err = SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_WANT_READ) {
          want = Want::kRead;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          return Fail(Tx("reflector.tlsWriteFailed", {{"reason", opensslError(Tx("reflector.error"))}}));
        }
      } else {
        lock.unlock();
        sys::IoSize n = sys::Send(fd_.get(), data.data() + done, data.size() - done, kSendFlags);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (const int err = sys::LastError(); n < 0 && !sys::WouldBlock(err)) {
          return Fail(Tx("reflector.writeFailed", {{"reason", sys::ErrorText(err)}}));
        }
      }
    }
    if (auto s = waitFor(want); !s) return Fail(s.error());
  }
  return {};
}

Result<SslPtr> ControlConn::Handshake(SslPtr ssl) {
  // Partial writes are retried with the same buffer, so the moving-buffer
  // mode keeps the later non-blocking writes simple.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(ConnBio::method());
  if (bio == nullptr) return Fail(opensslError(UserText::Verbatim("BIO_new")));
  BIO_set_data(bio, this);
  SSL_set_bio(ssl.get(), bio, bio);
  for (;;) {
    if (down_.load()) return Fail(kErrShut);
    ERR_clear_error();
    sys::ClearLastError();
    int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto s = waitFor(err == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite); !s) return Fail(s.error());
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      const int sysErr = sys::LastError();
      return Fail(sysErr != 0 ? Error(sys::ErrorText(sysErr)) : kErrEof);
    }
    return Fail(opensslError(Tx("reflector.handshakeFailed")));
  }
  return ssl;
}

void ControlConn::InstallTls(SslPtr ssl) {
  std::lock_guard lock(sslMu_);
  ssl_ = std::move(ssl);
}

Result<std::uint8_t> BufferedReader::Peek() {
  if (start_ == end_) {
    auto n = conn_->ReadSome(buf_);
    if (!n) return Fail(n.error());
    start_ = 0;
    end_ = *n;
  }
  return buf_[start_];
}

void BufferedReader::Release() {
  conn_->Unread(ByteView(buf_.data() + start_, end_ - start_));
  start_ = end_ = 0;
}

Status BufferedReader::ReadFull(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (start_ == end_) {
      if (out.size() - got >= buf_.size()) {
        // Large payloads go straight to their own buffer.
        auto n = conn_->ReadSome(out.subspan(got));
        if (!n) return Fail(n.error());
        got += *n;
        continue;
      }
      auto n = conn_->ReadSome(buf_);
      if (!n) return Fail(n.error());
      start_ = 0;
      end_ = *n;
    }
    std::size_t take = std::min(end_ - start_, out.size() - got);
    std::memcpy(out.data() + got, buf_.data() + start_, take);
    start_ += take;
    got += take;
  }
  return {};
}

}  // namespace corvimesh::reflector
