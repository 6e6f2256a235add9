// The encrypted audio channel of protocol 3 and above.
//
// Once told to, it registers our UDP address with the reflector (the
// register datagram, repeated every registerRetry until the first datagram
// that decrypts: the reflector answers only the first one it takes, so a
// lost one needs another), then keeps the path open with
// heartbeats and carries Opus packets both ways. Received packets go to the
// client's audio queue without blocking; a replayed counter, or one too far
// below the newest accepted, is dropped.
#pragma once

#include <array>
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
#include "reflector/audio_index.h"
#include "reflector/cipher.h"
#include "reflector/net.h"
#include "reflector/replay_window.h"

namespace corvimesh::reflector {

struct UdpOptions {
  std::chrono::milliseconds registerRetry{1000};
  std::chrono::milliseconds heartbeatPeriod{9000};
};

class EncryptedUdpChannel final : public AudioChannel {
 public:
  // Opens the socket towards `remote` (the address the control connection
  // reached, never a second resolution of the name: the reflector takes UDP
  // only from that IP) and starts the receive task. `key` is kKeyLen bytes,
  // `seed` kIvRandLen bytes.
  [[nodiscard]] static Result<std::shared_ptr<EncryptedUdpChannel>> Open(const SockAddr& remote, ByteView key,
                                                                         ByteView seed, std::uint16_t id,
                                                                         AudioQueue& audio, NoteFn note,
                                                                         UdpOptions opts = {});
  ~EncryptedUdpChannel() override;

  void close() override;
  void sendAudio(ByteView packet) override;
  void sendFlush() override;
  // Starts the register task; idempotent. Only once the server holds our key
  // (it says so with StartUdpEncryption): svxreflector fails to open a
  // register it has no key for and, with that error left behind, drops the
  // control connection.
  void startRegistering();
  bool confirmed() const override { return establishedAt().has_value(); }

  // Fired once, at the first datagram that decrypts.
  const Signal& established() const { return established_; }
  // When that happened; nothing before.
  std::optional<std::chrono::steady_clock::time_point> establishedAt() const;

  // Our local UDP port, for tests and diagnostics.
  int LocalPort() const;

  // What the receive task does with each datagram that fits its buffer:
  // open it, take its counter once, hand on its audio. False once the
  // channel is closed. Public so that a fuzz target can feed a channel
  // without a socket in between; only one task may call it.
  bool receiveDatagram(ByteView datagram, const SockAddr& from);

  EncryptedUdpChannel(AudioQueue& audio, NoteFn note, std::unique_ptr<UdpSocket> sock, SockAddr remote, ByteView key, ByteView seed,
             std::uint16_t id, UdpOptions opts);

 private:
  void registerLoop(std::stop_token stop);
  void sendRegister();
  void heartbeatLoop(std::stop_token stop);
  void receive();
  void send(ByteView plaintext);
  // Needs sendMu_.
  void sendRawLocked(ByteView aad, ByteView iv, ByteView plaintext);

  AudioQueue& audio_;
  const NoteFn note_;
  const std::unique_ptr<UdpSocket> conn_;
  const Bytes key_;
  const Bytes seed_;
  const std::uint16_t id_;
  const UdpOptions opts_;
  Waker wake_;
  SeqUnwrapper<32> rxCounter_;  // the receive task's
  AudioIndex rxIndex_;          // the receive task's

  // Held from taking a counter until its datagram is out, so that counters
  // leave in increasing order: the reflector drops one below what it expects.
  std::mutex sendMu_;
  std::uint32_t txCntr_ = 1;  // under sendMu_

  mutable std::mutex mu_;  // guards the fields below
  std::optional<SockAddr> remote_;
  bool isEstablish_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> establishedAt_;
  // A counter is taken once; only the highest moves `remote_`, so a
  // replayed datagram neither plays nor redirects our audio.
  ReplayWindow rxWindow_;

  Signal established_;
  std::jthread receiveTask_, heartbeatTask_;
  std::jthread registerTask_;  // under mu_
};

}  // namespace corvimesh::reflector
