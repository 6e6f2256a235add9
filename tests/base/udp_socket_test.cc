// Datagrams over loopback through the socket layer both systems share.
#include "base/udp_socket.h"

#include <array>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/poll_waker.h"
#include "closed_port.h"

namespace corvimesh {
namespace {

using namespace std::chrono_literals;

TEST(UdpSocketTest, DialedPeerAndOpenSocketExchangeDatagrams) {
  auto server = UdpSocket::Open(AF_INET);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string((*server)->LocalPort()));
  ASSERT_TRUE(client.has_value()) << client.error().message();

  const std::array<std::uint8_t, 6> hello = {'R', 'P', 'T', 'L', 1, 2};
  ASSERT_TRUE((*client)->Send(hello).has_value());
  PollWaker never;
  std::array<std::uint8_t, 64> buf{};
  auto got = (*server)->ReceiveFrom(buf, never.Handle());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, hello.size());
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(PortOf(got->from.ss), (*client)->LocalPort());

  // A datagram longer than the buffer says so, and the next one is whole.
  ASSERT_TRUE((*client)->Send(std::array<std::uint8_t, 100>{}).has_value());
  ASSERT_TRUE((*client)->Send(hello).has_value());
  std::array<std::uint8_t, 10> small{};
  got = (*server)->ReceiveFrom(small, never.Handle());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->size, small.size());
  got = (*server)->ReceiveFrom(buf, never.Handle());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, hello.size());

  // The answer goes back to the sender's address.
  (*server)->SendTo(hello, got->from);
  auto answer = (*client)->Receive(buf, 5s);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, hello.size());

  auto nothing = (*client)->Receive(buf, 20ms);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

TEST(UdpSocketTest, RefusedDatagramsAreReportedOnceAndReceivingGoesOn) {
  corvimesh::testing::ClosedPort closed(SOCK_DGRAM, "127.0.0.1");
  ASSERT_TRUE(closed.Held());
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string(closed.Port()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const std::array<std::uint8_t, 4> ping = {'P', 'I', 'N', 'G'};
  std::array<std::uint8_t, 64> buf{};
  // The refusal comes back as an ICMP error a moment after a send (the
  // send itself may also report an earlier one).
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) {
    if (auto sent = (*client)->Send(ping); !sent) {
      EXPECT_TRUE(sent.error().Is(kErrPeerRefused)) << sent.error().message();
      continue;
    }
    auto got = (*client)->Receive(buf, 250ms);
    refused = !got.has_value();
    if (refused) {
      EXPECT_TRUE(got.error().Is(kErrPeerRefused)) << got.error().message();
    } else {
      EXPECT_FALSE(got->has_value());
    }
  }
  EXPECT_TRUE(refused);
  // Reading the error cleared it: the next wait is a plain time-out.
  auto next = (*client)->Receive(buf, 50ms);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_FALSE(next->has_value());
}

TEST(UdpSocketTest, FiredWakerEndsABlockedReceive) {
  auto sock = UdpSocket::Open(AF_INET);
  ASSERT_TRUE(sock.has_value());
  PollWaker wake;
  auto receive = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 16> buf{};
    return (*sock)->ReceiveFrom(buf, wake.Handle()).has_value();
  });
  EXPECT_EQ(receive.wait_for(50ms), std::future_status::timeout);
  wake.Fire();
  ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(receive.get());
  EXPECT_TRUE(wake.Fired());
}

TEST(UdpSocketTest, BadAddressIsNamedInTheError) {
  for (const char* addr : {"127.0.0.1", "[::1:5", "127.0.0.1:"}) {
    auto s = UdpSocket::Dial(addr);
    ASSERT_FALSE(s.has_value()) << addr;
    EXPECT_NE(s.error().message().find(std::string("adresa \"") + addr + "\" invalida"), std::string::npos)
        << s.error().message();
  }
}

}  // namespace
}  // namespace corvimesh
