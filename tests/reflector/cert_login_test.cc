// Log-ins that involve the station's certificate and the reflector's CA
// bundle, against the test reflector with real TLS.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "reflector/ca_trust.h"
#include "reflector/client.h"
#include "reflector/credentials.h"
#include "reflector/test_crypto.h"
#include "reflector/test_reflector.h"
#include "reflector/wire.h"

namespace corvimesh::reflector {
namespace {

using namespace std::chrono_literals;
using testing::ServerOptions;
using testing::TestReflector;

Options fastOptions() {
  Options o;
  o.dial = 3s;
  o.udpSetup = 2s;
  o.udp.registerRetry = 50ms;
  o.udp.heartbeatPeriod = 200ms;
  return o;
}

class Events {
 public:
  OnEvent Fn() {
    return [this](const Event& e) {
      std::lock_guard l(mu_);
      lines_.push_back(e.Kind != kEventLog ? fmt::format("S{}:{}", static_cast<int>(e.Kind), e.Text) : "L:" + e.Text);
      cv_.notify_all();
    };
  }
  bool Wait(const std::string& line, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  bool Has(const std::string& line) { return Wait(line, 0ms); }
  std::string Dump() {
    std::lock_guard l(mu_);
    return fmt::format("{}", fmt::join(lines_, "\n"));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

const std::string kConnected = fmt::format("S{}:conectat", static_cast<int>(kEventConnected));

Config configFor(const TestReflector& srv, std::shared_ptr<Credentials> keys, std::shared_ptr<CaTrust> trust = nullptr) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = srv.Port();
  c.Callsign = "YO1ABC";
  c.AuthKey = "secret";
  c.Email = "yo1abc@example.org";
  c.Keys = std::move(keys);
  c.Trust = std::move(trust);
  return c;
}

// Logs in once with a fresh client and logs out again.
void logInOnce(const Config& cfg, const std::string& what) {
  SCOPED_TRACE(what);
  Events ev;
  auto c = Client::New(cfg, ev.Fn(), fastOptions());
  c->Start();
  EXPECT_TRUE(ev.Wait(kConnected)) << ev.Dump();
  c->Close();
}

TEST(CertLoginTest, SameKeyAcrossLogInsAndAHeldRsaRequestLetsUsIn) {
  // The reflector already holds a request for the callsign from a SvxLink
  // node (an RSA key of its own): ours is compared with it and the log-in
  // goes on with the auth key.
  auto node = Credentials::InMemory()->Request("YO1ABC", "");
  ASSERT_TRUE(node);
  TestReflector srv({.askCsr = true, .heldCsrPEM = *node});
  auto keys = Credentials::InMemory();

  logInOnce(configFor(srv, keys), "first");
  logInOnce(configFor(srv, keys), "second");

  auto clients = srv.Clients();
  ASSERT_EQ(clients.size(), 2u);
  auto k1 = testing::RequestKey(clients[0].csrPEM);
  auto k2 = testing::RequestKey(clients[1].csrPEM);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(EVP_PKEY_get_base_id(k1.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_eq(k1.get(), k2.get()), 1);
  // The node's request was replaced once (by our first one), not at every log-in.
  EXPECT_EQ(srv.CsrReplaced(), 1);
  EXPECT_TRUE(clients[1].hmacOk);
}

// Signed by the root directly, or by an issuing CA that the server trusts
// only through its root (svxreflector's own layout): the client presents
// the chain the reflector sent.
TEST(CertLoginTest, IssuedCertificateIsKeptAndPresentedAtTheNextLogIn) {
  for (const bool issuingCa : {false, true}) {
    SCOPED_TRACE(issuingCa ? "issuing CA" : "root CA");
    TestReflector srv({.intermediate = issuingCa, .askCsr = true, .issueCert = true});
    auto keys = Credentials::InMemory();
    Events ev;
    auto c = Client::New(configFor(srv, keys), ev.Fn(), fastOptions());
    c->Start();
    // The reflector sends the certificate and expects the client to come
    // back with it: no auth key is asked for then.
    ASSERT_TRUE(ev.Wait(kConnected)) << ev.Dump();
    EXPECT_TRUE(ev.Has("L:← ClientCert")) << ev.Dump();
    c->Close();

    auto clients = srv.Clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_FALSE(clients[0].csrPEM.empty());
    EXPECT_EQ(clients[1].certCN, "YO1ABC");
    EXPECT_TRUE(clients[1].csrPEM.empty());
    EXPECT_EQ(std::count(clients[1].frameTypes.begin(), clients[1].frameTypes.end(), kMsgAuthResponse), 0);

    // Later log-ins present it at once.
    logInOnce(configFor(srv, keys), "with the kept certificate");
    clients = srv.Clients();
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[2].certCN, "YO1ABC");
  }
}

TEST(CertLoginTest, CABundleIsTrustedOnFirstUseAndAChangedOneRefused) {
  TestReflector srv;
  auto keys = Credentials::InMemory();
  auto trust = std::make_shared<MemoryCaTrust>();
  logInOnce(configFor(srv, keys, trust), "first use");
  EXPECT_EQ(trust->Kept(), CaDigest(srv.CaPEM()));
  logInOnce(configFor(srv, keys, trust), "same bundle");

  // The reflector (or someone in between) now presents another CA.
  TestReflector other({.caBundle = TestReflector::OtherCaPEM()});
  Events ev;
  auto c = Client::New(configFor(other, keys, trust), ev.Fn(), fastOptions());
  c->Start();
  const std::string refused =
      fmt::format("S{}:{} (amprenta nouă {})", static_cast<int>(kEventFailed), kErrCaChanged.message(),
                  ShortDigest(CaDigest(TestReflector::OtherCaPEM())));
  EXPECT_TRUE(ev.Wait(refused)) << ev.Dump();
  c->Close();
  EXPECT_EQ(trust->Kept(), CaDigest(srv.CaPEM()));
  EXPECT_EQ(trust->Offered(), CaDigest(TestReflector::OtherCaPEM()));
  // Nothing went on to the TLS upgrade.
  EXPECT_FALSE(other.Clients().at(0).tls);
  auto types = other.Clients().at(0).frameTypes;
  EXPECT_EQ(std::count(types.begin(), types.end(), kMsgStartEncryptionRequest), 0);
}

}  // namespace
}  // namespace corvimesh::reflector
