#include "reflector/test_reflector.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <optional>

#include "reflector/cipher.h"
#include "reflector/wire.h"

namespace corvimesh::reflector::testing {

namespace {

const TestPki& sharedPki(bool intermediate = false) {
  static const TestPki pki = TestPki::Make("Test Reflector CA");
  static const TestPki chained = TestPki::Make("Test Reflector Root", true);
  return intermediate ? chained : pki;
}

SockAddr bindAddr(const std::string& host, int port) {
  SockAddr a;
  if (host.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr);
    s6->sin6_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &s4->sin_addr);
    s4->sin_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof *s4;
  }
  return a;
}

// The CN of the client's certificate when it verified against the CA.
std::string verifiedPeerCN(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return {};
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  return cn;
}

int boundPort(sys::Socket fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Fd openBound(const SockAddr& at, int type) {
  Fd fd(sys::OpenSocket(at.ss.ss_family, type));
  if (at.ss.ss_family == AF_INET6) sys::SetIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
#ifndef _WIN32
  // On Windows this would let another socket take the port as well.
  if (type == SOCK_STREAM) sys::SetIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at.ss), at.len) != 0) return Fd();
  return fd;
}

}  // namespace

struct TestReflector::Conn {
  std::shared_ptr<ControlConn> ctl;
  std::mutex writeMu;
  // The fields below are guarded by the server's mu_.
  ClientRecord rec;
  bool authenticated = false;  // has its client id
  bool loggedIn = false;
  bool talking = false;
  std::uint32_t tg = 0;
  SockAddr ctlPeer;  // UDP is taken only from this IP
  std::optional<SockAddr> udpAddr;
  std::uint32_t txCounter = 1;
  std::uint16_t txSeq = 0;
  int registrationsLost = 0;
  int answersLost = 0;
  std::chrono::steady_clock::time_point lastUdpSent;
};

TestReflector::TestReflector(ServerOptions opts) : opts_(std::move(opts)), heldCsr_(opts_.heldCsrPEM) {
  for (int tries = 0; tries < 50 && port_ == 0; ++tries) {
    Fd tcp = openBound(bindAddr(opts_.bindHost, opts_.port), SOCK_STREAM);
    if (!tcp.valid() || ::listen(tcp.get(), 16) != 0) continue;
    const int port = boundPort(tcp.get());
    Fd udp = openBound(bindAddr(opts_.bindHost, opts_.separateUdp ? 0 : port), SOCK_DGRAM);
    if (!udp.valid()) continue;
    udpPort_ = boundPort(udp.get());
    listen_ = std::move(tcp);
    udpFd_ = std::move(udp);
    port_ = port;
  }
  acceptTask_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  udpTask_ = std::jthread([this] { udpLoop(); });
  tickTask_ = std::jthread([this](std::stop_token st) { tickLoop(st); });
}

TestReflector::~TestReflector() {
  wake_.Fire();
  acceptTask_.request_stop();
  tickTask_.request_stop();
  if (acceptTask_.joinable()) acceptTask_.join();
  if (tickTask_.joinable()) tickTask_.join();
  if (udpTask_.joinable()) udpTask_.join();
  std::list<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->ctl->Shutdown();
    tasks.swap(serveTasks_);
  }
  tasks.clear();  // joins
}

const std::string& TestReflector::CaPEM() const { return sharedPki(opts_.intermediate).caPEM; }

std::string TestReflector::OtherCaPEM() {
  static const TestPki other = TestPki::Make("Some Other CA");
  return other.caPEM;
}

std::vector<TestReflector::ClientRecord> TestReflector::Clients() const {
  std::lock_guard lock(mu_);
  std::vector<ClientRecord> out;
  for (const auto& c : conns_) out.push_back(c->rec);
  return out;
}

int TestReflector::UdpReceived() const {
  std::lock_guard lock(mu_);
  return udpReceived_;
}

int TestReflector::CsrReplaced() const {
  std::lock_guard lock(mu_);
  return csrReplaced_;
}

bool TestReflector::holdRequest(const std::string& pem) {
  KeyPtr key = RequestKey(pem);
  std::lock_guard lock(mu_);
  if (!heldCsr_.empty()) {
    KeyPtr held = RequestKey(heldCsr_);
    // EVP_PKEY_eq: -1 for keys of different types, -2 when it cannot tell.
    if (!key || !held || EVP_PKEY_eq(key.get(), held.get()) < 0) return false;
    if (pem == heldCsr_) return true;
    ++csrReplaced_;
  }
  heldCsr_ = pem;
  return true;
}

int TestReflector::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool TestReflector::WaitUntil(const std::function<bool(const TestReflector&)>& pred,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(*this)) return true;
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred(*this);
    }
  }
}

void TestReflector::changed() { cv_.notify_all(); }

void TestReflector::SendControl(std::size_t index, ByteView payload) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (index >= conns_.size()) return;
    c = conns_[index];
  }
  writeFrame(*c, payload);
}

void TestReflector::SendRaw(std::size_t index, ByteView bytes) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (index >= conns_.size()) return;
    c = conns_[index];
  }
  std::lock_guard w(c->writeMu);
  (void)c->ctl->Write(bytes);
}

void TestReflector::SendAudio(std::size_t index, ByteView opus) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (index >= conns_.size()) return;
    c = conns_[index];
  }
  Bytes body;
  AppendU16(body, static_cast<std::uint16_t>(opus.size()));
  body.insert(body.end(), opus.begin(), opus.end());
  sendUdp(*c, kUdpAudio, body);
}

void TestReflector::Drop(std::size_t index) {
  std::lock_guard lock(mu_);
  if (index < conns_.size()) conns_[index]->ctl->Shutdown();
}

bool TestReflector::writeFrame(Conn& c, ByteView payload) {
  std::lock_guard w(c.writeMu);
  return c.ctl->Write(frame(payload)).has_value();
}

void TestReflector::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (sys::Poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    SockAddr peer;
    peer.len = sizeof peer.ss;
    Fd fd(::accept(listen_.get(), reinterpret_cast<sockaddr*>(&peer.ss), &peer.len));
    if (!fd.valid() || !sys::SetNonBlocking(fd.get())) continue;
    auto c = std::make_shared<Conn>();
    c->ctlPeer = peer;
    c->ctl = std::make_shared<ControlConn>(std::move(fd));
    std::lock_guard lock(mu_);
    c->rec.id = nextID_++;
    conns_.push_back(c);
    ++accepted_;
    serveTasks_.emplace_back([this, c] { serve(c); });
    changed();
  }
}

void TestReflector::serve(std::shared_ptr<Conn> c) {
  auto in = std::make_unique<BufferedReader>(c->ctl);
  auto record = [&](auto&& f) {
    std::lock_guard lock(mu_);
    f(c->rec);
    changed();
  };
  // Reads until a message of `type`, recording every message on the way.
  auto expect = [&](std::uint16_t type) -> std::optional<Bytes> {
    for (;;) {
      auto p = readFrame([&](std::span<std::uint8_t> b) { return in->ReadFull(b); });
      if (!p) return std::nullopt;
      if (p->size() < 2) continue;
      const std::uint16_t t = GetU16(*p);
      record([&](ClientRecord& r) {
        r.frameTypes.push_back(t);
        if (t == kMsgProtoVer && p->size() >= 6) {
          r.protoVerFrames.push_back(*p);
          r.kProtoMajor = GetU16(ByteView(*p).subspan(2));
          r.kProtoMinor = GetU16(ByteView(*p).subspan(4));
        }
        if (t == kMsgSelectTg && p->size() >= 6) {
          r.selectedTGs.push_back(GetU32(ByteView(*p).subspan(2)));
          c->tg = r.selectedTGs.back();
        }
      });
      if (t == type) return std::move(*p);
    }
  };
  auto end = [&] {
    c->ctl->Shutdown();
    record([](ClientRecord& r) { r.connected = false; });
  };

  if (opts_.mute) {
    expect(0xFFFF);
    return end();
  }
  if (!expect(kMsgProtoVer)) return end();
  bool encrypted = true;
  std::string certCN;
  if (opts_.downgrade) {
    FrameWriter w;
    w.u16(kMsgProtoVerDowngrade).u16(opts_.downgradeMajor);
    if (!opts_.downgradeOnlyMajor) w.u16(opts_.downgradeMinor);
    writeFrame(*c, w.data());
    if (!expect(kMsgProtoVer)) return end();
    encrypted = opts_.downgradeMajor > 2;
  } else if (opts_.startEncryptionFirst) {
    writeFrame(*c, FrameWriter().u16(kMsgStartEncryption).data());
    expect(0xFFFF);
    return end();
  } else {
    writeFrame(*c, FrameWriter().u16(kMsgCaInfo).data());
    if (!expect(kMsgCaBundleRequest)) return end();
    writeFrame(*c, FrameWriter().u16(kMsgCaBundle).str(opts_.caBundle.empty() ? CaPEM() : opts_.caBundle).data());
    if (!expect(kMsgStartEncryptionRequest)) return end();
    writeFrame(*c, FrameWriter().u16(kMsgStartEncryption).data());
    // Frames the client sent before it saw StartEncryption (heartbeats) may
    // still come in clear; the TLS ClientHello starts with byte 0x16.
    for (;;) {
      auto first = in->Peek();
      if (!first) return end();
      if (*first == 0x16) break;
      auto p = readFrame([&](std::span<std::uint8_t> b) { return in->ReadFull(b); });
      if (!p) return end();
      if (p->size() >= 2) record([&](ClientRecord& r) { r.frameTypes.push_back(GetU16(*p)); });
    }
    in->Release();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    const TestPki& pki = sharedPki(opts_.intermediate);
    SSL_CTX_use_certificate(ctx.get(), pki.serverCert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), pki.serverKey.get());
    if (pki.intermediateCert) SSL_CTX_add1_chain_cert(ctx.get(), pki.intermediateCert.get());
    // A client certificate is asked for, not required.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), pki.caCert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_accept_state(ssl.get());
    auto done = c->ctl->Handshake(std::move(ssl));
    if (!done) return end();
    certCN = verifiedPeerCN(done->get());
    c->ctl->InstallTls(std::move(*done));
    in = std::make_unique<BufferedReader>(c->ctl);
    record([&](ClientRecord& r) {
      r.tls = true;
      r.certCN = certCN;
      if (!certCN.empty()) r.callsign = certCN;
    });
    if (certCN.empty() && opts_.askCsr) {
      writeFrame(*c, FrameWriter().u16(kMsgClientCsrRequest).data());
      auto csr = expect(kMsgClientCsr);
      if (!csr) return end();
      FrameReader r(*csr);
      (void)r.u16();
      std::string pem = r.str().value_or("");
      record([&](ClientRecord& rec) { rec.csrPEM = pem; });
      if (!holdRequest(pem)) return end();
      if (opts_.issueCert) {
        CertPtr cert = SignRequest(pki, pem);
        // The issuing CA follows, as svxreflector sends it: the server
        // trusts its root only.
        std::string issued = cert ? CertPEM(cert.get()) : "";
        if (cert && pki.intermediateCert) issued += CertPEM(pki.intermediateCert.get());
        writeFrame(*c, FrameWriter().u16(kMsgClientCert).str(issued).data());
        expect(0xFFFF);
        return end();
      }
    }
  }

  if (certCN.empty()) {
    Bytes challenge(20);
    RAND_bytes(challenge.data(), static_cast<int>(challenge.size()));
    writeFrame(*c, FrameWriter().u16(kMsgAuthChallenge).bytes(challenge).data());
    auto resp = expect(kMsgAuthResponse);
    if (!resp) return end();
    FrameReader r(*resp);
    (void)r.u16();
    std::string callsign = r.str().value_or("");
    Bytes digest = r.bytes().value_or(Bytes{});
    const std::string& k = opts_.authKey;
    const bool ok = digest == HmacSha1(ByteView(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), challenge) &&
                    (opts_.callsign.empty() || callsign == opts_.callsign);
    record([&](ClientRecord& rec) {
      rec.callsign = callsign;
      rec.hmacOk = ok;
    });
    if (!ok) {
      writeFrame(*c, FrameWriter().u16(kMsgError).str("Access denied").data());
      expect(0xFFFF);
      return end();
    }
  }
  if (opts_.dropBeforeAuthOk) return end();
  if (!opts_.loginError.empty()) {
    writeFrame(*c, FrameWriter().u16(kMsgError).str(opts_.loginError).data());
    expect(0xFFFF);
    return end();
  }
  writeFrame(*c, FrameWriter().u16(kMsgAuthOk).data());
  if (opts_.dropAfterAuthOk) return end();
  {
    std::lock_guard lock(mu_);
    c->authenticated = true;
  }

  if (!encrypted) {
    // The clear channel needs no key: the client id alone admits its datagrams.
    std::lock_guard lock(mu_);
    c->loggedIn = true;
  }
  {
    FrameWriter info;
    info.u16(kMsgServerInfo).u16(0).u16(c->rec.id);
    std::vector<std::string> nodes;
    {
      std::lock_guard lock(mu_);
      for (const auto& other : conns_)
        if (other->loggedIn && other->rec.connected) nodes.push_back(other->rec.callsign);
    }
    info.u16(static_cast<std::uint16_t>(nodes.size()));
    for (const auto& n : nodes) info.str(n);
    info.u16(static_cast<std::uint16_t>(opts_.codecs.size()));
    for (const auto& codec : opts_.codecs) info.str(codec);
    writeFrame(*c, info.data());
  }
  auto info = expect(kMsgNodeInfo);
  if (!info) return end();
  {
    FrameReader r(*info);
    (void)r.u16();
    Bytes seed, key;
    if (encrypted) {
      seed = r.bytes().value_or(Bytes{});
      key = r.bytes().value_or(Bytes{});
    }
    std::lock_guard lock(mu_);
    c->rec.encrypted = encrypted;
    c->rec.seed = seed;
    c->rec.key = key;
    c->loggedIn = true;
    changed();
  }
  if (encrypted) writeFrame(*c, FrameWriter().u16(kMsgStartUdpEncryption).data());
  expect(0xFFFF);  // records everything until the connection ends
  end();
}

void TestReflector::tickLoop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const Bytes hb = encodeHeartbeat();
  auto nextControl = Clock::now() + opts_.controlTick;
  while (sleepFor(stop, std::chrono::milliseconds(20))) {
    const auto now = Clock::now();
    const bool control = now >= nextControl;
    if (control) nextControl = now + opts_.controlTick;
    std::vector<std::shared_ptr<Conn>> targets, udpDue;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        if (!c->loggedIn || !c->rec.connected) continue;
        if (control) targets.push_back(c);
        if (c->udpAddr && now - c->lastUdpSent >= opts_.udpTick && !opts_.udpSilent) udpDue.push_back(c);
      }
    }
    for (auto& c : targets) writeFrame(*c, hb);
    for (auto& c : udpDue) sendUdp(*c, kUdpHeartbeat, {});
  }
}

void TestReflector::sendUdp(Conn& c, std::uint16_t type, ByteView body) {
  Bytes out;
  SockAddr to;
  {
    std::lock_guard lock(mu_);
    if (!c.udpAddr) return;
    to = *c.udpAddr;
    c.lastUdpSent = std::chrono::steady_clock::now();
    Bytes pt;
    AppendU16(pt, type);
    pt.insert(pt.end(), body.begin(), body.end());
    if (c.rec.encrypted) {
      const std::uint32_t counter = c.txCounter++;
      Bytes iv(c.rec.seed);
      AppendU16(iv, 0);
      AppendU32(iv, counter);
      Bytes aad;
      AppendU32(aad, counter);
      Sealed s = GcmSeal(c.rec.key, iv, aad, pt);
      out = aad;
      out.insert(out.end(), s.tag.begin(), s.tag.end());
      out.insert(out.end(), s.ciphertext.begin(), s.ciphertext.end());
    } else {
      AppendU16(out, type);
      AppendU16(out, c.rec.id);
      AppendU16(out, c.txSeq++);
      out.insert(out.end(), body.begin(), body.end());
    }
  }
  ::sendto(udpFd_.get(), reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()), sys::kNoSignal,
           reinterpret_cast<const sockaddr*>(&to.ss), to.len);
}

void TestReflector::relay(const std::shared_ptr<Conn>& from, ByteView opus) {
  std::vector<std::shared_ptr<Conn>> audioTo, noticeTo;
  bool starting = false;
  std::uint32_t tg = 0;
  {
    std::lock_guard lock(mu_);
    from->rec.audio.emplace_back(opus.begin(), opus.end());
    tg = from->tg;
    starting = !from->talking;
    from->talking = true;
    for (auto& c : conns_) {
      if (!c->loggedIn || !c->rec.connected || tg == 0 || c->tg != tg) continue;
      noticeTo.push_back(c);
      if (c != from) audioTo.push_back(c);
    }
    changed();
  }
  if (starting) {
    const Bytes start = FrameWriter().u16(kMsgTalkerStart).u32(tg).str(from->rec.callsign).take();
    for (auto& c : noticeTo) writeFrame(*c, start);
  }
  Bytes body;
  AppendU16(body, static_cast<std::uint16_t>(opus.size()));
  body.insert(body.end(), opus.begin(), opus.end());
  for (auto& c : audioTo) sendUdp(*c, kUdpAudio, body);
}

void TestReflector::flushFrom(const std::shared_ptr<Conn>& from) {
  std::vector<std::shared_ptr<Conn>> noticeTo;
  std::uint32_t tg = 0;
  bool wasTalking = false;
  {
    std::lock_guard lock(mu_);
    ++from->rec.flushes;
    wasTalking = from->talking;
    from->talking = false;
    tg = from->tg;
    for (auto& c : conns_)
      if (c->loggedIn && c->rec.connected && tg != 0 && c->tg == tg) noticeTo.push_back(c);
    changed();
  }
  if (!wasTalking) return;
  const Bytes stop = FrameWriter().u16(kMsgTalkerStop).u32(tg).str(from->rec.callsign).take();
  for (auto& c : noticeTo) writeFrame(*c, stop);
}

void TestReflector::udpLoop() {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    pollfd fds[2] = {{udpFd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (sys::Poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    SockAddr from;
    from.len = sizeof from.ss;
    // Readable, so this does not block.
    sys::IoSize n = ::recvfrom(udpFd_.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                               reinterpret_cast<sockaddr*>(&from.ss), &from.len);
    if (n <= 0) continue;
    ByteView d(buf.data(), static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mu_);
      ++udpReceived_;
      changed();
    }
    if (opts_.udpSilent) continue;

    std::vector<std::shared_ptr<Conn>> candidates;
    std::shared_ptr<Conn> early;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        if (c->loggedIn) {
          candidates.push_back(c);
        } else if (c->authenticated && d.size() >= 6 && GetU32(d) == 0 && GetU16(d.subspan(4)) == c->rec.id) {
          c->rec.registerBeforeKey = true;
          early = c;
          changed();
        }
      }
    }
    if (early) {
      early->ctl->Shutdown();
      continue;
    }
    for (auto& c : candidates) {
      std::optional<Bytes> pt;
      bool isRegister = false;
      bool answer = false;
      {
        std::lock_guard lock(mu_);
        if (!from.SameIP(c->ctlPeer)) continue;
        if (c->rec.encrypted) {
          if (d.size() >= 14 && GetU32(d) == 0 && GetU16(d.subspan(4)) == c->rec.id) {
            Bytes iv(c->rec.seed);
            AppendU16(iv, c->rec.id);
            AppendU32(iv, 0);
            pt = GcmOpen(c->rec.key, iv, d.first(6), d.subspan(14), d.subspan(6, 8));
            isRegister = pt.has_value();
          }
          if (!pt && d.size() >= 12) {
            Bytes iv(c->rec.seed);
            AppendU16(iv, c->rec.id);
            AppendU32(iv, GetU32(d));
            pt = GcmOpen(c->rec.key, iv, d.first(4), d.subspan(12), d.subspan(4, 8));
          }
        } else if (d.size() >= 6 && GetU16(d.subspan(2)) == c->rec.id) {
          Bytes p(d.begin(), d.begin() + 2);  // the type
          p.insert(p.end(), d.begin() + 6, d.end());
          pt = p;
        }
        if (!pt) continue;
        const bool first = !c->udpAddr;
        if (first && c->registrationsLost < opts_.loseRegistrations) {
          ++c->registrationsLost;
          break;
        }
        // Like svxreflector: only the datagram that makes the address known
        // gets an answer.
        answer = first && (isRegister || !c->rec.encrypted);
        if (answer && c->answersLost < opts_.loseUdpAnswers) {
          ++c->answersLost;
          answer = false;
          c->lastUdpSent = std::chrono::steady_clock::now();  // as if it had gone
        }
        c->udpAddr = from;
        c->rec.udpConfirmed = true;
        if (pt->size() >= 2 && GetU16(*pt) == kUdpHeartbeat) ++c->rec.udpHeartbeats;
        changed();
      }
      if (answer) {
        sendUdp(*c, kUdpHeartbeat, {});
        std::lock_guard lock(mu_);
        c->rec.udpAnsweredAt = std::chrono::steady_clock::now();
        changed();
      }
      if (pt->size() >= 2) {
        const std::uint16_t type = GetU16(*pt);
        if (type == kUdpAudio && pt->size() >= 4) {
          const std::size_t l = GetU16(ByteView(*pt).subspan(2));
          if (pt->size() >= 4 + l) relay(c, ByteView(*pt).subspan(4, l));
        } else if (type == kUdpFlushSamples) {
          flushFrom(c);
        }
      }
      break;
    }
  }
}

ReflectorPair OnOnePort(ServerOptions first, ServerOptions second) {
  for (int tries = 0; tries < 20; ++tries) {
    auto a = std::make_unique<TestReflector>(first);
    if (a->Port() == 0) continue;
    second.port = a->Port();
    auto b = std::make_unique<TestReflector>(second);
    if (b->Port() == a->Port()) return {std::move(a), std::move(b)};
  }
  return {};
}

}  // namespace corvimesh::reflector::testing
