#include "reflector/plain_udp_channel.h"

#include <array>

namespace corvimesh::reflector {

namespace {
constexpr std::size_t kReceiveBuffer = 2048;
constexpr std::size_t kHeaderLen = 6;
}  // namespace

std::optional<PlainDatagram> parsePlainDatagram(ByteView datagram) {
  if (datagram.size() < kHeaderLen) return std::nullopt;
  return PlainDatagram{GetU16(datagram), GetU16(datagram.subspan(2)), GetU16(datagram.subspan(4)),
                       datagram.subspan(kHeaderLen)};
}

std::optional<Bytes> audioFromPlainDatagram(const PlainDatagram& d) {
  if (d.type != kUdpAudio) return std::nullopt;
  return parseAudioBody(d.body);
}

Result<std::shared_ptr<PlainUdpChannel>> PlainUdpChannel::Open(const SockAddr& remote, std::uint16_t clientID,
                                                               AudioQueue& audio, NoteFn note, PlainUdpOptions opts) {
  auto sock = UdpSocket::Open(remote.ss.ss_family);
  if (!sock) return Fail(sock.error());
  auto s = std::make_shared<PlainUdpChannel>(audio, std::move(note), std::move(*sock), remote, clientID, opts);
  s->receiveTask_ = std::jthread([p = s.get()] { p->receive(); });
  s->heartbeatTask_ = std::jthread([p = s.get()](std::stop_token st) { p->heartbeatLoop(st); });
  return s;
}

PlainUdpChannel::PlainUdpChannel(AudioQueue& audio, NoteFn note, std::unique_ptr<UdpSocket> sock, SockAddr remote,
                                 std::uint16_t clientID, PlainUdpOptions opts)
    : audio_(audio),
      note_(std::move(note)),
      conn_(std::move(sock)),
      clientID_(clientID),
      opts_(opts),
      reflector_(remote),
      remote_(remote) {}

PlainUdpChannel::~PlainUdpChannel() { close(); }

void PlainUdpChannel::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  heartbeatTask_.request_stop();
  wake_.Fire();
  if (heartbeatTask_.joinable()) heartbeatTask_.join();
  if (receiveTask_.joinable()) receiveTask_.join();
}

int PlainUdpChannel::LocalPort() const { return conn_->LocalPort(); }

void PlainUdpChannel::heartbeatLoop(std::stop_token stop) {
  do {
    sendRaw(kUdpHeartbeat, {});
  } while (sleepFor(stop, confirmed() ? opts_.heartbeatPeriod : opts_.registerRetry));
}

bool PlainUdpChannel::confirmed() const {
  std::lock_guard lock(mu_);
  return confirmed_;
}

void PlainUdpChannel::receive() {
  std::array<std::uint8_t, kReceiveBuffer> buf{};
  for (;;) {
    auto got = conn_->ReceiveFrom(buf, wake_.fd());
    if (!got) return;
    if (got->truncated) continue;
    if (!receiveDatagram(ByteView(buf.data(), got->size), got->from)) return;
  }
}

bool PlainUdpChannel::receiveDatagram(ByteView datagram, const SockAddr& from) {
  auto d = parsePlainDatagram(datagram);
  if (!d || d->clientID != clientID_) return true;
  if (!from.SameIP(reflector_)) return true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!remote_ || !from.SameIPAndPort(*remote_)) remote_ = from;
    confirmed_ = true;
  }
  const std::uint64_t seq = rxSeq_.Unwrap(d->seq);
  if (auto pkt = audioFromPlainDatagram(*d)) {
    audio_.TryPush({rxIndex_.Of(seq), std::move(*pkt)});
  } else {
    rxIndex_.Skip(seq);
  }
  return true;
}

void PlainUdpChannel::sendRaw(std::uint16_t msgType, ByteView body) {
  std::uint16_t seq = 0;
  SockAddr to;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !remote_) return;
    seq = txSeq_++;
    to = *remote_;
  }
  Bytes out;
  out.reserve(kHeaderLen + body.size());
  AppendU16(out, msgType);
  AppendU16(out, clientID_);
  AppendU16(out, seq);
  out.insert(out.end(), body.begin(), body.end());
  conn_->SendTo(out, to);
}

void PlainUdpChannel::sendAudio(ByteView packet) {
  Bytes body;
  if (!appendAudioBody(body, packet)) return;
  sendRaw(kUdpAudio, body);
}

void PlainUdpChannel::sendFlush() { sendRaw(kUdpFlushSamples, {}); }

}  // namespace corvimesh::reflector
