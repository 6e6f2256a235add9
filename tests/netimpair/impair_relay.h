// A UDP relay on loopback that makes the path between a client and a server
// behave like a real network: delay, uniform jitter, loss, extra
// reordering and duplication, drawn from a seeded generator so a failing
// run can be repeated.
//
//   ImpairRelay relay(serverPort, {.delay = 20ms, .jitter = 60ms, .loss = 0.02, .seed = 7});
//   client connects to 127.0.0.1:relay.Port()
//
// The relay learns the client from its first datagram. Impairments apply to
// the direction(s) chosen; the other passes straight through. Bounded: at most
// `maxQueued` datagrams wait (more are dropped), and a relay lives only until
// it is destroyed. Threads: one task of its own; Stats may be read from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <random>
#include <thread>

namespace corvimesh::netimpair {

struct Impairment {
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds jitter{0};  // each datagram: delay + uniform 0..jitter
  double loss = 0;                      // probability a datagram is dropped
  double duplicate = 0;                 // probability it is sent twice
  double reorder = 0;                   // probability it is held back a further `reorderBy`
  std::chrono::milliseconds reorderBy{40};
  std::uint32_t seed = 1;
  bool toClient = true;   // impair server -> client
  bool toServer = false;  // impair client -> server
  std::size_t maxQueued = 4096;
  // Which datagrams of an impaired direction are impaired (all when empty):
  // the others pass straight through without drawing from the generator,
  // so the impaired ones meet the same draws however the rest interleaves.
  std::function<bool(std::span<const std::uint8_t>)> select{};
};

struct RelayStats {
  std::uint64_t toClient = 0;  // datagrams sent to the client (duplicates counted)
  std::uint64_t toServer = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
};

class ImpairRelay {
 public:
  // Relays to 127.0.0.1:serverPort. The relay's own port is Port(): a free
  // one, or `listenPort` (for a server whose clients send UDP to the number
  // of its TCP port); ok() is false when that one is taken.
  ImpairRelay(std::uint16_t serverPort, Impairment impairment, std::uint16_t listenPort = 0);
  ~ImpairRelay();
  ImpairRelay(const ImpairRelay&) = delete;
  ImpairRelay& operator=(const ImpairRelay&) = delete;

  bool ok() const { return clientSock_ >= 0 && serverSock_ >= 0; }
  std::uint16_t Port() const { return port_; }
  RelayStats Stats() const;

 private:
  struct Pending;
  void Run(std::stop_token stop);

  const Impairment imp_;
  int clientSock_ = -1;  // bound to 127.0.0.1:Port(), faces the client
  int serverSock_ = -1;  // connected to the server
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  RelayStats stats_;  // under mu_
  std::jthread task_;
};

}  // namespace corvimesh::netimpair
