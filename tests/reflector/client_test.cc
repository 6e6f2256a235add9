#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "closed_port.h"
#include "reflector/client.h"
#include "reflector/test_reflector.h"
#include "reflector/wire.h"

namespace corvimesh::reflector {
namespace {

using namespace std::chrono_literals;
using testing::ServerOptions;
using testing::OnOnePort;
using testing::TestReflector;
using corvimesh::testing::ClosedPort;

// Shorter timings than the program's; the log-in itself is the same.
Options fastOptions() {
  Options o;
  o.dial = 3s;
  o.heartbeat = 9s;
  o.udpSetup = 600ms;
  o.udp.registerRetry = 50ms;
  o.udp.heartbeatPeriod = 200ms;
  o.plain.registerRetry = 50ms;
  o.plain.heartbeatPeriod = 200ms;
  return o;
}

// Collects a client's events in order.
class Recorder {
 public:
  OnEvent Fn() {
    return [this](const Event& e) {
      std::lock_guard l(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  std::vector<Event> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits for an event that satisfies `pred`.
  bool Wait(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  bool WaitStatus(EventKind k, const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return Wait([&](const Event& e) { return e.Kind == k && e.Text == text; }, timeout);
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return Wait([&](const Event& e) { return e.Kind == kEventLog && e.Text == text; }, timeout);
  }
  std::optional<Event> WaitFailed(std::chrono::milliseconds timeout = 10s) const {
    if (!Wait([](const Event& e) { return e.Kind == kEventFailed; }, timeout)) return std::nullopt;
    for (const auto& e : Events())
      if (e.Kind == kEventFailed) return e;
    return std::nullopt;
  }
  // Each event as one line: "S<kind>:<text>" or "L:<log>".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      out.push_back(e.Kind != kEventLog ? fmt::format("S{}:{}", static_cast<int>(e.Kind), e.Text) : "L:" + e.Text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

Config configFor(const TestReflector& srv, std::uint32_t tg = 2261) {
  return Config{.Host = "127.0.0.1", .Port = srv.Port(), .Callsign = "YO1ABC", .AuthKey = "secret", .StartTG = tg};
}

std::vector<std::uint16_t> withoutHeartbeats(std::vector<std::uint16_t> types) {
  std::erase(types, kMsgHeartbeat);
  return types;
}

TEST(ClientTest, Protocol3LogInWithTLS) {
  TestReflector srv;
  Recorder rec;
  Options opts = fastOptions();
  // Heartbeats all through the log-in: one slipping in clear during the TLS
  // upgrade would break the handshake.
  opts.heartbeat = 5ms;
  Config cfg = configFor(srv);
  cfg.Callsign = "yo1abc";  // reflectors match callsigns upper-case
  auto c = Client::New(cfg, rec.Fn(), opts);
  c->Start();
  ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat")) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
  ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) {
    auto cl = s.Clients();
    return !cl.empty() && !cl[0].selectedTGs.empty();
  }));

  const std::string addr = fmt::format("127.0.0.1:{}", srv.Port());
  std::vector<std::string> want = {
      "S0:conectare la " + addr + " (cel mult 3 s)",
      "L:TCP deschis către " + addr,
      "L:→ ProtoVer 3.0",
      "S0:aștept răspunsul serverului (cel mult 10 s)",
      "L:← CAInfo",
      "L:→ CABundleRequest",
      "S0:descarc certificatul reflectorului (cel mult 10 s)",
      fmt::format("L:← CABundle ({} caractere)", srv.CaPEM().size()),
      "L:→ StartEncryptionRequest",
      "S0:pregătesc conexiunea criptată (cel mult 10 s)",
      "S0:criptez conexiunea (cel mult 10 s)",
      "L:canal criptat",
      "S0:mă autentific (cel mult 10 s)",
      "L:← AuthChallenge (20 octeți)",
      "L:→ AuthResponse pentru „YO1ABC”",
      "S0:aștept confirmarea (cel mult 10 s)",
      "L:← AuthOk",
      "S0:aștept datele serverului (cel mult 10 s)",
      "L:← ServerInfo (id=1, codecuri: OPUS)",
      "L:→ NodeInfo",
      "S0:pregătesc canalul audio (cel mult 1 s)",
      "L:UDP: comunicare bidirecțională confirmată",
      "L:→ SelectTG 2261",
      "S1:conectat",
  };
  // StartUdpEncryption and the UDP answer race; only the order of the others is fixed.
  auto lines = rec.Lines();
  EXPECT_EQ(std::erase(lines, "L:← StartUdpEncryption"), 1u);
  EXPECT_EQ(lines, want);

  auto cl = srv.Clients().at(0);
  EXPECT_TRUE(cl.tls);
  EXPECT_TRUE(cl.hmacOk);
  EXPECT_EQ(cl.callsign, "YO1ABC");
  EXPECT_TRUE(cl.encrypted);
  EXPECT_FALSE(cl.registerBeforeKey);
  EXPECT_EQ(cl.key.size(), 16u);
  EXPECT_EQ(cl.seed.size(), 6u);
  EXPECT_EQ(cl.selectedTGs, std::vector<std::uint32_t>{2261});
  EXPECT_EQ(withoutHeartbeats(cl.frameTypes),
            (std::vector<std::uint16_t>{kMsgProtoVer, kMsgCaBundleRequest, kMsgStartEncryptionRequest, kMsgAuthResponse,
                                        kMsgNodeInfo, kMsgSelectTg}));
  EXPECT_GT(cl.frameTypes.size(), 6u);  // heartbeats did go out
  c->Close();
}

// The reflector's next control frame can be 10 s away: "conectat" must not
// wait for it.
TEST(ClientTest, ConnectedAsSoonAsTheUdpAnswerArrives) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "encrypted");
    TestReflector srv({.downgrade = plain, .controlTick = 10s});
    Recorder rec;
    Options o;  // the program's timings
    auto c = Client::New(configFor(srv, 0), rec.Fn(), o);
    c->Start();
    ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat", 5s)) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
    const auto connectedAt = std::chrono::steady_clock::now();
    auto answered = srv.Clients().at(0).udpAnsweredAt;
    ASSERT_TRUE(answered);
    EXPECT_LT(connectedAt - *answered, 2s);
    // Start talkgroup 0: no SelectTG, ever.
    std::this_thread::sleep_for(100ms);
    auto types = srv.Clients().at(0).frameTypes;
    EXPECT_EQ(std::count(types.begin(), types.end(), kMsgSelectTg), 0);
    c->Close();
  }
}

// The reflector answers only the first register it takes; a register lost
// on the way is sent again, and an answer lost on the way is made up for by
// the server's next UDP heartbeat.
TEST(ClientTest, LostUdpRegistrationOrAnswerStillConnects) {
  struct Case {
    const char* name;
    ServerOptions server;
  } cases[] = {
      {"register lost", {.loseRegistrations = 2}},
      {"answer lost", {.loseUdpAnswers = 1, .udpTick = 1s}},
      {"plain: heartbeat lost", {.downgrade = true, .loseRegistrations = 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestReflector srv(tc.server);
    Recorder rec;
    Options o;  // the program's timings
    auto c = Client::New(configFor(srv), rec.Fn(), o);
    const auto t0 = std::chrono::steady_clock::now();
    c->Start();
    ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat", 5s)) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    c->Close();
  }
}

// The reflector takes UDP only from the control connection's IP: with a name
// that resolves to both loopbacks, audio goes where TCP went.
TEST(ClientTest, UdpGoesWhereTheControlConnectionWent) {
  for (const std::string bind : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(bind);
    // The same port on the other loopback is held closed: refused, whatever
    // else runs on the machine. (A port free there may be taken here: then
    // another one.)
    std::unique_ptr<ClosedPort> closed;
    std::unique_ptr<TestReflector> server;
    for (int tries = 0; tries < 20 && !server; ++tries) {
      closed = std::make_unique<ClosedPort>(SOCK_STREAM, bind == "::1" ? "127.0.0.1" : "::1");
      ASSERT_TRUE(closed->Held());
      server = std::make_unique<TestReflector>(ServerOptions{.bindHost = bind, .port = closed->Port()});
      if (server->Port() != closed->Port()) server.reset();
    }
    ASSERT_TRUE(server);
    TestReflector& srv = *server;
    const int port = srv.Port();
    Options o = fastOptions();
    // Both families, the refusing one first.
    o.resolve = [bind](std::string_view, int p) -> Result<std::vector<SockAddr>> {
      auto v4 = resolve("127.0.0.1", p, SOCK_STREAM);
      auto v6 = resolve("::1", p, SOCK_STREAM);
      if (!v4 || !v6) return Fail("no loopback");
      return bind == "::1" ? std::vector<SockAddr>{*v4, *v6} : std::vector<SockAddr>{*v6, *v4};
    };
    Recorder rec;
    Config cfg = configFor(srv);
    cfg.Host = "both.loopback.test";
    auto c = Client::New(cfg, rec.Fn(), o);
    c->Start();
    ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat")) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
    EXPECT_TRUE(srv.Clients().at(0).udpConfirmed);
    EXPECT_TRUE(rec.WaitLog(fmt::format("TCP deschis către both.loopback.test:{}", port), 0ms));
    c->Close();
  }
}

// svxreflector sends a heartbeat every 10 s and drops a client silent for
// 15 s; a server that stops answering ends the session the same way.
TEST(ClientTest, SilentServerEndsTheSession) {
  struct Case {
    const char* name;
    ServerOptions server;
    std::chrono::milliseconds atLeast;  // from the start of the log-in
  } cases[] = {
      // The whole limit after the server information, also on the plain
      // channel, where nothing else comes on the control connection.
      {"after the log-in", {.udpTick = 1h, .controlTick = 1h}, 950ms},
      {"after the log-in, plain", {.downgrade = true, .udpTick = 1h, .controlTick = 1h}, 950ms},
      {"during the log-in", {.mute = true}, 250ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestReflector srv(tc.server);
    Options o = fastOptions();
    o.udpSetup = 5s;
    o.rxTimeout = 1s;
    o.stepTimeout = 300ms;
    Recorder rec;
    auto c = Client::New(configFor(srv), rec.Fn(), o);
    const auto t0 = std::chrono::steady_clock::now();
    c->Start();
    auto failed = rec.WaitFailed(5s);
    ASSERT_TRUE(failed) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(failed->Text, "serverul nu mai răspunde (nimic primit în 1 s)");
    EXPECT_EQ(failed->Retry, Retry::Backoff());
    EXPECT_GT(took, tc.atLeast);
    EXPECT_LT(took, 3s);
    c->Close();
  }
}

TEST(ClientTest, CertificateRequestIsAnsweredThenTheAuthKeyLogsIn) {
  TestReflector srv({.askCsr = true});
  Recorder rec;
  auto c = Client::New(configFor(srv), rec.Fn(), fastOptions());
  c->Start();
  ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat"));
  EXPECT_TRUE(rec.WaitLog("← ClientCsrRequest", 0ms));
  EXPECT_TRUE(rec.WaitLog("→ ClientCsr", 0ms));
  EXPECT_TRUE(srv.Clients().at(0).hmacOk);

  const std::string pem = srv.Clients().at(0).csrPEM;
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key), 1);
  // What SvxLink's node makes: a reflector compares keys of one type only.
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "YO1ABC");
  X509_REQ_free(req);
  c->Close();
}

TEST(ClientTest, ChainThroughAnIntermediateTheServerSends) {
  TestReflector srv({.intermediate = true});
  Recorder rec;
  auto c = Client::New(configFor(srv), rec.Fn(), fastOptions());
  c->Start();
  EXPECT_TRUE(rec.WaitStatus(kEventConnected, "conectat")) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
  EXPECT_TRUE(srv.Clients().at(0).tls);
  c->Close();
}

TEST(ClientTest, DowngradeUsesThePlainChannel) {
  struct Case {
    const char* name;
    bool onlyMajor;
  } cases[] = {{"2.0", false}, {"major only", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestReflector srv({.downgrade = true, .downgradeMajor = 2, .downgradeMinor = 0, .downgradeOnlyMajor = tc.onlyMajor,
                       .controlTick = 1h});
    Recorder rec;
    auto c = Client::New(configFor(srv), rec.Fn(), fastOptions());
    c->Start();
    ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat")) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
    std::vector<std::string> want = {
        "L:← server cere protocol 2.0 (fără TLS)",
        "L:→ ProtoVer 2.0",
        "L:← AuthChallenge (20 octeți)",
        "L:→ AuthResponse pentru „YO1ABC”",
        "S0:aștept confirmarea (cel mult 10 s)",
        "L:← AuthOk",
        "S0:aștept datele serverului (cel mult 10 s)",
        "L:← ServerInfo (id=1, codecuri: OPUS)",
        "L:→ NodeInfo",
        "S0:stabilesc canalul audio (cel mult 1 s)",
        "L:canal audio necriptat (protocol 2.x)",
        "L:→ SelectTG 2261",
        "S1:conectat",
    };
    auto lines = rec.Lines();
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(want.size()), lines.end()), want);
    ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) { return s.Clients().at(0).selectedTGs.size() == 1; }));
    auto cl = srv.Clients().at(0);
    ASSERT_EQ(cl.protoVerFrames.size(), 2u);
    EXPECT_EQ(frame(cl.protoVerFrames[1]), (Bytes{0x00, 0x00, 0x00, 0x06, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_FALSE(cl.tls);
    EXPECT_FALSE(cl.encrypted);
    EXPECT_TRUE(cl.hmacOk);
    c->Close();
  }
}

// Two stations on one talkgroup hear each other, through the reflector's relay.
TEST(ClientTest, AudioBothWaysOnBothChannels) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "encrypted");
    TestReflector srv({.downgrade = plain});
    Recorder ra, rb;
    auto a = Client::New(configFor(srv), ra.Fn(), fastOptions());
    a->Start();
    ASSERT_TRUE(ra.WaitStatus(kEventConnected, "conectat"));
    Config second = configFor(srv);
    second.Callsign = "YO2XYZ";
    auto b = Client::New(std::move(second), rb.Fn(), fastOptions());
    b->Start();
    ASSERT_TRUE(rb.WaitStatus(kEventConnected, "conectat"));
    ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) {
      auto cl = s.Clients();
      return cl.size() == 2 && cl[0].udpConfirmed && cl[1].udpConfirmed && cl[0].selectedTGs.size() == 1 &&
             cl[1].selectedTGs.size() == 1;
    }));

    // Ids come after a reserved field in ServerInfo; the second client's
    // audio only works with its own.
    EXPECT_TRUE(rb.WaitLog("← ServerInfo (id=2, codecuri: OPUS)", 0ms));

    const Bytes packet(40, 0x7A);
    a->SendAudio(packet);
    auto got = b->Audio.PopFor(3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet, packet);
    // The talker is shown by callsign, to the others only.
    EXPECT_TRUE(rb.Wait([](const Event& e) { return e.Kind == kEventTalker && e.Text == "YO1ABC"; }));
    a->Flush();
    EXPECT_TRUE(rb.Wait([](const Event& e) { return e.Kind == kEventTalker && e.Text.empty(); }));
    EXPECT_TRUE(ra.WaitLog("← TalkerStop YO1ABC pe TG 2261"));
    EXPECT_FALSE(ra.Wait([](const Event& e) { return e.Kind == kEventTalker; }, 0ms));
    EXPECT_TRUE(srv.WaitUntil([](const TestReflector& s) { return s.Clients()[0].flushes == 1; }));

    b->SendAudio(Bytes{1, 2, 3});
    got = a->Audio.PopFor(3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet, (Bytes{1, 2, 3}));

    srv.SendAudio(0, Bytes{9});
    got = a->Audio.PopFor(3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet, Bytes{9});
    EXPECT_EQ(srv.Clients()[1].audio.size(), 1u);
    a->Close();
    b->Close();
  }
}

TEST(ClientTest, ControlMessagesAfterTheLogIn) {
  TestReflector srv({.controlTick = 1h});
  Recorder rec;
  auto c = Client::New(configFor(srv, 0), rec.Fn(), fastOptions());
  c->SendAudio(Bytes{1});  // no channel yet: dropped
  c->Flush();
  c->Start();
  ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat"));
  ASSERT_TRUE(rec.WaitLog("← StartUdpEncryption"));
  const std::size_t before = rec.Lines().size();

  srv.SendControl(0, Bytes{});      // length 0: skipped
  srv.SendControl(0, Bytes{0x00});  // length 1: skipped
  srv.SendControl(0, FrameWriter().u16(kMsgNodeJoined).str("YO2XYZ").data());
  srv.SendControl(0, FrameWriter().u16(kMsgNodeLeft).str("YO3QRP").data());
  srv.SendControl(0, FrameWriter().u16(kMsgNodeList).u16(0).data());
  srv.SendControl(0, FrameWriter().u16(kMsgRequestQsy).u32(2262).data());
  srv.SendControl(0, FrameWriter().u16(kMsgTalkerStart).u32(2261).str("YO2XYZ").data());
  srv.SendControl(0, FrameWriter().u16(kMsgTalkerStop).u32(2261).str("YO2XYZ").data());
  srv.SendControl(0, FrameWriter().u16(kMsgTalkerStart).u32(2261).data());  // callsign missing
  srv.SendControl(0, Bytes{0x12, 0x34});
  ASSERT_TRUE(rec.WaitLog("← necunoscut(4660)"));
  auto lines = rec.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            (std::vector<std::string>{"L:a intrat YO2XYZ", "L:a ieșit YO3QRP", "L:← NodeList",
                                      "L:serverul propune trecerea pe TG 2262", "L:← TalkerStart YO2XYZ pe TG 2261",
                                      "S4:YO2XYZ", "L:← TalkerStop YO2XYZ pe TG 2261", "S4:",
                                      "L:← TalkerStart  pe TG 2261", "S4:", "L:← necunoscut(4660)"}));

  c->SelectTalkgroup(91);
  ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) { return s.Clients()[0].selectedTGs.size() == 1; }));
  EXPECT_EQ(srv.Clients()[0].selectedTGs, std::vector<std::uint32_t>{91});
  EXPECT_FALSE(rec.WaitLog("→ SelectTG 91", 100ms));  // nothing is logged for it

  // A frame above the limit ends the session; nothing of its payload is needed.
  Bytes big;
  AppendU32(big, kMaxFrame + 1);
  srv.SendRaw(0, big);
  auto failed = rec.WaitFailed();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text, "cadru de 1048577 octeți — peste limită");
  c->Close();
}

TEST(ClientTest, HeartbeatEveryPeriod) {
  TestReflector srv({.controlTick = 1h});
  Recorder rec;
  Options o = fastOptions();
  o.heartbeat = 50ms;
  auto c = Client::New(configFor(srv), rec.Fn(), o);
  c->Start();
  ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) {
    auto cl = s.Clients();
    return !cl.empty() && std::count(cl[0].frameTypes.begin(), cl[0].frameTypes.end(), kMsgHeartbeat) >= 3;
  }));
  for (const auto& e : rec.Events()) EXPECT_NE(e.Text, "→ Heartbeat");
  c->Close();
}

struct FailureCase {
  const char* name;
  ServerOptions server;
  std::string authKey;
  std::string want;       // the failure text; empty: see wantPrefix
  std::string wantPrefix;
  std::string notWant;
  Retry retry;            // what the failure allows
};

TEST(ClientTest, EveryFailureIsReportedOnceAndLast) {
  const FailureCase cases[] = {
      {"access denied", {}, "wrong", "server: Access denied", "", "", Retry::Never(UserFix::kSecret)},
      {"other server error", {.loginError = "Too many connections"}, "secret", "server: Too many connections", "", "",
       Retry::AfterServerError()},
      {"no Opus", {.codecs = {"GSM", "SPEEX"}}, "secret", "reflectorul nu folosește Opus (oferă: GSM, SPEEX)", "", "",
       Retry::Never(UserFix::kServer)},
      {"StartEncryption before CABundle", {.startEncryptionFirst = true}, "secret",
       "serverul a cerut criptare fără să trimită certificatul CA", "", "", Retry::Backoff()},
      {"unreadable CA", {.caBundle = "this is no certificate"}, "secret",
       "certificatul CA al reflectorului nu se poate citi", "", "", Retry::Backoff()},
      {"certificate from another CA", {.caBundle = TestReflector::OtherCaPEM()}, "secret", "", "certificat: ", "",
       Retry::Never(UserFix::kCertificate)},
      {"silent UDP, no LocalHost", {.udpSilent = true}, "secret", "canalul audio nu răspunde", "", "", Retry::Backoff()},
      {"lost after AuthOk", {.dropAfterAuthOk = true}, "secret", "conexiune închisă de server", "", "", Retry::Backoff()},
      {"lost before AuthOk", {.dropBeforeAuthOk = true}, "secret", "", "", "conexiune închisă de server",
       Retry::Backoff()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestReflector srv(tc.server);
    Recorder rec;
    Config cfg = configFor(srv);
    cfg.AuthKey = tc.authKey;
    auto c = Client::New(cfg, rec.Fn(), fastOptions());
    c->Start();
    auto failed = rec.WaitFailed();
    ASSERT_TRUE(failed) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
    if (!tc.want.empty()) {
      EXPECT_EQ(failed->Text, tc.want);
    }
    if (!tc.wantPrefix.empty()) {
      EXPECT_EQ(failed->Text.rfind(tc.wantPrefix, 0), 0u) << failed->Text;
    }
    if (!tc.notWant.empty()) {
      EXPECT_NE(failed->Text, tc.notWant);
      EXPECT_FALSE(failed->Text.empty());
    }
    EXPECT_EQ(failed->Retry, tc.retry);
    std::this_thread::sleep_for(100ms);
    auto events = rec.Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.Kind == kEventFailed; }), 1);
    EXPECT_EQ(events.back().Kind, kEventFailed);
    EXPECT_FALSE(rec.WaitStatus(kEventConnected, "conectat", 0ms));
    c->Close();
  }
}

TEST(ClientTest, UnreadableCAFailsAfterTheEncryptionStatus) {
  TestReflector srv({.caBundle = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"});
  Recorder rec;
  auto c = Client::New(configFor(srv), rec.Fn(), fastOptions());
  c->Start();
  ASSERT_TRUE(rec.WaitFailed());
  auto lines = rec.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "S0:criptez conexiunea (cel mult 10 s)");
  EXPECT_EQ(lines.back(), "S2:certificatul CA al reflectorului nu se poate citi");
}

TEST(ClientTest, BlankAuthKeyFailsBeforeAnyTraffic) {
  TestReflector srv;
  Recorder rec;
  Config cfg = configFor(srv);
  cfg.AuthKey = "   ";
  auto c = Client::New(cfg, rec.Fn(), fastOptions());
  c->Start();
  const auto failed = rec.WaitFailed();
  ASSERT_TRUE(failed);
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"S2:lipsește auth key-ul — completează-l în profil"});
  // Known before any traffic, and no retry would bring a key.
  EXPECT_EQ(failed->Retry, Retry::Never());
  c->Close();
  EXPECT_EQ(srv.Accepted(), 0);
}

TEST(ClientTest, ConnectFailureCarriesTheSystemMessage) {
  ClosedPort closed(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(closed.Held());
  Recorder rec;
  auto c = Client::New(Config{.Host = "127.0.0.1", .Port = closed.Port(), .Callsign = "X", .AuthKey = "k"}, rec.Fn(),
                       fastOptions());
  c->Start();
  auto failed = rec.WaitFailed();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->Text.find("refused"), std::string::npos) << failed->Text;
}

TEST(ClientTest, SilentAudioFallsBackOnceToLocalHost) {
  auto pair = OnOnePort({.udpSilent = true}, {.bindHost = "::1"});
  ASSERT_TRUE(pair.first);
  TestReflector &first = *pair.first, &local = *pair.second;
  Recorder rec;
  Config cfg = configFor(first);
  cfg.LocalHost = "::1";
  auto c = Client::New(cfg, rec.Fn(), fastOptions());
  c->Start();
  ASSERT_TRUE(rec.WaitStatus(kEventConnected, "conectat")) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
  auto lines = rec.Lines();
  auto at = std::find(lines.begin(), lines.end(), "L:canalul audio nu s-a stabilit — încerc ::1");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at + 1), fmt::format("S0:conectare la [::1]:{} (cel mult 3 s)", first.Port()));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == 'S' && l[1] == '2'; }),
            0);
  // A whole new attempt: new connection, new key and seed.
  auto a = first.Clients().at(0), b = local.Clients().at(0);
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.seed, b.seed);
  EXPECT_EQ(first.Accepted(), 1);
  // The first attempt's connection and channel were closed before the second.
  EXPECT_TRUE(first.WaitUntil([](const TestReflector& s) { return !s.Clients().at(0).connected; }));
  c->Close();
}

TEST(ClientTest, OnlyOneFallback) {
  auto pair = OnOnePort({.udpSilent = true}, {.bindHost = "::1", .udpSilent = true});
  ASSERT_TRUE(pair.first);
  TestReflector &first = *pair.first, &local = *pair.second;
  Recorder rec;
  Config cfg = configFor(first);
  cfg.LocalHost = "::1";
  auto c = Client::New(cfg, rec.Fn(), fastOptions());
  c->Start();
  auto failed = rec.WaitFailed();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text, "canalul audio nu răspunde");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.Accepted(), 1);
  EXPECT_EQ(local.Accepted(), 1);
  c->Close();
}

TEST(ClientTest, NothingIsReportedAfterClose) {
  // Close at different points of the log-in, including the TLS upgrade and
  // the wait for the audio channel.
  for (int i = 0; i < 12; ++i) {
    TestReflector srv({.udpSilent = (i % 2) == 0});
    Recorder rec;
    Options o = fastOptions();
    o.udpSetup = 5s;
    auto c = Client::New(configFor(srv), rec.Fn(), o);
    c->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 4));
    const auto t0 = std::chrono::steady_clock::now();
    c->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    const std::size_t n = rec.Events().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec.Events().size(), n);
    for (const auto& e : rec.Events()) EXPECT_NE(e.Kind, kEventFailed);
    c->SendAudio(Bytes{1});
    c->Flush();
    c->SelectTalkgroup(5);
    c->Close();
  }
}

}  // namespace
}  // namespace corvimesh::reflector
