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

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Config withUpperCallsign(Config c) {
  c.Callsign = upper(std::move(c.Callsign));
  return c;
}

// How often the watch task looks at the clock and the audio channel: well
// inside every limit it checks.
constexpr std::chrono::milliseconds kWatchTick{50};

// What svxreflector answers a wrong key, an unknown callsign and a callsign
// logged in already.
constexpr std::string_view kAccessDenied = "Access denied";

Error serverError(const std::string& text) {
  const std::string msg = "server: " + text;
  return text == kAccessDenied ? Error(msg, kErrAccessDenied) : Error(msg, kErrServerMessage);
}

// The codecs a server offers, for the error that names them.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "niciunul" : out;
}

bool offersOpus(const std::vector<std::string>& codecs) {
  return std::any_of(codecs.begin(), codecs.end(), [](const std::string& c) { return upper(c) == "OPUS"; });
}

}  // namespace

Retry retryFor(const Error& e) {
  // A changed CA bundle stays refused until the user accepts it.
  if (e.Is(kErrCaChanged) || e.Is(kErrCertificateRefused)) return Retry::Never(UserFix::kCertificate);
  if (e.Is(kErrAccessDenied)) return Retry::Never(UserFix::kSecret);
  if (e.Is(kErrNoCommonCodec)) return Retry::Never(UserFix::kServer);
  if (e.Is(kErrServerMessage)) return Retry::AfterServerError();
  return Retry::Backoff();
}

// The working state of one attempt.
struct Client::Attempt {
  std::shared_ptr<ControlConn> conn;
  std::unique_ptr<BufferedReader> in;
  SockAddr peer;  // where the control connection went; UDP goes there too
  std::uint16_t negotiatedMajor = kProtoMajor;
  bool authenticated = false;
  std::string caPEM;
  std::string caDigest;
  bool caFirstUse = false;  // no digest kept yet: keep this one once TLS stands
  bool tls = false;
  bool serverInfo = false;
  std::shared_ptr<EncryptedUdpChannel> encrypted;  // registers at StartUdpEncryption
};

std::unique_ptr<Client> Client::New(Config cfg, EventFn events, Options opts) {
  return std::make_unique<Client>(std::move(cfg), std::move(events), opts);
}

Client::Client(Config cfg, EventFn events, Options opts)
    : cfg_(withUpperCallsign(std::move(cfg))),
      events_(std::move(events)),
      opts_(std::move(opts)),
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

void Client::emit(reflector::Status s, const std::string& text) { report(Event{s, text, {}, {}}); }

void Client::note(const std::string& text) { report(Event{kStatusConnecting, {}, text, {}}); }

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
  report(Event{kStatusFailed, err.message(), {}, retryFor(err)});
}

void Client::abort(Error why) {
  std::shared_ptr<ControlConn> c;
  {
    std::lock_guard lock(mu_);
    if (abort_) return;
    abort_ = std::move(why);
    c = conn_;
  }
  // The read (or handshake) in progress fails on it and the loop ends.
  if (c) c->Shutdown();
}

std::optional<Error> Client::aborted() {
  std::lock_guard lock(mu_);
  return abort_;
}

void Client::heard(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  lastHeard_ = std::chrono::steady_clock::now();
  silenceLimit_ = limit;
}

void Client::watch(std::stop_token stop) {
  while (sleepFor(stop, kWatchTick)) {
    std::shared_ptr<AudioChannel> pending;
    std::optional<Error> why;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (now - lastHeard_ > silenceLimit_) {
        why = Error(fmt::format("serverul nu mai răspunde (nimic primit în {} s)",
                                std::chrono::ceil<std::chrono::seconds>(silenceLimit_).count()));
      } else if (awaitingAudio_) {
        pending = udp_;
      }
    }
    if (why) return abort(std::move(*why));
    if (!pending) continue;
    bool ready = pending->confirmed();
    bool late = false;
    {
      std::lock_guard lock(mu_);
      if (!awaitingAudio_ || udp_ != pending) continue;
      if (ready) {
        awaitingAudio_ = false;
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
    awaitingAudio_ = false;
  }
  note("TCP deschis către " + address);
  a.in = std::make_unique<BufferedReader>(a.conn);
  heard(opts_.stepTimeout);

  // Declared after `a` so that they stop (and are joined) before `a` goes away.
  std::jthread hb([this](std::stop_token st) { heartbeat(st); });
  std::jthread watcher([this](std::stop_token st) { watch(st); });

  if (auto s = send(encodeProtoVer(), fmt::format("ProtoVer {}.{}", kProtoMajor, kProtoMinor)); !s) return s.error();
  emit(kStatusConnecting, "aștept răspunsul serverului");
  return loop(a);
}

Error Client::loop(Attempt& a) {
  for (;;) {
    auto payload = readFrame([&](std::span<std::uint8_t> b) { return a.in->ReadFull(b); });
    if (!payload) {
      if (auto why = aborted()) return *why;
      if (payload.error().Is(kErrFrameTooLarge)) return payload.error();
      if (a.authenticated) return kErrClosedByServer;
      return payload.error();
    }
    // Until the server information the next step is due within stepTimeout;
    // from then on the server's heartbeats keep it alive.
    heard(a.serverInfo ? opts_.rxTimeout : opts_.stepTimeout);
    if (payload->size() < 2) continue;
    if (auto s = handle(a, *payload); !s) {
      if (auto why = aborted()) return *why;
      return s.error();
    }
    // The server information itself starts the longer limit.
    if (a.serverInfo) heard(opts_.rxTimeout);
  }
}

corvimesh::Status Client::handle(Attempt& a, ByteView payload) {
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
      return Fail(serverError(m->text));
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
      note(fmt::format("← ServerInfo (id={}, codecuri: {})", m->clientID, joined(m->codecs)));
      // Id 0 names no client: our datagrams would be dropped.
      if (m->clientID == 0) return Fail(Error("serverul nu a dat un id de client (autentificare eșuată)", kErrServerMessage));
      if (!offersOpus(m->codecs)) {
        return Fail(Error("reflectorul nu folosește Opus (oferă: " + joined(m->codecs) + ")", kErrNoCommonCodec));
      }
      {
        std::lock_guard lock(mu_);
        clientID_ = m->clientID;
      }
      a.serverInfo = true;
      return openAudio(a, *m);
    case kMsgStartUdpEncryption:
      note("← StartUdpEncryption");
      if (a.encrypted) a.encrypted->startRegistering();
      return {};
    case kMsgTalkerStart:
      note(fmt::format("← TalkerStart {} pe TG {}", m->callsign, m->tg));
      report(Event{kStatusTalker, m->callsign, {}, {}});
      return {};
    case kMsgTalkerStop:
      note(fmt::format("← TalkerStop {} pe TG {}", m->callsign, m->tg));
      report(Event{kStatusTalker, {}, {}, {}});
      return {};
    case kMsgNodeJoined:
      note("a intrat " + m->callsign);
      return {};
    case kMsgNodeLeft:
      note("a ieșit " + m->callsign);
      return {};
    case kMsgRequestQsy:
      note(fmt::format("serverul propune trecerea pe TG {}", m->tg));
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
  if (pem.empty() || !a.tls) return {};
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
      return Fail(Error(v.error().message(), kErrCertificateRefused));
    }
    a.conn->InstallTls(std::move(*done));
    a.in = std::make_unique<BufferedReader>(a.conn);
  }
  heard(opts_.stepTimeout);
  a.tls = true;
  note("canal criptat");
  if (a.caFirstUse) {
    // Kept only now that the server proved it holds a certificate of it.
    cfg_.Trust->Keep(a.caDigest);
    note("certificatul CA al reflectorului a fost reținut (amprenta " + ShortDigest(a.caDigest) + ")");
  }
  emit(kStatusConnecting, "mă autentific");
  return {};
}

corvimesh::Status Client::openAudio(Attempt& a, const Incoming& info) {
  std::shared_ptr<AudioChannel> link;
  auto noteFn = [this](const std::string& t) { note(t); };
  if (a.negotiatedMajor > 2) {
    const Bytes key = randomBytes(kKeyLen);
    const Bytes seed = randomBytes(kIvRandLen);
    if (key.size() != kKeyLen || seed.size() != kIvRandLen) return Fail("generatorul aleator a eșuat");
    if (auto s = send(encodeNodeInfo(seed, key), "NodeInfo"); !s) return s;
    emit(kStatusConnecting, "pregătesc canalul audio");
    auto u = EncryptedUdpChannel::newUDPSession(a.peer, key, seed, info.clientID, Audio, noteFn, opts_.udp);
    if (!u) return Fail(u.error());
    a.encrypted = *u;
    link = *u;
  } else {
    if (auto s = send(encodeNodeInfoPlain(), "NodeInfo"); !s) return s;
    emit(kStatusConnecting, "stabilesc canalul audio");
    auto u = PlainUdpChannel::newPlainUDPSession(a.peer, info.clientID, Audio, noteFn, opts_.plain);
    if (!u) return Fail(u.error());
    note("canal audio necriptat (protocol 2.x)");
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
      // The watch task reports the connection once a datagram comes back.
      awaitingAudio_ = true;
      audioDeadline_ = std::chrono::steady_clock::now() + opts_.udpSetup;
    }
  }
  if (previous) previous->close();
  if (!link) return Fail(kErrClientClosed);
  return {};
}

void Client::loggedIn() {
  if (cfg_.StartTG != 0) (void)send(encodeSelectTG(cfg_.StartTG), fmt::format("SelectTG {}", cfg_.StartTG));
  emit(kStatusConnected, "conectat");
}

}  // namespace corvimesh::reflector
