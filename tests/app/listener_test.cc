#include "app/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/socket_sys.h"
#include "regex_match.h"

namespace corvimesh::app {
namespace {

using ::testing::HasSubstr;
using corvimesh::matchers::FullMatch;

TEST(ListenerTest, PortZeroReportsTheChosenPort) {
  auto l = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_THAT((*l)->Addr(), FullMatch("127\\.0\\.0\\.1:[1-9][0-9]*"));
  EXPECT_NE((*l)->Addr(), "127.0.0.1:0");

  // Two listeners side by side get different ports.
  auto other = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(other);
  EXPECT_NE((*l)->Addr(), (*other)->Addr());
}

TEST(ListenerTest, IPv6AddressInBrackets) {
  auto l = Listener::Open("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().message();
  EXPECT_THAT((*l)->Addr(), FullMatch("\\[::1\\]:[0-9]+"));
}

TEST(ListenerTest, TakenPortGivesTheSystemsReason) {
  auto first = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string addr = (*first)->Addr();
  auto second = Listener::Open(addr);
  ASSERT_FALSE(second);
#ifdef _WIN32
  // The system's own text, in the user's language.
  EXPECT_THAT(second.error().message(), ::testing::StartsWith("listen tcp " + addr + ": bind: "));
#else
  EXPECT_EQ(second.error().message(), "listen tcp " + addr + ": bind: Address already in use");
#endif
}

TEST(ListenerTest, BadAddresses) {
  for (const char* addr : {"127.0.0.1", "1:2:3", "[::1:0", "127.0.0.1:notaport", "127.0.0.1:99999"}) {
    auto l = Listener::Open(addr);
    EXPECT_FALSE(l) << addr;
    if (!l) {
      EXPECT_THAT(l.error().message(), HasSubstr(addr));
    }
  }
}

TEST(ListenerTest, ReleaseHandsOverTheSocket) {
  auto l = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(l);
  const sys::Socket fd = (*l)->Release();
  l->reset();
  // Still open: the listener did not close what it handed over.
  int type = 0;
  socklen_t len = sizeof type;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  sys::CloseSocket(fd);
}

}  // namespace
}  // namespace corvimesh::app
