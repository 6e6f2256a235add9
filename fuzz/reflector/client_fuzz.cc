// A live client logging in to a "server" that sends the fuzz input as its
// control stream over loopback and then ends the connection. Whatever comes,
// the client must end the attempt with one failure, and Close must return.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "reflector/client.h"

using namespace corvimesh;
using namespace corvimesh::reflector;
using namespace std::chrono_literals;

namespace {

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener listener;
  // One key for every input: an RSA key made per input would slow the run.
  static const auto keys = Credentials::InMemory();
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;
  std::string lastFailure;
  Options opts;
  opts.dial = 2s;
  opts.udpSetup = 20ms;
  opts.udp.registerRetry = 10ms;
  auto c = Client::New(
      Config{.Host = "127.0.0.1", .Port = listener.port, .Callsign = "YO1ABC", .AuthKey = "k", .StartTG = 9,
             .LocalHost = "", .Keys = keys},
      [&](const Event& e) {
        if (e.Kind == kEventFailed) {
          std::lock_guard l(mu);
          lastFailure = e.Text;
          failed = true;
          cv.notify_all();
        }
      },
      opts);
  c->Start();
  // Wait for the connection; a dial that fails (a loaded machine) is also
  // a reported failure, and then there is nothing to feed.
  int peer = -1;
  for (int i = 0; i < 200 && peer < 0; ++i) {
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard l(mu);
    if (peer < 0 && failed) break;
  }
  if (peer < 0) {
    std::lock_guard l(mu);
    if (!failed) {
      std::fprintf(stderr, "no connection and no failure reported\n");
      std::abort();
    }
    c->Close();
    return 0;
  }
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(peer, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 20s, [&] { return failed; })) {
      std::fprintf(stderr, "no failure reported\n");
      std::abort();
    }
  }
  c->Close();
  ::close(peer);
  return 0;
}
