// The clear audio channel of protocol 2.x: 6-byte header (type, client id,
// sequence number) then the body. The reflector learns our port from our
// first heartbeat and answers that one only, so heartbeats repeat every
// registerRetry until something comes back, then every heartbeatPeriod.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "reflector/audio_channel.h"
#include "reflector/audio_index.h"
#include "reflector/cipher.h"
#include "reflector/net.h"

namespace corvimesh::reflector {

struct PlainUdpOptions {
  std::chrono::milliseconds registerRetry{1000};
  std::chrono::milliseconds heartbeatPeriod{15000};
};

// A received datagram's header and body.
struct PlainDatagram {
  std::uint16_t type = 0;
  std::uint16_t clientID = 0;
  std::uint16_t seq = 0;
  ByteView body;
};
// Nothing for fewer than 6 bytes.
std::optional<PlainDatagram> parsePlainDatagram(ByteView datagram);
// The Opus packet of a kUdpAudio datagram; nothing for other types or a
// length field that runs past the data.
std::optional<Bytes> audioFromPlainDatagram(const PlainDatagram& d);

class PlainUdpChannel final : public AudioChannel {
 public:
  // Opens the socket towards `remote` (the address the control connection
  // reached) and starts the receive and heartbeat tasks (the first
  // heartbeat leaves at once).
  [[nodiscard]] static Result<std::shared_ptr<PlainUdpChannel>> Open(const SockAddr& remote, std::uint16_t clientID,
                                                                     AudioQueue& audio, NoteFn note,
                                                                     PlainUdpOptions opts = {});
  ~PlainUdpChannel() override;

  void close() override;
  void sendAudio(ByteView packet) override;
  void sendFlush() override;
  bool confirmed() const override;

  int LocalPort() const;

  // What the receive task does with each datagram that fits its buffer.
  // False once the channel is closed. Public so that a fuzz target can feed
  // a channel without a socket in between; only one task may call it.
  bool receiveDatagram(ByteView datagram, const SockAddr& from);

  PlainUdpChannel(AudioQueue& audio, NoteFn note, std::unique_ptr<UdpSocket> sock, SockAddr remote, std::uint16_t clientID,
                  PlainUdpOptions opts);

 private:
  void heartbeatLoop(std::stop_token stop);
  void receive();
  void sendRaw(std::uint16_t msgType, ByteView body);

  AudioQueue& audio_;
  const NoteFn note_;  // the plain channel writes no log lines; kept for symmetry with the encrypted one
  const std::unique_ptr<UdpSocket> conn_;
  const std::uint16_t clientID_;
  const PlainUdpOptions opts_;
  // The reflector's own address: clear datagrams from any other IP are not
  // ours to trust, so they neither deliver audio nor move `remote_`.
  const SockAddr reflector_;
  Waker wake_;
  SeqUnwrapper<16> rxSeq_;  // the receive task's
  AudioIndex rxIndex_;      // the receive task's

  mutable std::mutex mu_;  // guards the fields below
  std::optional<SockAddr> remote_;
  std::uint16_t txSeq_ = 0;
  bool closed_ = false;
  bool confirmed_ = false;

  std::jthread receiveTask_, heartbeatTask_;
};

}  // namespace corvimesh::reflector
