/*
 * Relays UDP datagrams on loopback between a client and a server, and loses, doubles, delays or
 * reorders them on the way. A single task does all the work: it receives, lets enqueue decide each
 * datagram's fate and due time, and sends from a queue sorted by that time. Only the counters are
 * shared with other threads, under mu_.
 */
#include "netimpair/impair_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <queue>
#include <vector>

namespace corvimesh::netimpair {

using Clock = std::chrono::steady_clock;

struct ImpairRelay::Pending {
  Clock::time_point due;
  std::uint64_t order;  // keeps equal due times in arrival order
  bool toClient;
  std::vector<std::uint8_t> data;
  // Used with std::greater, which puts the earliest due time on top. At equal times the lower
  // order wins.
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

ImpairRelay::ImpairRelay(std::uint16_t serverPort, Impairment impairment, std::uint16_t listenPort)
    : imp_(impairment) {
  clientSock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  serverSock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // No task is started; the destructor closes whichever socket did open.
  if (clientSock_ < 0 || serverSock_ < 0) return;
  sockaddr_in local = Loopback(listenPort);
  sockaddr_in server = Loopback(serverPort);
  socklen_t len = sizeof local;
  // Connecting the server socket fixes where send goes and lets only the server's datagrams in.
  if (::bind(clientSock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(clientSock_, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      ::connect(serverSock_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(clientSock_);
    ::close(serverSock_);
    // Marks both as closed, so the destructor does not close them again.
    clientSock_ = serverSock_ = -1;
    return;
  }
  port_ = ntohs(local.sin_port);
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
}

ImpairRelay::~ImpairRelay() {
  task_.request_stop();
  // Not joinable if the constructor gave up early. The sockets are closed only after the task has
  // ended.
  if (task_.joinable()) task_.join();
  if (clientSock_ >= 0) ::close(clientSock_);
  if (serverSock_ >= 0) ::close(serverSock_);
}

RelayStats ImpairRelay::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void ImpairRelay::Run(std::stop_token stop) {
  // The same seed gives the same series of draws, but which datagram gets which draw depends on
  // the order of arrival.
  std::mt19937 rng(imp_.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  std::uint64_t order = 0;
  sockaddr_in client{};
  bool knowClient = false;
  std::vector<std::uint8_t> buf(65536);

  auto enqueue = [&](bool toClient, std::vector<std::uint8_t> data, Clock::time_point now) {
    const bool impaired = (toClient ? imp_.toClient : imp_.toServer) && (!imp_.select || imp_.select(data));
    int copies = 1;
    auto due = now;
    if (impaired) {
      // Draws lie in [0, 1), so a loss of 0 never drops and a loss of 1 always does.
      if (unit(rng) < imp_.loss) copies = 0;
      if (copies == 1 && unit(rng) < imp_.duplicate) copies = 2;
      // Jitter only adds: with a delay of 20 ms, a jitter of 10 ms and a draw of 0.5, the datagram
      // is due after 25 ms.
      due += imp_.delay + std::chrono::microseconds(static_cast<std::int64_t>(
                              unit(rng) * std::chrono::duration_cast<std::chrono::microseconds>(imp_.jitter).count()));
      if (unit(rng) < imp_.reorder) due += imp_.reorderBy;
    }
    std::lock_guard lock(mu_);
    if (copies == 0) ++stats_.dropped;
    if (copies == 2) ++stats_.duplicated;
    for (int i = 0; i < copies; ++i) {
      // Tested for each copy, so a nearly full queue can take the original and refuse its
      // duplicate. Such overflow is counted as dropped, like loss.
      if (queue.size() >= imp_.maxQueued) {
        ++stats_.dropped;
        continue;
      }
      // A duplicate trails its original a little, as a retransmitting hop would.
      queue.push(Pending{due + std::chrono::milliseconds(i * 5), order++, toClient, data});
    }
  };

  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.top().due <= now) {
      // A reference into the queue, so pop has to come last.
      const Pending& p = queue.top();
      if (p.toClient && knowClient) {
        (void)::sendto(clientSock_, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                       sizeof client);
      } else if (!p.toClient) {
        (void)::send(serverSock_, p.data.data(), p.data.size(), 0);
      }
      {
        std::lock_guard lock(mu_);
        ++(p.toClient ? stats_.toClient : stats_.toServer);
      }
      queue.pop();
    }
    // Wake for the next due datagram, and at least every 5 ms to notice stop.
    int timeoutMs = 5;
    if (!queue.empty()) {
      // Rounded up, since 0.3 ms cut to 0 would make the loop spin until the datagram is due.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue.top().due - Clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 5));
    }
    pollfd fds[2] = {{clientSock_, POLLIN, 0}, {serverSock_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) continue;
    const auto at = Clock::now();
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(clientSock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        // Answers go to whoever sent last, so a client that returns on another port is followed.
        client = from;
        knowClient = true;
        enqueue(false, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), at);
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(serverSock_, buf.data(), buf.size(), 0);
      // An empty datagram is passed on too. A failed recv, such as the refusal a connected UDP
      // socket can report when no server listens, is ignored.
      if (n >= 0) enqueue(true, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), at);
    }
  }
}

}  // namespace corvimesh::netimpair
