#include "reflector/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "reflector/tls.h"
#include "reflector/wire.h"

namespace corvimesh::reflector {

namespace {

const Error kErrNoConn{Tx("base.connectionClosed")};
const Error kErrClosedByServer{Tx("reflector.closedByServer")};
// Returned when Close came first; never reported.
const Error kErrClientClosed{Tx("reflector.clientClosed")};
// The reflector issued our certificate and waits for us to come back with it.
const Error kErrCertIssued{Tx("reflector.certIssued")};

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return {};
  return b;
}

Config withUpperCallsign(Config c) {
  c.Callsign = AsciiUpper(c.Callsign);
  return c;
}

// How often the watch task looks at the clock and the audio channel: well
// inside every limit it checks.
constexpr std::chrono::milliseconds kWatchTick{50};

// What svxreflector answers a wrong key, an unknown callsign and a callsign
// logged in already.
constexpr std::string_view kAccessDenied = "Access denied";

Error serverError(const std::string& text) {
  const UserText msg = Tx("reflector.serverSays", {{"message", text}});
  return text == kAccessDenied ? Error(msg, kErrAccessDenied) : Error(msg, kErrServerMessage);
}

// The codecs a server offers, for the error that names them.
UserText joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? Tx("reflector.noCodecs") : UserText::Verbatim(out);
}

// Messages in the log by their protocol names, as they go.
UserText protoVer(unsigned major, unsigned minor) { return UserText::Verbatim(fmt::format("ProtoVer {}.{}", major, minor)); }
UserText selectTg(std::uint32_t tg) { return UserText::Verbatim(fmt::format("SelectTG {}", tg)); }

bool offersOpus(const std::vector<std::string>& codecs) {
  return std::any_of(codecs.begin(), codecs.end(), [](const std::string& c) { return EqualsIgnoreAsciiCase(c, "OPUS"); });
}

}  // namespace

Retry retryFor(const Error& e) {
  // Its text says what to change.
  if (e.Is(kErrNoAuthKey)) return Retry::Never();
  // A changed CA bundle stays refused until the user accepts it.
  if (e.Is(kErrCaChanged) || e.Is(kErrCertificateRefused)) return Retry::Never(UserFix::kCertificate);
  if (e.Is(kErrAccessDenied)) return Retry::Never(UserFix::kSecret);
  if (e.Is(kErrNoCommonCodec)) return Retry::Never(UserFix::kServer);
  if (e.Is(kErrServerMessage)) return Retry::AfterServerError();
  return Retry::Backoff();
}

// What one attempt knows; the run task's alone.
struct Client::Attempt {
  std::shared_ptr<ControlConn> conn;
  std::unique_ptr<BufferedReader> in;
  SockAddr peer;  // where the control connection went; UDP goes there too
  std::uint16_t negotiatedMajor = kProtoMajor;
  std::string caPEM;
  CaSeen ca;
  bool tls = false;
  std::shared_ptr<EncryptedUdpChannel> encrypted;  // registers at StartUdpEncryption
};

std::unique_ptr<Client> Client::New(Config cfg, OnEvent events, Options opts) {
  return std::make_unique<Client>(std::move(cfg), std::move(events), opts);
}

Client::Client(Config cfg, OnEvent events, Options opts)
    : cfg_(withUpperCallsign(std::move(cfg))),
      events_(std::move(events)),
      opts_(std::move(opts)),
      keys_(cfg_.Keys ? cfg_.Keys : Credentials::InMemory()) {}

Client::~Client() { Close(); }

void Client::Start() {
  runTask_ = std::jthread([this] { run(); });
}

void Client::SendAudio(ByteView packet) {
  std::shared_ptr<AudioChannel> u;
  {
    std::lock_guard lock(mu_);
    u = udp_;
  }
  if (u) u->sendAudio(packet);
}

void Client::Flush() {
  std::shared_ptr<AudioChannel> u;
  {
    std::lock_guard lock(mu_);
    u = udp_;
  }
  if (u) u->sendFlush();
}

void Client::SelectTalkgroup(std::uint32_t tg) { (void)writeFrame(encodeSelectTG(tg)); }

bool Client::LoggedIn() const {
  std::lock_guard lock(mu_);
  return up_ && !closed_;
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  closeWake_.Fire();
  dropAttempt();
  if (runTask_.joinable() && runTask_.get_id() != std::this_thread::get_id()) runTask_.join();
}

void Client::dropAttempt() {
  std::shared_ptr<ControlConn> c;
  std::shared_ptr<AudioChannel> u;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
    u = std::move(udp_);
  }
  if (u) u->close();
  if (c) c->Shutdown();
}

void Client::report(const Event& e) {
  if (!events_) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  events_(e);
}

void Client::emit(EventKind kind, const UserText& text) { report(Event::Saying(kind, text)); }

void Client::step(const UserText& text, std::chrono::milliseconds limit) {
  emit(kEventConnecting, StepWithLimit(text, limit));
}

void Client::note(const UserText& text) { report(Event::Saying(kEventLog, text)); }

void Client::noteReceived(const UserText& what) { note(Tx("reflector.received", {{"message", what}})); }

Status Client::writeFrame(ByteView payload) {
  std::lock_guard w(writeMu_);
  std::shared_ptr<ControlConn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (!c) return Fail(kErrNoConn);
  return c->Write(frame(payload));
}

Status Client::send(ByteView payload, const UserText& label) {
  if (auto s = writeFrame(payload); !s) return s;
  if (!label.empty()) note(Tx("reflector.sent", {{"message", label}}));
  return {};
}

void Client::run() {
  std::string host = cfg_.Host;
  std::string fallback = cfg_.LocalHost;
  bool certRetried = false;
  for (;;) {
    const Error err = attempt(host);
    {
      std::lock_guard lock(mu_);
      up_ = false;  // the attempt's tasks have ended: nothing is carried any more
      if (closed_) return;
    }
    if (err.Is(kErrNoAudioPath) && !fallback.empty()) {
      dropAttempt();
      note(Tx("reflector.audioFallback", {{"host", fallback}}));
      host = std::exchange(fallback, std::string());
      continue;
    }
    if (err.Is(kErrCertIssued) && !certRetried) {
      certRetried = true;
      dropAttempt();
      note(Tx("reflector.reconnectWithCert"));
      continue;
    }
    // The attempt's connection and channel stay until Close.
    report(Event::Saying(kEventFailed, err.text(), retryFor(err)));
    return;
  }
}

void Client::advance(Phase p) {
  std::lock_guard lock(mu_);
  phase_ = std::max(phase_, p);
}

Client::Phase Client::phase() {
  std::lock_guard lock(mu_);
  return phase_;
}

void Client::abort(Error why) {
  std::shared_ptr<ControlConn> c;
  {
    std::lock_guard lock(mu_);
    if (abort_) return;
    abort_ = std::move(why);
    up_ = false;
    c = conn_;
  }
  // The read (or handshake) in progress fails on it and the loop ends.
  if (c) c->Shutdown();
}

std::optional<Error> Client::aborted() {
  std::lock_guard lock(mu_);
  return abort_;
}

void Client::heard() {
  std::lock_guard lock(mu_);
  lastHeard_ = std::chrono::steady_clock::now();
}

void Client::watch(std::stop_token stop) {
  while (sleepFor(stop, kWatchTick)) {
    std::shared_ptr<AudioChannel> pending;
    std::optional<Error> why;
    {
      std::lock_guard lock(mu_);
      const auto limit = phase_ >= Phase::kExpectAudio ? opts_.rxTimeout : opts_.stepTimeout;
      if (std::chrono::steady_clock::now() - lastHeard_ > limit) {
        why = Error(Tx("reflector.serverSilent", {{"seconds", std::chrono::ceil<std::chrono::seconds>(limit).count()}}));
      } else if (phase_ == Phase::kExpectAudio) {
        pending = udp_;
      }
    }
    if (why) return abort(std::move(*why));
    if (!pending) continue;
    bool ready = pending->confirmed();
    bool late = false;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::kExpectAudio || udp_ != pending) continue;
      if (ready) {
        phase_ = Phase::kLoggedIn;
      } else if (std::chrono::steady_clock::now() >= audioDeadline_) {
        late = true;
      }
    }
    if (late) return abort(kErrNoAudioPath);
    if (ready) loggedIn();
  }
}

void Client::heartbeat(std::stop_token stop) {
  const Bytes hb = encodeHeartbeat();
  while (sleepFor(stop, opts_.heartbeat)) {
    if (!send(hb, {})) {
      std::shared_ptr<ControlConn> c;
      {
        std::lock_guard lock(mu_);
        c = conn_;
      }
      // The session's read fails on it and ends the attempt.
      if (c) c->Shutdown();
      return;
    }
  }
}

Error Client::attempt(const std::string& host) {
  if (IsBlank(cfg_.AuthKey)) return kErrNoAuthKey;
  const std::string address = JoinHostPort(host, cfg_.Port);
  step(Tx("session.connectingTo", {{"host", address}}), opts_.dial);

  auto addrs = opts_.resolve ? opts_.resolve(host, cfg_.Port) : resolveAll(host, cfg_.Port);
  if (!addrs) return addrs.error();
  auto fd = dialAddrs(*addrs, address, opts_.dial, closeWake_);
  if (!fd) return fd.error();
  Attempt a;
  auto peer = peerOf(*fd);
  if (!peer) return peer.error();
  a.peer = *peer;
  a.conn = std::make_shared<ControlConn>(std::move(*fd));
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      a.conn->Shutdown();
      return kErrClientClosed;
    }
    conn_ = a.conn;
    abort_.reset();
    phase_ = Phase::kExpectHello;
  }
  note(Tx("reflector.tcpOpen", {{"address", address}}));
  a.in = std::make_unique<BufferedReader>(a.conn);
  heard();

  // Declared after `a` so that they stop (and are joined) before `a` goes away.
  std::jthread hb([this](std::stop_token st) { heartbeat(st); });
  std::jthread watcher([this](std::stop_token st) { watch(st); });

  if (auto s = send(encodeProtoVer(), protoVer(kProtoMajor, kProtoMinor)); !s) return s.error();
  step(Tx("reflector.awaitingAnswer"), opts_.stepTimeout);
  return loop(a);
}

Error Client::loop(Attempt& a) {
  for (;;) {
    auto payload = readFrame([&](std::span<std::uint8_t> b) { return a.in->ReadFull(b); });
    if (!payload) {
      if (auto why = aborted()) return *why;
      if (payload.error().Is(kErrFrameTooLarge)) return payload.error();
      if (phase() >= Phase::kExpectServerInfo) return kErrClosedByServer;
      return payload.error();
    }
    heard();
    if (payload->size() < 2) continue;
    auto m = parseIncoming(*payload);
    const Status handled =
        m ? std::visit([&](const auto& msg) { return on(a, msg); }, *m) : Status(Fail(m.error()));
    if (!handled) {
      if (auto why = aborted()) return *why;
      return handled.error();
    }
  }
}

Status Client::on(Attempt&, const msg::Heartbeat&) { return {}; }

Status Client::on(Attempt& a, const msg::ProtoVerDowngrade& m) {
  a.negotiatedMajor = m.major;
  note(Tx("reflector.gotDowngrade", {{"major", m.major}, {"minor", m.minor}}));
  return send(encodeProtoVerAt(m.major, m.minor), protoVer(m.major, m.minor));
}

Status Client::on(Attempt&, const msg::AuthChallenge& m) {
  note(Tx("reflector.gotChallenge", {{"bytes", m.challenge.size()}}));
  auto s = send(encodeAuthResponse(cfg_.Callsign, cfg_.AuthKey, m.challenge),
                Tx("reflector.authResponse", {{"callsign", cfg_.Callsign}}));
  if (!s) return s;
  advance(Phase::kExpectAuthOk);
  step(Tx("reflector.awaitingConfirmation"), opts_.stepTimeout);
  return {};
}

Status Client::on(Attempt&, const msg::AuthOk&) {
  noteReceived(UserText::Verbatim("AuthOk"));
  step(Tx("reflector.awaitingServerInfo"), opts_.stepTimeout);
  advance(Phase::kExpectServerInfo);
  return {};
}

Status Client::on(Attempt&, const msg::Error& m) { return Fail(serverError(m.text)); }

Status Client::on(Attempt&, const msg::CaInfo&) {
  noteReceived(UserText::Verbatim("CAInfo"));
  if (auto s = send(encodeCABundleRequest(), UserText::Verbatim("CABundleRequest")); !s) return s;
  advance(Phase::kExpectCaBundle);
  step(Tx("reflector.downloadingCa"), opts_.stepTimeout);
  return {};
}

Status Client::on(Attempt& a, const msg::CaBundle& m) {
  a.caPEM = m.pem;
  note(Tx("reflector.gotCaBundle", {{"chars", a.caPEM.size()}}));
  auto seen = CheckCaBundle(cfg_.Trust.get(), a.caPEM);
  if (!seen) return Fail(seen.error());
  a.ca = std::move(*seen);
  if (auto s = send(encodeStartEncryptionRequest(), UserText::Verbatim("StartEncryptionRequest")); !s) return s;
  advance(Phase::kExpectStartEncryption);
  step(Tx("reflector.preparingTls"), opts_.stepTimeout);
  return {};
}

Status Client::on(Attempt& a, const msg::StartEncryption&) {
  if (a.caPEM.empty()) return Fail(Tx("reflector.encryptionWithoutCa"));
  step(Tx("reflector.encrypting"), opts_.stepTimeout);
  CertPool pool = certPoolFromPEM(a.caPEM);
  if (sk_X509_num(pool.get()) == 0) return Fail(Tx("reflector.caUnreadable"));
  {
    // No plain frame may reach the stream between StartEncryption and the
    // installed TLS connection: a heartbeat due meanwhile waits here.
    std::lock_guard w(writeMu_);
    auto ssl = NewClientTls();
    if (!ssl) return Fail(Wrap(Tx("reflector.tls"), ssl.error()));
    // A certificate this reflector issued us logs us in without the auth key.
    if (auto id = keys_->IdentityFor(cfg_.Callsign, a.ca.digest)) {
      bool usable = SSL_use_certificate(ssl->get(), id->cert.get()) == 1 &&
                    SSL_use_PrivateKey(ssl->get(), id->key.get()) == 1;
      for (const auto& ca : id->chain) usable = usable && SSL_add1_chain_cert(ssl->get(), ca.get()) == 1;
      if (!usable) return Fail(Wrap(Tx("reflector.tls"), Error(opensslError(Tx("reflector.stationCertUnusable")))));
      note(Tx("reflector.presentingStationCert"));
    }
    // Whatever the reader took past StartEncryption belongs to the TLS layer.
    a.in->Release();
    auto done = a.conn->Handshake(std::move(*ssl));
    if (!done) return Fail(Wrap(Tx("reflector.tls"), done.error()));
    if (auto v = verifyAgainstCA(done->get(), pool); !v) {
      // Nothing more goes to a peer whose certificate failed.
      a.conn->Shutdown();
      return Fail(Error(v.error().text(), kErrCertificateRefused));
    }
    a.conn->InstallTls(std::move(*done));
    a.in = std::make_unique<BufferedReader>(a.conn);
  }
  heard();
  a.tls = true;
  note(Tx("reflector.encrypted"));
  // Kept only now that the server proved it holds a certificate of it.
  if (KeepOnFirstUse(cfg_.Trust.get(), a.ca)) {
    note(Tx("reflector.caKept", {{"digest", ShortDigest(a.ca.digest)}}));
  }
  advance(Phase::kExpectAuth);
  step(Tx("reflector.authenticating"), opts_.stepTimeout);
  return {};
}

Status Client::on(Attempt&, const msg::ClientCsrRequest&) {
  auto pem = keys_->Request(cfg_.Callsign, cfg_.Email);
  if (!pem) return Fail(pem.error());
  noteReceived(UserText::Verbatim("ClientCsrRequest"));
  return send(encodeClientCsr(*pem), UserText::Verbatim("ClientCsr"));
}

Status Client::on(Attempt& a, const msg::ClientCert& m) {
  noteReceived(UserText::Verbatim("ClientCert"));
  // An empty one says the reflector has none for us yet; the log-in goes on.
  // One outside TLS has no verified reflector to be kept for.
  if (m.pem.empty() || !a.tls) return {};
  if (auto kept = keys_->KeepCertificate(cfg_.Callsign, a.ca.digest, m.pem); !kept) return kept;
  note(Tx("reflector.stationCertKept"));
  // A renewal while logged in serves the next log-in; one issued for our
  // request ends this one, and the reflector waits for us to come back.
  if (phase() >= Phase::kExpectServerInfo) return {};
  return Fail(kErrCertIssued);
}

Status Client::on(Attempt& a, const msg::ServerInfo& m) {
  note(Tx("reflector.gotServerInfo", {{"id", m.clientID}, {"codecs", joined(m.codecs)}}));
  // Id 0 names no client: our datagrams would be dropped.
  if (m.clientID == 0) return Fail(Error(Tx("reflector.noClientId"), kErrServerMessage));
  if (!offersOpus(m.codecs)) {
    return Fail(Error(Tx("reflector.noOpus", {{"codecs", joined(m.codecs)}}), kErrNoCommonCodec));
  }
  {
    std::lock_guard lock(mu_);
    clientID_ = m.clientID;
  }
  return openAudio(a, m);
}

Status Client::on(Attempt& a, const msg::StartUdpEncryption&) {
  noteReceived(UserText::Verbatim("StartUdpEncryption"));
  if (a.encrypted) a.encrypted->startRegistering();
  return {};
}

// The reflector tells the talker too: our own over is no reception.
Status Client::on(Attempt&, const msg::TalkerStart& m) {
  note(Tx("reflector.gotTalkerStart", {{"callsign", m.callsign}, {"tg", m.tg}}));
  if (m.callsign != cfg_.Callsign) report(Event{kEventTalker, m.callsign});
  return {};
}

Status Client::on(Attempt&, const msg::TalkerStop& m) {
  note(Tx("reflector.gotTalkerStop", {{"callsign", m.callsign}, {"tg", m.tg}}));
  if (m.callsign != cfg_.Callsign) report(Event{kEventTalker, {}});
  return {};
}

Status Client::on(Attempt&, const msg::NodeJoined& m) {
  note(Tx("reflector.nodeJoined", {{"callsign", m.callsign}}));
  return {};
}

Status Client::on(Attempt&, const msg::NodeLeft& m) {
  note(Tx("reflector.nodeLeft", {{"callsign", m.callsign}}));
  return {};
}

Status Client::on(Attempt&, const msg::RequestQsy& m) {
  note(Tx("reflector.qsy", {{"tg", m.tg}}));
  return {};
}

Status Client::on(Attempt&, const msg::Other& m) {
  noteReceived(UserText::Verbatim(msgName(m.type)));
  return {};
}

Status Client::openAudio(Attempt& a, const msg::ServerInfo& info) {
  std::shared_ptr<AudioChannel> link;
  auto noteFn = [this](const std::string& t) { note(UserText::Verbatim(t)); };
  if (a.negotiatedMajor > 2) {
    const Bytes key = randomBytes(kKeyLen);
    const Bytes seed = randomBytes(kIvRandLen);
    if (key.size() != kKeyLen || seed.size() != kIvRandLen) return Fail(Tx("reflector.randomFailed"));
    if (auto s = send(encodeNodeInfo(seed, key), UserText::Verbatim("NodeInfo")); !s) return s;
    step(Tx("reflector.preparingAudio"), opts_.udpSetup);
    auto u = EncryptedUdpChannel::Open(a.peer, key, seed, info.clientID, Audio, noteFn, opts_.udp);
    if (!u) return Fail(u.error());
    a.encrypted = *u;
    link = *u;
  } else {
    if (auto s = send(encodeNodeInfoPlain(), UserText::Verbatim("NodeInfo")); !s) return s;
    step(Tx("reflector.settingUpAudio"), opts_.udpSetup);
    auto u = PlainUdpChannel::Open(a.peer, info.clientID, Audio, noteFn, opts_.plain);
    if (!u) return Fail(u.error());
    note(Tx("reflector.plainAudio"));
    link = *u;
  }
  std::shared_ptr<AudioChannel> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      previous = link;  // Close has run: the new channel must not outlive it
      link.reset();
    } else {
      previous = std::exchange(udp_, link);
      // The watch task reports the connection once a datagram comes back;
      // a later ServerInfo's new channel is awaited the same way.
      phase_ = Phase::kExpectAudio;
      audioDeadline_ = std::chrono::steady_clock::now() + opts_.udpSetup;
      lastHeard_ = std::chrono::steady_clock::now();
    }
  }
  if (previous) previous->close();
  if (!link) return Fail(kErrClientClosed);
  return {};
}

void Client::loggedIn() {
  if (cfg_.StartTG != 0) (void)send(encodeSelectTG(cfg_.StartTG), selectTg(cfg_.StartTG));
  {
    std::lock_guard lock(mu_);
    up_ = true;
  }
  emit(kEventConnected, Tx("reflector.connected"));
}

}  // namespace corvimesh::reflector
