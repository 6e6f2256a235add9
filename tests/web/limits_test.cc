// The local server's limits, over raw sockets: what a script or a misbehaving
// local process may send, and what the page still gets meanwhile.
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/socket_sys.h"
#include "web/fixture.h"
#include "web/http_server.h"

namespace corvimesh::web::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client connection on loopback whose reads give up after `timeout`.
class RawClient {
 public:
  RawClient(int port, milliseconds timeout = milliseconds(2000)) : fd_(sys::OpenSocket(AF_INET, SOCK_STREAM)) {
#ifdef _WIN32
    const DWORD ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { sys::CloseSocket(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return sys::Send(fd_, bytes.data(), bytes.size(), sys::kNoSignal) == sys::IoSize(bytes.size());
  }

  // Everything until the server closes, the read times out, or a whole
  // answer with a Content-Length has arrived.
  std::string answer() {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      const sys::IoSize n = sys::Recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (complete(got)) break;
    }
    return got;
  }

  // True when the server closed or reset the connection (not a read time-out).
  bool closedByServer() {
    char c;
    const sys::IoSize n = sys::Recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n > 0) return false;
    const int err = sys::LastError();
#ifdef _WIN32
    return err != WSAETIMEDOUT && !sys::WouldBlock(err);
#else
    return !sys::WouldBlock(err);
#endif
  }

 private:
  static bool complete(const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto cl = got.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return false;
    return got.size() >= end + 4 + std::stoul(got.substr(cl + 16));
  }

  sys::Socket fd_;
  bool connected_ = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string Body(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string{} : answer.substr(end + 4);
}

class LimitsTest : public WebTest {
 protected:
  std::string request(const std::string& head) {
    RawClient c(port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(head));
    return c.answer();
  }
};

// curl -X POST sends neither Content-Length nor a body: every route answers
// it as it answers the same request with an explicitly empty body, at once.
TEST_F(LimitsTest, PostWithoutLengthIsAnEmptyBody) {
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("p1", "ANALOG", "svx.example")));
  for (const std::string target : {"/api/connect?id=x", "/api/connect?id=p1", "/api/disconnect", "/api/profile",
                                   "/api/settings", "/api/ptt?on=0", "/api/state"}) {
    SCOPED_TRACE(target);
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    const auto start = Clock::now();
    const std::string bare = request(head + "Connection: close\r\n\r\n");
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    const std::string empty = request(head + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(bare), StatusLine(empty));
    EXPECT_FALSE(Body(bare).empty());
    EXPECT_EQ(Body(bare), Body(empty));
  }
}

// Two requests without a body on one kept-alive connection: the second is
// not taken for the first one's body.
TEST_F(LimitsTest, BodylessRequestsKeepTheConnection) {
  RawClient c(port_);
  const std::string head = "POST /api/disconnect HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  ASSERT_TRUE(c.send(head + head));
  std::string both = c.answer();
  if (both.find("HTTP/1.1", 1) == std::string::npos) both += c.answer();
  EXPECT_EQ(both.find("HTTP/1.1 200"), 0u);
  EXPECT_NE(both.find("HTTP/1.1 200", 1), std::string::npos);
}

TEST_F(LimitsTest, OversizedBodyIsRefusedBeforeItIsSent) {
  RawClient c(port_);
  ASSERT_TRUE(c.send("POST /api/profile HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " +
                     std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n{"));
  const auto start = Clock::now();
  EXPECT_EQ(StatusLine(c.answer()), "HTTP/1.1 413 Payload Too Large");
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(LimitsTest, BodyAtTheBoundIsRead) {
  // A profile padded with blanks to exactly the bound: read whole, decoded.
  std::string body = R"({"name":"Mare","mode":"ANALOG","host":"svx.example","identity":"YO3ABC","secret":"k"})";
  body.resize(kMaxBodyBytes, ' ');
  const std::string a = request("POST /api/profile HTTP/1.1\r\nHost: " + host() +
                                "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body);
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(store_->Snapshot().Profiles.size(), 1u);
}

// A local process holds 100 connections open, sending a request a few bytes
// at a time: the page's requests still answer at once, each slow client is
// cut off at the deadline, and tear-down does not wait for them.
TEST_F(LimitsTest, SlowClientsHoldNothing) {
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_, milliseconds(100)));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("POST /api/profile HTTP/1.1\r\nHo"));
  }
  // Taking 100 connections at once means starting 100 tasks, which a
  // sanitizer build on a loaded machine makes take seconds: the page's
  // requests are timed once the burst is in.
  auto warmUp = client();
  warmUp->set_read_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(warmUp->Get("/api/state"));
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto r = client()->Get("/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "request " << i;
    for (auto& c : slow) c->send("x");
  }

  // Still trickling: cut off once the request deadline has passed.
  const auto cutoff = Clock::now() + kRequestDeadline + milliseconds(1500);
  bool closed = false;
  while (!closed && Clock::now() < cutoff) {
    slow.front()->send("x");
    closed = slow.front()->closedByServer();
  }
  EXPECT_TRUE(closed);

  const auto start = Clock::now();
  web_->Stop();
  http_.stop();
  listener_.join();
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

}  // namespace
}  // namespace corvimesh::web::testing
