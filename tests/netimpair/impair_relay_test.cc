#include "netimpair/impair_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace corvimesh::netimpair {
namespace {

using namespace std::chrono_literals;

// A loopback UDP socket that closes itself.
struct Sock {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Sock() { ::close(fd); }
  std::uint16_t Bind() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
  }
  void SendTo(std::uint16_t port, std::uint8_t v) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd, &v, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Bytes received until `quiet` passes without one.
  std::vector<std::uint8_t> Drain(std::chrono::milliseconds quiet) {
    std::vector<std::uint8_t> got;
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 10000 && ::poll(&p, 1, static_cast<int>(quiet.count())) > 0; ++i) {
      std::uint8_t b = 0;
      if (::recv(fd, &b, 1, 0) == 1) got.push_back(b);
    }
    return got;
  }
};

// The server sends 200 numbered datagrams to the client through the relay
// (after the client's first datagram taught the relay where it is).
std::vector<std::uint8_t> Through(const Impairment& imp, RelayStats* stats) {
  Sock server, client;
  const std::uint16_t serverPort = server.Bind();
  ImpairRelay relay(serverPort, imp);
  EXPECT_TRUE(relay.ok());
  client.SendTo(relay.Port(), 0xFF);
  pollfd p{server.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  std::uint8_t b = 0;
  (void)::recvfrom(server.fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
  for (int i = 0; i < 200; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    (void)::sendto(server.fd, &v, 1, 0, reinterpret_cast<sockaddr*>(&from), len);
    std::this_thread::sleep_for(1ms);
  }
  auto got = client.Drain(300ms);
  *stats = relay.Stats();
  return got;
}

TEST(ImpairRelayTest, CleanPathForwardsEverythingInOrder) {
  RelayStats st;
  auto got = Through(Impairment{}, &st);
  ASSERT_EQ(got.size(), 200U);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(st.toServer, 1U);
}

TEST(ImpairRelayTest, ImpairedPathLosesDuplicatesAndReorders) {
  RelayStats st;
  Impairment imp{.delay = 5ms, .jitter = 30ms, .loss = 0.2, .duplicate = 0.1, .seed = 42};
  auto got = Through(imp, &st);
  EXPECT_GT(st.dropped, 20U);
  EXPECT_LT(st.dropped, 70U);
  EXPECT_GT(st.duplicated, 5U);
  EXPECT_EQ(got.size(), 200 - st.dropped + st.duplicated);
  int inversions = 0;
  for (std::size_t i = 1; i < got.size(); ++i) inversions += got[i] < got[i - 1] ? 1 : 0;
  EXPECT_GT(inversions, 10);
}

}  // namespace
}  // namespace corvimesh::netimpair
