#include "reflector/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "reflector/tls.h"
#include "reflector/wire.h"

namespace corvimesh::reflector {

namespace {

const Error kErrNoConn{"conexiune închisă"};
const Error kErrClosedByServer{"conexiune închisă de server"};
// Returned when Close came first; never reported.
const Error kErrClientClosed{"client închis"};
// The reflector issued our certificate and waits for us to come back with it.
const Error kErrCertIssued{"certificat primit — reconectare"};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return {};
  return b;
}

}  // namespace

// The working state of one attempt.
struct Client::Attempt {
  std::shared_ptr<ControlConn> conn;
  std::unique_ptr<BufferedReader> in;
  std::uint16_t negotiatedMajor = kProtoMajor;
  bool authenticated = false;
  std::string caPEM;
  std::string caDigest;
  bool caFirstUse = false;  // no digest kept yet: keep this one once TLS stands
  bool encrypted = false;
  // An encrypted channel's set-up outcome is awaited.
  bool udpArmed = false;
  std::shared_ptr<EncryptedUdpChannel> pending;
  std::chrono::steady_clock::time_point udpDeadline;
};

std::unique_ptr<Client> Client::New(Config cfg, EventFn events, Options opts) {
  return std::make_unique<Client>(std::move(cfg), std::move(events), opts);
}

Client::Client(Config cfg, EventFn events, Options opts)
    : cfg_(std::move(cfg)),
      events_(std::move(events)),
      opts_(opts),
      keys_(cfg_.Keys ? cfg_.Keys : Credentials::InMemory()) {}

Client::~Client() { Close(); }

void Client::Start() {
  runTask_ = std::jthread([this] { run(cfg_.Host, cfg_.LocalHost); });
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

void Client::report(Event e) {
  if (!events_) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  events_(e);
}

void Client::emit(reflector::Status s, const std::string& text) { report(Event{s, text, {}}); }

void Client::note(const std::string& text) { report(Event{kStatusConnecting, {}, text}); }

corvimesh::Status Client::writeFrame(ByteView payload) {
  std::lock_guard w(writeMu_);
  std::shared_ptr<ControlConn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (!c) return Fail(kErrNoConn);
  return c->Write(frame(payload));
}

corvimesh::Status Client::send(ByteView payload, const std::string& label) {
  if (auto s = writeFrame(payload); !s) return s;
  if (!label.empty()) note("→ " + label);
  return {};
}

void Client::run(const std::string& host, const std::string& fallback) {
  Error err = session(host);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (err.Is(kErrNoAudioPath) && !fallback.empty()) {
    dropAttempt();
    note("canalul audio nu s-a stabilit — încerc " + fallback);
    run(fallback, "");
    return;
  }
  if (err.Is(kErrCertIssued) && !certRetried_) {
    certRetried_ = true;
    dropAttempt();
    note("certificat primit — mă conectez din nou cu el");
    run(host, fallback);
    return;
  }
  emit(kStatusFailed, err.message());
}

void Client::heartbeat(std::stop_token stop) {
  const Bytes hb = encodeHeartbeat();
  while (sleepFor(stop, opts_.heartbeat)) {
    if (!send(hb, "")) {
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

Error Client::session(const std::string& host) {
  if (blank(cfg_.AuthKey)) return Error("lipsește auth key-ul — completează-l în profil");
  const std::string address = joinHostPort(host, cfg_.Port);
  emit(kStatusConnecting, "conectare la " + address);

  auto fd = dialTCP(host, cfg_.Port, opts_.dial, closeWake_);
  if (!fd) return fd.error();
  Attempt a;
  a.conn = std::make_shared<ControlConn>(std::move(*fd));
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      a.conn->Shutdown();
      return kErrClientClosed;
    }
    conn_ = a.conn;
  }
  note("TCP deschis către " + address);
  a.in = std::make_unique<BufferedReader>(a.conn);

  // Declared after `a` so that it stops (and is joined) before `a` goes away.
  std::jthread hb([this](std::stop_token st) { heartbeat(st); });

  if (auto s = send(encodeProtoVer(), fmt::format("ProtoVer {}.{}", kProtoMajor, kProtoMinor)); !s) return s.error();
  emit(kStatusConnecting, "aștept răspunsul serverului");
  return loop(a, host);
}

Error Client::loop(Attempt& a, const std::string& host) {
  for (;;) {
    auto payload = readFrame([&](std::span<std::uint8_t> b) { return a.in->ReadFull(b); });
    if (!payload) {
      if (payload.error().Is(kErrFrameTooLarge)) return payload.error();
      if (a.authenticated) return kErrClosedByServer;
      return payload.error();
    }
    if (payload->size() < 2) continue;
    if (auto s = handle(a, host, *payload); !s) return s.error();

    if (a.udpArmed) {
      const auto at = a.pending->establishedAt();
      if (at && *at <= a.udpDeadline) {
        loggedIn();
        a.udpArmed = false;
        a.pending.reset();
      } else if (std::chrono::steady_clock::now() >= a.udpDeadline) {
        return kErrNoAudioPath;
      }
    }
  }
}

corvimesh::Status Client::handle(Attempt& a, const std::string& host, ByteView payload) {
  auto m = parseIncoming(payload);
  if (!m) return Fail(m.error());
  switch (m->type) {
    case kMsgHeartbeat:
      return {};
    case kMsgProtoVerDowngrade:
      a.negotiatedMajor = m->major;
      note(fmt::format("← server cere protocol {}.{} (fără TLS)", m->major, m->minor));
      return send(encodeProtoVerAt(m->major, m->minor), fmt::format("ProtoVer {}.{}", m->major, m->minor));
    case kMsgAuthChallenge: {
      note(fmt::format("← AuthChallenge ({} octeți)", m->challenge.size()));
      auto s = send(encodeAuthResponse(cfg_.Callsign, cfg_.AuthKey, m->challenge),
                    "AuthResponse pentru „" + cfg_.Callsign + "”");
      if (!s) return s;
      emit(kStatusConnecting, "aștept confirmarea");
      return {};
    }
    case kMsgAuthOk:
      note("← AuthOk");
      emit(kStatusConnecting, "aștept datele serverului");
      a.authenticated = true;
      return {};
    case kMsgError:
      return Fail("server: " + m->text);
    case kMsgCaInfo: {
      note("← CAInfo");
      if (auto s = send(encodeCABundleRequest(), "CABundleRequest"); !s) return s;
      emit(kStatusConnecting, "descarc certificatul reflectorului");
      return {};
    }
    case kMsgCaBundle: {
      a.caPEM = std::move(m->text);
      note(fmt::format("← CABundle ({} caractere)", a.caPEM.size()));
      if (auto s = checkCa(a); !s) return s;
      if (auto s = send(encodeStartEncryptionRequest(), "StartEncryptionRequest"); !s) return s;
      emit(kStatusConnecting, "pregătesc conexiunea criptată");
      return {};
    }
    case kMsgStartEncryption:
      return startTLS(a);
    case kMsgClientCsrRequest: {
      auto pem = keys_->Request(cfg_.Callsign, cfg_.Email);
      if (!pem) return Fail(pem.error());
      note("← ClientCsrRequest");
      return send(encodeClientCsr(*pem), "ClientCsr");
    }
    case kMsgClientCert:
      note("← ClientCert");
      return takeCertificate(a, m->text);
    case kMsgServerInfo:
      {
        std::lock_guard lock(mu_);
        clientID_ = m->clientID;
      }
      note(fmt::format("← ServerInfo (id={})", m->clientID));
      return openAudio(a, host, m->clientID);
    case kMsgTalkerStart:
      report(Event{kStatusConnected, {}, fmt::format("vorbeste {}", m->talker)});
      return {};
    case kMsgTalkerStop:
      report(Event{kStatusConnected, {}, "sfârșit transmisie"});
      return {};
    default:
      note("← " + msgName(m->type));
      return {};
  }
}

corvimesh::Status Client::checkCa(Attempt& a) {
  a.caDigest = CaDigest(a.caPEM);
  if (!cfg_.Trust) return {};
  const std::string kept = cfg_.Trust->Kept();
  if (kept.empty()) {
    a.caFirstUse = true;
    return {};
  }
  if (kept == a.caDigest) return {};
  cfg_.Trust->Offer(a.caDigest);
  return Fail(Error(fmt::format("{} (amprenta nouă {})", kErrCaChanged.message(), ShortDigest(a.caDigest)),
                    kErrCaChanged));
}

corvimesh::Status Client::takeCertificate(Attempt& a, const std::string& pem) {
  // An empty one says the reflector has none for us yet; the log-in goes on.
  // One outside TLS has no verified reflector to be kept for.
  if (pem.empty() || !a.encrypted) return {};
  if (auto kept = keys_->KeepCertificate(cfg_.Callsign, a.caDigest, pem); !kept) return kept;
  note("certificatul stației a fost păstrat");
  // A renewal while logged in serves the next log-in; one issued for our
  // request ends this one, and the reflector waits for us to come back.
  if (a.authenticated) return {};
  return Fail(kErrCertIssued);
}

corvimesh::Status Client::startTLS(Attempt& a) {
  if (a.caPEM.empty()) return Fail("serverul a cerut criptare fără să trimită certificatul CA");
  emit(kStatusConnecting, "criptez conexiunea");
  CertPool pool = certPoolFromPEM(a.caPEM);
  if (sk_X509_num(pool.get()) == 0) return Fail("certificatul CA al reflectorului nu se poate citi");
  {
    // No plain frame may reach the stream between StartEncryption and the
    // installed TLS connection: a heartbeat due meanwhile waits here.
    std::lock_guard w(writeMu_);
    auto ssl = newClientTLS();
    if (!ssl) return Fail(Error("TLS: " + ssl.error().message(), ssl.error()));
    // A certificate this reflector issued us logs us in without the auth key.
    if (auto id = keys_->IdentityFor(cfg_.Callsign, a.caDigest)) {
      if (SSL_use_certificate(ssl->get(), id->cert.get()) != 1 || SSL_use_PrivateKey(ssl->get(), id->key.get()) != 1) {
        return Fail(Error("TLS: " + opensslError("certificatul stației nu se poate folosi")));
      }
      note("prezint certificatul stației");
    }
    // Whatever the reader took past StartEncryption belongs to the TLS layer.
    a.in->Release();
    auto done = a.conn->Handshake(std::move(*ssl));
    if (!done) return Fail(Error("TLS: " + done.error().message(), done.error()));
    if (auto v = verifyAgainstCA(done->get(), pool); !v) {
      // Nothing more goes to a peer whose certificate failed.
      a.conn->Shutdown();
      return v;
    }
    a.conn->InstallTls(std::move(*done));
    a.in = std::make_unique<BufferedReader>(a.conn);
  }
  a.encrypted = true;
  note("canal criptat");
  if (a.caFirstUse) {
    // Kept only now that the server proved it holds a certificate of it.
    cfg_.Trust->Keep(a.caDigest);
    note("certificatul CA al reflectorului a fost reținut (amprenta " + ShortDigest(a.caDigest) + ")");
  }
  emit(kStatusConnecting, "mă autentific");
  return {};
}

corvimesh::Status Client::openAudio(Attempt& a, const std::string& host, std::uint16_t id) {
  std::shared_ptr<AudioChannel> link;
  auto noteFn = [this](const std::string& t) { note(t); };
  if (a.negotiatedMajor > 2) {
    const Bytes key = randomBytes(kKeyLen);
    const Bytes seed = randomBytes(kIvRandLen);
    if (key.size() != kKeyLen || seed.size() != kIvRandLen) return Fail("generatorul aleator a eșuat");
    if (auto s = send(encodeNodeInfo(seed, key), "NodeInfo"); !s) return s;
    emit(kStatusConnecting, "pregătesc canalul audio");
    auto u = EncryptedUdpChannel::newUDPSession(host, cfg_.Port, key, seed, id, Audio, noteFn, opts_.udp);
    if (!u) return Fail(u.error());
    a.pending = *u;
    a.udpDeadline = std::chrono::steady_clock::now() + opts_.udpSetup;
    a.udpArmed = true;
    link = *u;
  } else {
    if (auto s = send(encodeNodeInfoPlain(), "NodeInfo"); !s) return s;
    emit(kStatusConnecting, "stabilesc canalul audio");
    auto u = PlainUdpChannel::newPlainUDPSession(host, cfg_.Port, id, Audio, noteFn, opts_.plain);
    if (!u) return Fail(u.error());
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
    }
  }
  if (previous) previous->close();
  if (!link) return Fail(kErrClientClosed);
  if (a.negotiatedMajor <= 2) {
    note("canal audio necriptat (protocol 2.x)");
    loggedIn();
  }
  return {};
}

void Client::loggedIn() {
  if (cfg_.StartTG != 0) (void)send(encodeSelectTG(cfg_.StartTG), fmt::format("SelectTG {}", cfg_.StartTG));
  emit(kStatusConnected, "conectat");
}

}  // namespace corvimesh::reflector
