// A session with real DMR links against a master on loopback that goes
// away, comes back or refuses us; timings shortened so each test takes
// seconds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hbp/test_master.h"
#include "session/dmr_link.h"
#include "session/queue_engine.h"
#include "session/session.h"
#include "store/store.h"
#include "test_dir.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using hbp::test::MasterOptions;
using hbp::test::TestMaster;
using testing::QueueEngine;

constexpr auto kWait = 5s;
constexpr std::uint32_t kDmrId = 2260001;

hbp::ClientOptions Fast() {
  hbp::ClientOptions o;
  o.pollInterval = 20ms;
  o.pingInterval = 100ms;
  o.loginRetry = 300ms;
  o.loginTimeout = 1500ms;
  o.log = [](std::string_view) {};
  return o;
}

class DmrSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-dmr-session");
    auto st = store::Store::OpenIn(dir_.string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartMaster(MasterOptions o = {}) {
    auto m = TestMaster::Start(std::move(o));
    ASSERT_TRUE(m) << m.error().message();
    master_ = std::move(*m);
  }
  // The master stops and a new one starts on the same port.
  void RestartMaster(std::chrono::milliseconds gone) {
    const std::uint16_t port = master_->Port();
    master_.reset();
    std::this_thread::sleep_for(gone);
    StartMaster({.port = port});
  }

  void Connect(const std::string& secret = MasterOptions{}.password) {
    LinkFactories f;
    f.dmr = [this](audio::EngineInterface& e, OnEvent cb) {
      ++linksMade_;
      return NewDmrLinkWithOptions(e, std::move(cb), Fast());
    };
    f.reconnect.first = 100ms;
    f.reconnect.max = 400ms;
    session_ = Session::New(engine_, *store_, f);
    store::Profile p{.ID = "p1", .Name = "Test", .Mode = "DMR", .Host = "127.0.0.1", .Port = master_->Port(),
                     .Identity = std::to_string(kDmrId), .Secret = secret, .StartTG = "9", .LocalHost = ""};
    ASSERT_TRUE(session_->Connect(p));
  }

  bool WaitStatus(std::string_view status, std::chrono::milliseconds timeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (session_->State().Status != status) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The master has seen a subscription (header and terminator) to `tg` from us.
  bool WaitSubscribed(std::uint32_t tg) {
    return master_->WaitFor(
        [&](const std::vector<hbp::test::Datagram>& all) {
          int parts = 0;
          for (const auto& d : all) {
            auto v = hbp::ParseVoice(d.data);
            if (v && v->Dst == tg && v->Src == kDmrId && (v->IsStart() || v->IsEnd())) ++parts;
          }
          return parts >= 2;
        },
        kWait);
  }

  bool LogHas(std::string_view tail) const {
    const auto log = session_->Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(tail); });
  }

  std::atomic<int> linksMade_{0};
  std::filesystem::path dir_;
  QueueEngine engine_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<TestMaster> master_;
  std::unique_ptr<Session> session_;
};

// A restart is over before the log-in deadline: the link logs in again by
// itself and renews the talkgroup picked since the start.
TEST_F(DmrSessionTest, MasterRestartMidSessionLogsInAgain) {
  store::Settings s = store_->GetSettings();
  s.Callsign = "yo3abc";
  ASSERT_TRUE(store_->SaveSettings(s));
  StartMaster();
  Connect();
  ASSERT_TRUE(WaitStatus("conectat"));
  // The master shows the callsign as callsigns are written, whatever was typed.
  const auto configs = master_->ReceivedWithTag("RPTC");
  ASSERT_FALSE(configs.empty());
  EXPECT_EQ(std::string(configs[0].data.begin() + 8, configs[0].data.begin() + 16), "YO3ABC  ");
  ASSERT_TRUE(session_->SelectTalkgroup("91"));
  ASSERT_TRUE(WaitSubscribed(91));

  RestartMaster(50ms);
  ASSERT_TRUE(master_->WaitLogins(1, kWait));
  EXPECT_TRUE(WaitSubscribed(91));
  EXPECT_TRUE(WaitStatus("conectat"));
  EXPECT_EQ(session_->State().Talkgroup, "91");
  EXPECT_EQ(engine_.mode(), audio::kModeDmr);
  EXPECT_EQ(linksMade_, 1);
}

// Gone for longer than a log-in lasts: the session's back-off brings a new
// link once the master is back.
TEST_F(DmrSessionTest, MasterGoneForLongIsReconnectedByBackoff) {
  StartMaster();
  Connect();
  ASSERT_TRUE(WaitStatus("conectat"));
  const std::uint16_t port = master_->Port();
  master_.reset();

  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!session_->State().Detail.starts_with("reconectare în ") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  const State waiting = session_->State();
  EXPECT_EQ(waiting.Status, "conectare");
  const std::string refused = "adresa 127.0.0.1:" + std::to_string(port) + " refuză conexiunea";
  EXPECT_EQ(waiting.Detail, "reconectare în 1 s (" + refused + ")");
  std::this_thread::sleep_for(2500ms);  // attempts fail meanwhile
  EXPECT_GE(linksMade_, 2);

  StartMaster({.port = port});
  ASSERT_TRUE(WaitStatus("conectat"));
  EXPECT_TRUE(WaitSubscribed(9));
  EXPECT_TRUE(LogHas("reconectare în 1 s (" + refused + ")"));
}

// The master stops in the middle of an over with the key held: the over
// ends in the state at once and says so; when the master is back, the key
// still held sends nothing until it is let go and pressed again.
TEST_F(DmrSessionTest, MasterStoppedInTheMiddleOfAnOverEndsItAndTheHeldKeyMustBePressedAgain) {
  StartMaster();
  Connect();
  ASSERT_TRUE(WaitStatus("conectat"));
  ASSERT_TRUE(WaitSubscribed(9));
  // The microphone, at its own pace.
  std::jthread mic([this](std::stop_token stop) {
    const std::vector<std::int16_t> block(160, 1000);
    while (!stop.stop_requested()) {
      engine_.Capture(block);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto ourVoice = [&](std::size_t n, std::chrono::milliseconds timeout = kWait) {
    return master_->WaitFor(
        [&](const std::vector<hbp::test::Datagram>& all) {
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const hbp::test::Datagram& d) {
                   auto v = hbp::ParseVoice(d.data);
                   return v && v->Src == kDmrId && v->IsVoiceContent();
                 })) >= n;
        },
        timeout);
  };
  session_->Press(ptt::PttSource::kKey);
  ASSERT_TRUE(ourVoice(3));

  const std::uint16_t port = master_->Port();
  master_.reset();
  const auto stopped = std::chrono::steady_clock::now();
  const auto end = stopped + kWait;
  while (session_->State().Transmitting && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  const State cut = session_->State();
  ASSERT_FALSE(cut.Transmitting);
  // Well before the log-in again gives up (Fast(): 1.5 s): at the first refused datagram.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1000ms);
  EXPECT_EQ(cut.Status, "conectare");
  const std::string refused = "adresa 127.0.0.1:" + std::to_string(port) + " refuză conexiunea";
  EXPECT_EQ(cut.TransmitCut, "emisie întreruptă de conexiune (" + refused + "); apasă din nou ca să vorbești");
  EXPECT_TRUE(LogHas(cut.TransmitCut));

  std::this_thread::sleep_for(300ms);
  StartMaster({.port = port});
  ASSERT_TRUE(WaitStatus("conectat"));
  ASSERT_TRUE(WaitSubscribed(9));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ourVoice(1, 0ms)) << "the key held through the loss keyed up again";
  EXPECT_FALSE(session_->State().Transmitting);
  EXPECT_EQ(session_->State().TransmitCut, cut.TransmitCut);

  session_->Release(ptt::PttSource::kKey);
  session_->Press(ptt::PttSource::kKey);
  EXPECT_TRUE(session_->State().Transmitting);
  EXPECT_EQ(session_->State().TransmitCut, "");
  EXPECT_TRUE(ourVoice(3));
  session_->Release(ptt::PttSource::kKey);
}

TEST_F(DmrSessionTest, WrongPasswordIsNotRetried) {
  StartMaster({.password = "right"});
  Connect("wrong");
  ASSERT_TRUE(WaitStatus("eroare"));
  EXPECT_EQ(session_->State().Detail, "masterul a refuzat autentificarea (parola?) — verifică parola hotspot din profil");
  EXPECT_EQ(engine_.mode(), audio::kModeIdle);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(linksMade_, 1);
  EXPECT_EQ(master_->Count("RPTL"), 1u);
  EXPECT_EQ(session_->State().Status, "eroare");
}

}  // namespace
}  // namespace corvimesh::session
