// The encrypted audio channel of protocol 3 and above.
//
// It registers our UDP address with the reflector (the register datagram,
// repeated every registerRetry until the first datagram that decrypts),
// then keeps the path open with heartbeats and carries Opus packets both
// ways. Received packets go to the client's audio queue without blocking.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/signal.h"
#include "reflector/audio_channel.h"
#include "reflector/cipher.h"
#include "reflector/net.h"

namespace corvimesh::reflector {

struct UdpOptions {
  std::chrono::milliseconds registerRetry{2000};
  std::chrono::milliseconds heartbeatPeriod{9000};
};

class EncryptedUdpChannel final : public AudioChannel {
 public:
  // Resolves host:port, opens the socket and starts the receive and register
  // tasks. `key` is kKeyLen bytes, `seed` kIvRandLen bytes.
  [[nodiscard]] static Result<std::shared_ptr<EncryptedUdpChannel>> newUDPSession(std::string_view host, int port, ByteView key,
                                                                         ByteView seed, std::uint16_t id,
                                                                         AudioQueue& audio, NoteFn note,
                                                                         UdpOptions opts = {});
  ~EncryptedUdpChannel() override;

  void close() override;
  void sendAudio(ByteView packet) override;
  void sendFlush() override;

  // Fired once, at the first datagram that decrypts.
  const Signal& established() const { return established_; }
  // When that happened; nothing before.
  std::optional<std::chrono::steady_clock::time_point> establishedAt() const;

  // Our local UDP port, for tests and diagnostics.
  int LocalPort() const;

  EncryptedUdpChannel(AudioQueue& audio, NoteFn note, std::unique_ptr<UdpSocket> sock, SockAddr remote, ByteView key, ByteView seed,
             std::uint16_t id, UdpOptions opts);

 private:
  void registerLoop(std::stop_token stop);
  void heartbeatLoop(std::stop_token stop);
  void receive();
  void send(ByteView plaintext);
  void sendRaw(ByteView aad, ByteView iv, ByteView plaintext);

  AudioQueue& audio_;
  const NoteFn note_;
  const std::unique_ptr<UdpSocket> conn_;
  const Bytes key_;
  const Bytes seed_;
  const std::uint16_t id_;
  const UdpOptions opts_;
  std::atomic<std::uint32_t> txCntr_{1};
  Waker wake_;

  mutable std::mutex mu_;  // guards the fields below
  std::optional<SockAddr> remote_;
  bool isEstablish_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> establishedAt_;
  // A new source is followed only for a counter above every one accepted
  // so far, so a replayed datagram cannot redirect our audio.
  std::optional<std::uint32_t> maxRxCounter_;

  Signal established_;
  std::jthread receiveTask_, registerTask_, heartbeatTask_;
};

}  // namespace corvimesh::reflector
