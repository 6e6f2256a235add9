// The session's answer to a lost link, with fake links and short waits.
#include "session/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "session/fakes.h"
#include "store/store.h"
#include "test_dir.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::FakeLinks;
using testing::LinkRecord;

constexpr auto kWait = 3s;  // upper bound of every wait; passing tests take far less

void Report(LinkRecord& link, EventKind kind, std::string text, Retry retry = Retry::Backoff()) {
  link.onEvent(Event{.Kind = kind, .Text = std::move(text), .Retry = retry});
}

class SessionReconnectTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds first) {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-reconnect");
    auto st = store::Store::OpenIn(dir_.string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    LinkFactories f = links_.Factories();
    f.dmr = [this, dmr = f.dmr](audio::EngineInterface& e, OnEvent cb) -> Result<std::unique_ptr<DmrLink>> {
      if (failStarts_) {
        ++failedStarts_;
        return Fail("hbp: adresa invalida");
      }
      return dmr(e, std::move(cb));
    };
    f.reconnect.first = first;
    f.reconnect.max = 4 * first;
    f.reconnect.jitter = 0;
    session_ = Session::New(engine_, *store_, f);
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  static store::Profile Profile(bool dmr) {
    return store::Profile{.ID = dmr ? "p1" : "r1",
                          .Name = dmr ? "Master" : "Reflector",
                          .Mode = dmr ? "DMR" : "ANALOG",
                          .Host = "127.0.0.1",
                          .Port = 62031,
                          .Identity = dmr ? "2260001" : "YO3XYZ",
                          .Secret = "parola",
                          .StartTG = "226",
                          .LocalHost = ""};
  }

  // Waits until `n` links have been made (by this test's sessions).
  bool WaitLinks(std::size_t n, std::chrono::milliseconds timeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (links_.Made().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::atomic<bool> failStarts_{false};
  std::atomic<int> failedStarts_{0};
  std::filesystem::path dir_;
  FakeEngine engine_;
  FakeLinks links_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionReconnectTest, LostLinkIsMadeAgainWithTheCurrentTalkgroup) {
  for (const bool dmr : {true, false}) {
    SCOPED_TRACE(dmr ? "DMR" : "reflector");
    Start(50ms);
    const std::size_t before = links_.Made().size();
    ASSERT_TRUE(session_->Connect(Profile(dmr)));
    auto first = links_.Last();
    Report(*first, kEventConnected, "conectat");
    ASSERT_TRUE(session_->SelectTalkgroup("91"));

    Report(*first, kEventFailed, "conexiune închisă");
    State s = session_->State();
    EXPECT_EQ(s.Status, "conectare");
    EXPECT_EQ(s.Detail, "reconectare în 1 s (conexiune închisă)");
    EXPECT_EQ(engine_.mode(), audio::kModeIdle);
    ASSERT_TRUE(WaitLinks(before + 2));
    auto second = links_.Last();
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(second->startTG, 91u);
    if (dmr) {
      EXPECT_EQ(second->master, first->master);
      EXPECT_EQ(second->dmrID, first->dmrID);
      EXPECT_EQ(second->repeaterID, first->repeaterID);
      EXPECT_EQ(second->password, first->password);
      EXPECT_EQ(engine_.mode(), audio::kModeDmr);
    } else {
      ASSERT_TRUE(second->profile);
      EXPECT_EQ(second->profile->Host, "127.0.0.1");
      EXPECT_EQ(engine_.mode(), audio::kModeNetwork);
    }
    Report(*second, kEventConnected, "conectat din nou");
    s = session_->State();
    EXPECT_EQ(s.Status, "conectat");
    EXPECT_EQ(s.Talkgroup, "91");
    const auto log = session_->Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.ends_with("  reconectare în 1 s (conexiune închisă)");
    }));
    session_.reset();
    store_.reset();
  }
}

TEST_F(SessionReconnectTest, RefusedLinkIsNotRetried) {
  Start(20ms);
  ASSERT_TRUE(session_->Connect(Profile(true)));
  Report(*links_.Last(), kEventFailed, "masterul a refuzat autentificarea (parola?)", Retry::Never());
  const State s = session_->State();
  EXPECT_EQ(s.Status, "eroare");
  EXPECT_EQ(s.Detail, "masterul a refuzat autentificarea (parola?)");
  EXPECT_FALSE(WaitLinks(2, 200ms));
}

TEST_F(SessionReconnectTest, ServerErrorWaitsAMinuteAndDisconnectStopsIt) {
  Start(20ms);
  ASSERT_TRUE(session_->Connect(Profile(false)));
  Report(*links_.Last(), kEventFailed, "eroare de la server", Retry::AfterServerError());
  EXPECT_EQ(session_->State().Detail, "reconectare în 60 s (eroare de la server)");
  const auto before = std::chrono::steady_clock::now();
  session_->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_EQ(session_->State().Status, "deconectat");
  EXPECT_FALSE(WaitLinks(2, 100ms));
}

TEST_F(SessionReconnectTest, DisconnectStopsAPendingRetry) {
  Start(150ms);
  ASSERT_TRUE(session_->Connect(Profile(true)));
  Report(*links_.Last(), kEventFailed, "conexiune închisă");
  session_->Disconnect();
  EXPECT_FALSE(WaitLinks(2, 400ms));
  EXPECT_EQ(session_->State().Status, "deconectat");
}

// The wait grows while attempts fail and starts again after a log-in.
TEST_F(SessionReconnectTest, BackoffGrowsUntilALogin) {
  Start(1000ms);
  ASSERT_TRUE(session_->Connect(Profile(true)));
  Report(*links_.Last(), kEventFailed, "a");
  EXPECT_EQ(session_->State().Detail, "reconectare în 1 s (a)");
  ASSERT_TRUE(WaitLinks(2));
  Report(*links_.Last(), kEventFailed, "b");
  EXPECT_EQ(session_->State().Detail, "reconectare în 2 s (b)");  // 1.5 s
  ASSERT_TRUE(WaitLinks(3));
  Report(*links_.Last(), kEventConnected, "conectat");
  Report(*links_.Last(), kEventFailed, "c");
  EXPECT_EQ(session_->State().Detail, "reconectare în 1 s (c)");
}

// A retry that cannot even start (the name does not resolve while the
// network is down) is retried like a lost link.
TEST_F(SessionReconnectTest, RetryThatCannotStartIsRetried) {
  Start(30ms);
  ASSERT_TRUE(session_->Connect(Profile(true)));
  failStarts_ = true;
  Report(*links_.Last(), kEventFailed, "conexiune închisă");
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (session_->State().Detail != "reconectare în 1 s (hbp: adresa invalida)" &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(session_->State().Status, "conectare");
  EXPECT_EQ(session_->State().Detail, "reconectare în 1 s (hbp: adresa invalida)");
  failStarts_ = false;
  ASSERT_TRUE(WaitLinks(2));
  Report(*links_.Last(), kEventConnected, "conectat");
  EXPECT_EQ(session_->State().Status, "conectat");
}

}  // namespace
}  // namespace corvimesh::session
