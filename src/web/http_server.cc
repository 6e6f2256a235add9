#include "web/http_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/socket_sys.h"
#include "base/socket_wait.h"
#include "base/text.h"

namespace corvimesh::web {
namespace {

using Clock = std::chrono::steady_clock;

// How long a refused client's remaining bytes are read and dropped.
constexpr std::chrono::milliseconds kRefuseLinger{200};

// A task per connection, so that a slow client holds only its own. Beyond
// the cap, connections wait in order for a task to finish.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  ~ConnectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reap();
    if (workers_.size() >= kMaxConnectionTasks) {
      pending_.push_back(std::move(fn));
      return;
    }
    auto& w = workers_.emplace_back();
    w.task = std::jthread([this, &w, fn = std::move(fn)]() mutable { run(w, std::move(fn)); });
  }

  // Runs what is queued and joins every task.
  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    // Workers still running take the queued connections before they end.
    all.clear();
  }

 private:
  struct Worker {
    std::jthread task;
    std::atomic<bool> done{false};
  };

  void run(Worker& w, std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard lock(mu_);
      if (pending_.empty()) break;
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
    w.done = true;
  }

  // Joins finished tasks; needs mu_.
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      it = it->done ? workers_.erase(it) : std::next(it);
    }
  }

  std::mutex mu_;
  std::list<Worker> workers_;
  std::deque<std::function<void()>> pending_;
};

// What happened to a wait on the client.
enum class Wait { kReady, kTimeout, kStopped, kError };

using sys::Socket;

#ifdef _WIN32
// Winsock has no per-call flag: the accepted socket is made non-blocking
// instead.
constexpr int kDontWait = 0;
#else
constexpr int kDontWait = MSG_DONTWAIT;
#endif

Wait WaitFor(Socket fd, short events, Socket stopFd, Clock::time_point deadline) {
  short revents = 0;
  switch (WaitSocket(fd, events, stopFd, deadline, &revents)) {
    case SocketWait::kReady:
      return (revents & events) != 0 ? Wait::kReady : Wait::kError;
    case SocketWait::kWoken:
      return Wait::kStopped;
    case SocketWait::kTimeout:
      return Wait::kTimeout;
    case SocketWait::kPollFailed:
      break;
  }
  return Wait::kError;
}

// Its own function so that the sanitizer can be told about the library's
// static strings it sends (tests/web/tsan_suppressions.cc).
[[gnu::noinline]] sys::IoSize SendToClient(Socket fd, const char* data, std::size_t size) {
  return sys::Send(fd, data, size, sys::kNoSignal | kDontWait);
}

// A header field's blanks: the line's own CR goes at the end only.
std::string_view TrimField(std::string_view s) { return TrimRight(TrimLeft(s, " \t"), " \t\r"); }

// What the front needs to know of a head: how long the body is.
struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;  // Content-Length, when given
  bool bad = false;                     // a Content-Length that is not one number
};

Framing ReadFraming(std::string_view head) {
  Framing f;
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t end = head.find('\n', pos + 1);
    const std::string_view line = head.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = AsciiLower(TrimField(line.substr(0, colon)));
    const std::string_view value = TrimField(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      f.chunked = true;
    } else if (name == "content-length") {
      const auto n = ParseDecimal<std::uint64_t>(value);
      if (!n || (f.length && *f.length != *n)) f.bad = true;
      f.length = n.value_or(0);
    }
  }
  return f;
}

// The connection as the library sees it: the bytes already read come first,
// every read waits no later than the request's deadline, every wait ends
// when the server stops.
class FrontStream : public httplib::Stream {
 public:
  FrontStream(Socket fd, Socket stopFd) : fd_(fd), stopFd_(stopFd) {}

  // Reads until a whole head is buffered; kGone when the client closed, sent
  // nothing by `firstByte`, or missed the deadline.
  enum class Head { kReady, kGone, kTooLarge };
  Head readHead(Clock::time_point firstByte, Clock::time_point deadline) {
    deadline_ = deadline;
    allowed_ = 0;
    buf_.erase(0, pos_);
    pos_ = 0;
    for (;;) {
      if (const auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        headSize_ = end + 4;
        return headSize_ > kMaxHeadBytes ? Head::kTooLarge : Head::kReady;
      }
      if (buf_.size() > kMaxHeadBytes) return Head::kTooLarge;
      if (!fill(buf_.empty() ? std::min(firstByte, deadline) : deadline)) return Head::kGone;
    }
  }

  std::string_view head() const { return std::string_view(buf_).substr(0, headSize_); }

  // Adds a line to the buffered head, before its empty line.
  void addHeader(std::string_view line) {
    buf_.insert(headSize_ - 2, std::string(line) + "\r\n");
    headSize_ += line.size() + 2;
  }

  // The library may read this many bytes of the request: its head and a
  // body up to the bound (a chunked body has no length to check first).
  void allowBody(std::uint64_t bytes) { allowed_ = headSize_ + bytes; }

  bool is_readable() const override { return pos_ < buf_.size(); }
  bool is_writable() const override {
    return WaitFor(fd_, POLLOUT, stopFd_, Clock::now() + kWriteStall) == Wait::kReady;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (allowed_ == 0) return -1;
    size = std::min<std::uint64_t>(size, allowed_);
    if (pos_ == buf_.size() && !fill(deadline_)) return -1;
    const std::size_t n = std::min(size, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, ptr);
    // The library reads the head a byte at a time: move the rest down only
    // once it has all been taken.
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    allowed_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (WaitFor(fd_, POLLOUT, stopFd_, Clock::now() + kWriteStall) != Wait::kReady) return -1;
      const sys::IoSize n = SendToClient(fd_, ptr + sent, size - sent);
      if (n < 0) {
        if (sys::WouldBlock(sys::LastError())) continue;
        return -1;
      }
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool fill(Clock::time_point deadline) {
    char chunk[4096];
    for (;;) {
      if (WaitFor(fd_, POLLIN, stopFd_, deadline) != Wait::kReady) return false;
      const sys::IoSize n = sys::Recv(fd_, chunk, sizeof chunk, kDontWait);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && sys::WouldBlock(sys::LastError())) continue;
      return false;
    }
  }

  template <class Getter>
  void address(Getter get, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (get(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    }
    ip = text;
  }

  const Socket fd_;
  const Socket stopFd_;
  std::string buf_;
  std::size_t pos_ = 0;  // what the library has read of buf_
  std::size_t headSize_ = 0;
  std::uint64_t allowed_ = 0;
  Clock::time_point deadline_;
};

// An answer the front gives itself; the connection ends after it. What the
// client still sends is read and dropped for a moment, so that closing with
// unread data (a reset) cannot destroy the answer before the client has it.
void Refuse(FrontStream& s, std::string_view status, Socket stopFd) {
  const std::string text =
      "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (s.write(text.data(), text.size()) < 0) return;
  sys::Shutdown(s.socket(), sys::kShutWrite);
  const auto until = Clock::now() + kRefuseLinger;
  char sink[4096];
  for (int i = 0; i < 64 && WaitFor(s.socket(), POLLIN, stopFd, until) == Wait::kReady; ++i) {
    if (sys::Recv(s.socket(), sink, sizeof sink, kDontWait) <= 0) break;
  }
}

}  // namespace

HttpServer::HttpServer() {
  new_task_queue = [] { return new ConnectionTasks; };
  set_payload_max_length(kMaxBodyBytes);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind_to_any_port(const std::string& host, int socket_flags) {
  const int port = httplib::Server::bind_to_any_port(host, socket_flags);
  if (port > 0) ::listen(svr_sock_, SOMAXCONN);
  return port;
}

void HttpServer::stop() {
  stop_.Fire();
  httplib::Server::stop();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  // Answers and events go out in several small writes; without this, a
  // kept-alive client waits for its delayed acknowledgement on each one.
  sys::SetIntOption(sock, IPPROTO_TCP, TCP_NODELAY, 1);
#ifdef _WIN32
  sys::SetNonBlocking(sock);
#endif
  FrontStream stream(sock, stop_.Handle());
  bool ok = true;
  for (std::size_t served = 0; ok && svr_sock_ != INVALID_SOCKET && !stop_.Fired(); ++served) {
    // The first request is due at once; a later one may idle a while first.
    const auto now = Clock::now();
    const auto firstByte = now + (served == 0 ? kRequestDeadline : kKeepAliveWait);
    const auto head = stream.readHead(firstByte, firstByte + (served == 0 ? std::chrono::milliseconds(0) : kRequestDeadline));
    if (head == FrontStream::Head::kGone) break;
    if (head == FrontStream::Head::kTooLarge) {
      Refuse(stream, "431 Request Header Fields Too Large", stop_.Handle());
      break;
    }
    const Framing f = ReadFraming(stream.head());
    if (f.bad) {
      Refuse(stream, "400 Bad Request", stop_.Handle());
      break;
    }
    if (f.length && *f.length > kMaxBodyBytes) {
      Refuse(stream, "413 Payload Too Large", stop_.Handle());
      break;
    }
    if (!f.chunked && !f.length) stream.addHeader("Content-Length: 0");
    // A chunked body's size shows only while it is read: it is cut off past
    // the bound and room for its framing.
    stream.allowBody(f.chunked ? 2 * kMaxBodyBytes : f.length.value_or(0));

    const bool last = served + 1 >= keep_alive_max_count_;
    bool closed = false;
    ok = process_request(stream, last, closed, nullptr) && !closed && !last;
  }
  sys::Shutdown(sock, sys::kShutBoth);
  sys::CloseSocket(sock);
  return ok;
}

}  // namespace corvimesh::web
