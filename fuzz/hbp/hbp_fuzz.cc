// Every input is a datagram from the master. It is classified and parsed
// directly (checking that a parsed record encodes back to the same bytes),
// then sent over loopback to a live client, which must survive anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "hbp/client.h"
#include "hbp/messages.h"
#include "hbp/voice.h"

namespace hbp = corvimesh::hbp;
using corvimesh::ByteView;
using corvimesh::Bytes;

namespace {

void CheckRoundTrip(ByteView d, const hbp::Voice& v) {
  // A master may send 53 bytes or more; the first 53 are the record, and
  // what we send carries zero BER and RSSI.
  Bytes want(d.begin(), d.begin() + 53);
  want.resize(hbp::kDmrdSize, 0);
  if (v.Encode() != want) __builtin_trap();
  (void)v.AmbeFrames();
}

// A master socket on loopback and a client logged in to it (as far as the
// inputs take the login); a new client replaces one that has ended.
class Harness {
 public:
  Harness() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  void Feed(ByteView d) {
    if (!client_ || client_->Done().Fired()) Restart();
    Drain();
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    while (client_->Voice().TryPop()) {
    }
  }

 private:
  void Restart() {
    client_.reset();
    hbp::ClientOptions o;
    o.pollInterval = std::chrono::milliseconds(5);
    o.log = [](std::string_view) {};
    auto c = hbp::Client::Dial(address_, 1234567, "pw", {}, o);
    if (!c) std::abort();
    client_ = std::move(*c);
    const std::string local = client_->LocalAddress();
    peer_ = {};
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
  }

  void Drain() {
    std::uint8_t buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

  int fd_ = -1;
  std::string address_;
  sockaddr_in peer_{};
  std::unique_ptr<hbp::Client> client_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView d(data, size);
  if (auto p = hbp::Classify(d); p && p->kind == hbp::kKindVoice) {
    auto v = hbp::ParseVoice(p->payload);
    if (!v) __builtin_trap();  // Classify accepted it as voice
    CheckRoundTrip(d, *v);
  }
  if (auto v = hbp::ParseVoice(d)) CheckRoundTrip(d, *v);

  // Lives for the run, as server_fuzz.cc's program does: destroyed at exit,
  // it would wait for a client task that OpenSSL's exit handler left stuck.
  static Harness& harness = *new Harness;
  harness.Feed(d);
  return 0;
}
