#include "reflector/encrypted_udp_channel.h"

namespace corvimesh::reflector {

namespace {
// Datagrams above this are discarded whole, never truncated.
constexpr std::size_t kReceiveBuffer = 2048;
}  // namespace

Result<std::shared_ptr<EncryptedUdpChannel>> EncryptedUdpChannel::Open(const SockAddr& remote, ByteView key,
                                                                       ByteView seed, std::uint16_t id,
                                                                       AudioQueue& audio, NoteFn note,
                                                                       UdpOptions opts) {
  auto sock = UdpSocket::Open(remote.ss.ss_family);
  if (!sock) return Fail(sock.error());
  auto s = std::make_shared<EncryptedUdpChannel>(audio, std::move(note), std::move(*sock), remote, key, seed, id, opts);
  s->receiveTask_ = std::jthread([p = s.get()] { p->receive(); });
  return s;
}

EncryptedUdpChannel::EncryptedUdpChannel(AudioQueue& audio, NoteFn note, std::unique_ptr<UdpSocket> sock, SockAddr remote, ByteView key, ByteView seed,
                       std::uint16_t id, UdpOptions opts)
    : audio_(audio),
      note_(std::move(note)),
      conn_(std::move(sock)),
      key_(key.begin(), key.end()),
      seed_(seed.begin(), seed.end()),
      id_(id),
      opts_(opts),
      remote_(remote) {}

EncryptedUdpChannel::~EncryptedUdpChannel() { close(); }

void EncryptedUdpChannel::close() {
  std::jthread registering;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    registering = std::move(registerTask_);
  }
  wake_.Fire();
  registering.request_stop();
  // The receive task starts the heartbeat task, so it ends first.
  if (receiveTask_.joinable()) receiveTask_.join();
  if (registering.joinable()) registering.join();
  heartbeatTask_.request_stop();
  if (heartbeatTask_.joinable()) heartbeatTask_.join();
}

std::optional<std::chrono::steady_clock::time_point> EncryptedUdpChannel::establishedAt() const {
  std::lock_guard lock(mu_);
  return establishedAt_;
}

int EncryptedUdpChannel::LocalPort() const { return conn_->LocalPort(); }

void EncryptedUdpChannel::startRegistering() {
  std::lock_guard lock(mu_);
  if (closed_ || registerTask_.joinable()) return;
  registerTask_ = std::jthread([this](std::stop_token st) { registerLoop(st); });
}

void EncryptedUdpChannel::registerLoop(std::stop_token stop) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (isEstablish_ || closed_) return;
    }
    sendRegister();
    if (!sleepFor(stop, opts_.registerRetry)) return;
  }
}

void EncryptedUdpChannel::sendRegister() {
  {
    std::lock_guard lock(mu_);
    if (isEstablish_) return;
  }
  std::lock_guard send(sendMu_);
  sendRawLocked(buildInitialAAD(0, id_), buildIV(seed_, id_, 0), payloadU16(kUdpHeartbeat));
}

void EncryptedUdpChannel::heartbeatLoop(std::stop_token stop) {
  const Bytes hb = payloadU16(kUdpHeartbeat);
  while (sleepFor(stop, opts_.heartbeatPeriod)) send(hb);
}

void EncryptedUdpChannel::receive() {
  std::array<std::uint8_t, kReceiveBuffer> buf{};
  for (;;) {
    auto got = conn_->ReceiveFrom(buf, wake_.fd());
    if (!got) return;
    if (got->truncated) continue;
    if (!receiveDatagram(ByteView(buf.data(), got->size), got->from)) return;
  }
}

bool EncryptedUdpChannel::receiveDatagram(ByteView datagram, const SockAddr& from) {
  auto d = decryptDatagram(key_, seed_, datagram);
  if (!d) return true;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const ReplayWindow::Verdict v = rxWindow_.Take(d->counter);
    if (v == ReplayWindow::Verdict::kRefused) return true;
    if (v == ReplayWindow::Verdict::kNewest && from.len > 0 && (!remote_ || !from.SameIPAndPort(*remote_))) {
      remote_ = from;
    }
    if (!isEstablish_) {
      isEstablish_ = true;
      first = true;
    }
  }
  if (first) {
    // Logged before establishedAt is set: whoever reports the connection
    // on it comes after this line.
    if (note_) note_(Render(Tx("reflector.udpConfirmed")));
    {
      std::lock_guard lock(mu_);
      establishedAt_ = std::chrono::steady_clock::now();
    }
    established_.Fire();
    heartbeatTask_ = std::jthread([this](std::stop_token st) { heartbeatLoop(st); });
  }
  const std::uint64_t seq = rxCounter_.Unwrap(d->counter);
  if (auto pkt = audioFromPlaintext(d->plaintext)) {
    audio_.TryPush({rxIndex_.Of(seq), std::move(*pkt)});
  } else {
    rxIndex_.Skip(seq);
  }
  return true;
}

void EncryptedUdpChannel::send(ByteView plaintext) {
  std::lock_guard send(sendMu_);
  const std::uint32_t counter = txCntr_++;
  sendRawLocked(buildAAD(counter), buildIV(seed_, id_, counter), plaintext);
}

void EncryptedUdpChannel::sendRawLocked(ByteView aad, ByteView iv, ByteView plaintext) {
  SockAddr to;
  {
    std::lock_guard lock(mu_);
    if (!remote_ || closed_) return;
    to = *remote_;
  }
  auto datagram = encryptDatagram(key_, iv, aad, plaintext);
  if (!datagram) return;
  conn_->SendTo(*datagram, to);
}

void EncryptedUdpChannel::sendAudio(ByteView packet) {
  {
    std::lock_guard lock(mu_);
    if (!isEstablish_) return;
  }
  Bytes pt;
  AppendU16(pt, kUdpAudio);
  if (!appendAudioBody(pt, packet)) return;
  send(pt);
}

void EncryptedUdpChannel::sendFlush() {
  {
    std::lock_guard lock(mu_);
    if (!isEstablish_) return;
  }
  send(payloadU16(kUdpFlushSamples));
}

}  // namespace corvimesh::reflector
