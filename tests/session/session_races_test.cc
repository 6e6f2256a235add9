// Operations that overlap on different tasks: a connect still under way when
// the user moves on, push-to-talk press and release overtaking each other,
// and the guards that end a transmission nobody ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/session.h"
#include "store/store.h"
#include "test_dir.h"

namespace corvimesh::session {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A door one task waits at until another opens it; every wait is bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(milliseconds limit = milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ModeEngine : public audio::EngineInterface {
 public:
  void SetMode(audio::Mode m) override { mode = m; }
  std::vector<std::int16_t> TakeCapture(std::size_t) override { return {}; }
  void PushPlayback(std::span<const std::int16_t>) override {}
  void ClearCapture() override {}
  void ClearPlayback() override {}
  audio::Levels GetLevels() override { return {}; }
  std::atomic<audio::Mode> mode{audio::kModeIdle};
};

// What one link went through. `connectGate`, when set, holds connect (as a
// slow host lookup does) after `connecting` has opened; `startGate` holds the
// first startTransmit the same way.
struct Script {
  std::shared_ptr<Gate> connecting, connectGate, starting, startGate;
  std::atomic<bool> transmitting{false}, closed{false};
  std::atomic<int> stops{0};
  OnEvent onEvent;
};

template <class Base>
class ScriptedLink : public Base {
 public:
  ScriptedLink(std::shared_ptr<Script> s, OnEvent ev) : s_(std::move(s)) { s_->onEvent = std::move(ev); }
  void selectTalkgroup(std::uint32_t) override {}
  void startTransmit(const CallTarget&) override {
    if (s_->closed) return;
    if (auto g = std::exchange(s_->startGate, nullptr)) {
      s_->starting->Open();
      g->Wait();
    }
    s_->transmitting = true;
  }
  void stopTransmit() override {
    if (s_->closed) return;
    s_->transmitting = false;
    ++s_->stops;
  }
  void close() override { s_->closed = true; }

 protected:
  Status connected() {
    if (s_->connectGate) {
      s_->connecting->Open();
      s_->connectGate->Wait();
    }
    s_->onEvent({kEventConnected, "conectat"});
    return {};
  }
  std::shared_ptr<Script> s_;
};

class ScriptedDmr : public ScriptedLink<DmrLink> {
 public:
  using ScriptedLink::ScriptedLink;
  Status connect(const DmrLogin&) override { return connected(); }
};

class ScriptedReflector : public ScriptedLink<ReflectorLink> {
 public:
  using ScriptedLink::ScriptedLink;
  Status connect(const store::Profile&, std::uint32_t) override { return connected(); }
};

class SessionRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-races");
    auto st = store::Store::OpenIn(dir_.string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(TransmitLimits limits = {}) {
    LinkFactories f{
        .dmr = [this](audio::EngineInterface&, OnEvent ev) -> Result<std::unique_ptr<DmrLink>> {
          return std::make_unique<ScriptedDmr>(dmr, std::move(ev));
        },
        .reflector = [this](audio::EngineInterface&, OnEvent ev) -> Result<std::unique_ptr<ReflectorLink>> {
          return std::make_unique<ScriptedReflector>(reflector, std::move(ev));
        },
    };
    session_ = Session::New(engine_, *store_, f, limits);
  }

  static void HoldConnect(Script& s) {
    s.connecting = std::make_shared<Gate>();
    s.connectGate = std::make_shared<Gate>();
  }

  static store::Profile Dmr() {
    return store::Profile{.ID = "p1", .Name = "BM", .Mode = "DMR", .Host = "master.example", .Port = 62031,
                          .Identity = "2260001", .Secret = "parola", .StartTG = "226", .LocalHost = ""};
  }
  static store::Profile Reflector() {
    return store::Profile{.ID = "r1", .Name = "Reflector", .Mode = "ANALOG", .Host = "svx.example", .Port = 5300,
                          .Identity = "YO3XYZ", .Secret = "cheie", .StartTG = "9", .LocalHost = ""};
  }

  // Waits (bounded) until `done` holds.
  template <class Pred>
  static bool Eventually(Pred done, milliseconds limit = milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<Script> dmr = std::make_shared<Script>();
  std::shared_ptr<Script> reflector = std::make_shared<Script>();
  std::filesystem::path dir_;
  ModeEngine engine_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Session> session_;
};

// The user disconnects, or picks another profile, while a DMR connect is
// still looking up its host: when the lookup ends, its link is closed, not
// installed, and neither the state nor the engine mode follows it.
TEST_F(SessionRacesTest, StaleConnectNeverWins) {
  struct Case {
    const char* name;
    bool thenReflector;  // else a plain disconnect
  };
  for (const Case c : {Case{"disconnect", false}, Case{"other profile", true}}) {
    SCOPED_TRACE(c.name);
    dmr = std::make_shared<Script>();
    reflector = std::make_shared<Script>();
    HoldConnect(*dmr);
    Start();
    std::jthread slow([&] { (void)session_->Connect(Dmr()); });
    ASSERT_TRUE(dmr->connecting->Wait());

    if (c.thenReflector) {
      ASSERT_TRUE(session_->Connect(Reflector()));
    } else {
      session_->Disconnect();
    }
    dmr->connectGate->Open();
    slow.join();

    EXPECT_TRUE(dmr->closed);
    const State st = session_->State();
    if (c.thenReflector) {
      EXPECT_EQ(st.Status, kStatusConnected);
      EXPECT_EQ(st.ProfileID, "r1");
      EXPECT_EQ(engine_.mode.load(), audio::kModeNetwork);
      session_->StartTransmit();
      EXPECT_TRUE(reflector->transmitting);
      EXPECT_FALSE(dmr->transmitting);
    } else {
      EXPECT_EQ(st.Status, kStatusDisconnected);
      EXPECT_EQ(engine_.mode.load(), audio::kModeIdle);
    }
    session_.reset();
  }
}

// A release handled while its press is still inside the link: after both,
// the link and the published state agree (nobody is left on the air).
TEST_F(SessionRacesTest, ReleaseOvertakingPressLeavesLinkAndStateAgreeing) {
  dmr->starting = std::make_shared<Gate>();
  dmr->startGate = std::make_shared<Gate>();
  auto gate = dmr->startGate;
  Start();
  ASSERT_TRUE(session_->Connect(Dmr()));

  std::jthread press([&] { session_->StartTransmit(); });
  ASSERT_TRUE(dmr->starting->Wait());
  std::atomic<bool> released{false};
  std::jthread release([&] {
    session_->StopTransmit();
    released = true;
  });
  // Give the release every chance to finish first; it must not matter.
  Eventually([&] { return released.load(); }, milliseconds(200));
  gate->Open();
  press.join();
  release.join();

  EXPECT_EQ(dmr->transmitting.load(), session_->State().Transmitting);
  EXPECT_FALSE(session_->State().Transmitting);
}

TEST_F(SessionRacesTest, TransmitTimeOutEndsTheTransmissionAndSaysWhy) {
  Start({.longest = milliseconds(150), .unwatchedGrace = milliseconds(100)});
  ASSERT_TRUE(session_->Connect(Dmr()));
  session_->StartTransmit();
  ASSERT_TRUE(dmr->transmitting);
  ASSERT_TRUE(Eventually([&] { return !session_->State().Transmitting; }));
  EXPECT_FALSE(dmr->transmitting);
  EXPECT_THAT(session_->Log().back(), HasSubstr("emisie oprită"));

  // The next press gets a full period again.
  session_->StartTransmit();
  EXPECT_TRUE(session_->State().Transmitting);
}

// Pressed while a page watched: released once the last watcher has been gone
// longer than the grace; a watcher back in time keeps it on.
TEST_F(SessionRacesTest, PressOfAVanishedPageIsReleased) {
  Start({.longest = milliseconds(60'000), .unwatchedGrace = milliseconds(300)});
  ASSERT_TRUE(session_->Connect(Dmr()));
  auto page = session_->Watch();
  session_->StartTransmit();

  page.cancel();
  auto reloaded = session_->Watch();  // the page reloads within the grace
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_TRUE(session_->State().Transmitting);

  reloaded.cancel();  // the window closes
  EXPECT_TRUE(session_->State().Transmitting);
  ASSERT_TRUE(Eventually([&] { return !session_->State().Transmitting; }));
  EXPECT_FALSE(dmr->transmitting);
  EXPECT_THAT(session_->Log().back(), HasSubstr("emisie oprită"));
}

// A script pressed with no page open: only the time-out ends it.
TEST_F(SessionRacesTest, ScriptPressWithoutPageIsLeftToTheTimeOut) {
  Start({.longest = milliseconds(60'000), .unwatchedGrace = milliseconds(50)});
  ASSERT_TRUE(session_->Connect(Dmr()));
  session_->StartTransmit();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(session_->State().Transmitting);
  EXPECT_TRUE(dmr->transmitting);
}

}  // namespace
}  // namespace corvimesh::session
