// The session's one push-to-talk path with several sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "session/session.h"
// After the session, whose LinkFactories it uses.
#include "session/fakes.h"
#include "store/store.h"
#include "test_dir.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using ptt::PttSource;
using testing::FakeLinks;

// Counts what reaches the speaker.
class SpeakerEngine : public testing::FakeEngine {
 public:
  void PushPlayback(std::span<const std::int16_t> s) override {
    std::lock_guard lock(mu_);
    pushes_.push_back(s.size());
  }
  std::vector<std::size_t> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> pushes_;
};

class PushToTalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-ptt");
    auto st = store::Store::OpenIn(dir_.string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void Start(TransmitLimits limits = {}) {
    session_ = Session::New(engine_, *store_, links_.Factories(), limits);
    store::Profile p{.ID = "p1", .Name = "BM", .Mode = "DMR", .Host = "127.0.0.1", .Port = 62031,
                     .Identity = "2260001", .Secret = "parola", .StartTG = "226", .LocalHost = "", .Email = "",
                     .CaDigest = "", .CaDigestNew = ""};
    ASSERT_TRUE(session_->Connect(p));
    links_.Last()->Report(kEventConnected, "conectat");
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool On() { return session_->State().Transmitting; }
  int Starts() { return links_.Last()->starts; }

  SpeakerEngine engine_;
  FakeLinks links_;
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(PushToTalkTest, TwoSourcesHeldMakeOneTransmissionThatEndsWithTheLast) {
  Start();
  session_->Press(PttSource::kKey);
  session_->StartTransmit();  // the page's button as well
  EXPECT_TRUE(On());
  EXPECT_EQ(Starts(), 1);
  session_->Release(PttSource::kKey);
  EXPECT_TRUE(On()) << "the page still holds it";
  session_->StopTransmit();
  EXPECT_FALSE(On());
  EXPECT_EQ(links_.Last()->stops, 1);
}

TEST_F(PushToTalkTest, AButtonThatGoesAwayReleasesAtOnceAndSaysWhy) {
  Start();
  session_->Press(PttSource::kHid);
  ASSERT_TRUE(On());
  session_->Gone(PttSource::kHid);
  EXPECT_FALSE(On());
  EXPECT_NE(session_->Log().back().find("emisie oprită: adaptorul USB nu mai răspunde"), std::string::npos);
}

TEST_F(PushToTalkTest, LatchingMakesEveryButtonPressOnPressOff) {
  store::Settings s;
  s.PttToggle = true;
  Start();
  session_->ConfigurePtt(s);
  session_->Press(PttSource::kSerial);
  session_->Release(PttSource::kSerial);
  EXPECT_TRUE(On());
  session_->Press(PttSource::kKey);
  EXPECT_FALSE(On());
  session_->Release(PttSource::kKey);
  EXPECT_FALSE(On());
}

TEST_F(PushToTalkTest, TheTimeOutNeedsAHeldButtonPressedAgain) {
  Start({.longest = 100ms, .unwatchedGrace = 100ms});
  session_->Press(PttSource::kSerial);
  EXPECT_EQ(session_->State().InLevel, 0.25);
  for (int i = 0; i < 500 && On(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(On());
  // The card says why, and the microphone's meter falls back.
  State s = session_->State();
  EXPECT_EQ(s.TransmitCut, "emisie oprită după 0 s: durata maximă a unei emisii");
  EXPECT_EQ(s.InLevel, 0);
  session_->Press(PttSource::kSerial);  // still held: no new press
  EXPECT_FALSE(On());
  session_->Release(PttSource::kSerial);
  session_->Press(PttSource::kSerial);
  EXPECT_TRUE(On());
  EXPECT_EQ(session_->State().TransmitCut, "");
}

// The link stops carrying the over (a log-in again, a failure): the state
// ends it at once and says so; every source still held must be let go and
// pressed again, the page's next press is a new one.
TEST_F(PushToTalkTest, AnOverTheConnectionEndsNeedsANewPress) {
  struct Case {
    EventKind kind;
    std::string text;
  };
  const Case cases[] = {
      {kEventConnecting, "masterul se închide"},
      {kEventFailed, "conexiune închisă de server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Start();
    auto link = links_.Last();
    session_->Press(PttSource::kKey);
    session_->Press(PttSource::kPage);
    ASSERT_TRUE(On());
    link->Report(c.kind, c.text);
    const State s = session_->State();
    EXPECT_FALSE(s.Transmitting);
    const std::string cut = "emisie întreruptă de conexiune (" + c.text + "); apasă din nou ca să vorbești";
    EXPECT_EQ(s.TransmitCut, cut);
    EXPECT_EQ(s.InLevel, 0);
    const auto log = session_->Log();
    EXPECT_NE(std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(cut); }), log.end());

    // The same link back (a log-in again): the key held through it counts
    // only once released and pressed again.
    if (c.kind == kEventConnecting) {
      link->Report(kEventConnected, "logat la master");
      EXPECT_EQ(session_->State().TransmitCut, cut);  // until the next press
      session_->Press(PttSource::kKey);
      EXPECT_FALSE(On());
      session_->Release(PttSource::kKey);
      session_->Press(PttSource::kKey);
      EXPECT_TRUE(On());
      EXPECT_EQ(session_->State().TransmitCut, "");
      session_->Release(PttSource::kKey);
      session_->Release(PttSource::kPage);
      EXPECT_FALSE(On());
      session_->Press(PttSource::kPage);
      EXPECT_TRUE(On());
    }
    session_->Disconnect();
    EXPECT_EQ(session_->State().TransmitCut, "");
  }
}

TEST_F(PushToTalkTest, NothingWhileNotConnectedAndVoxNeverWhileReceiving) {
  session_ = Session::New(engine_, *store_, links_.Factories());
  session_->Press(PttSource::kKey);
  EXPECT_FALSE(On());
  EXPECT_FALSE(session_->VoxAllowed());
  session_.reset();
  Start();
  EXPECT_TRUE(session_->VoxAllowed());
  links_.Last()->Report(kEventTalker, "2260002");
  EXPECT_FALSE(session_->VoxAllowed());
  links_.Last()->Report(kEventTalker, "");
  EXPECT_TRUE(session_->VoxAllowed());
}

TEST_F(PushToTalkTest, TonesOnlyWhenAskedForAndOnlyToTheSpeaker) {
  Start();
  session_->Press(PttSource::kKey);
  session_->Release(PttSource::kKey);
  EXPECT_TRUE(engine_.Pushes().empty());

  store::Settings s;
  s.PttTones = true;
  session_->ConfigurePtt(s);
  session_->Press(PttSource::kKey);
  session_->Release(PttSource::kKey);
  // At the DMR link's 8 kHz: the start beep, then the two-beep end.
  EXPECT_EQ(engine_.Pushes(), (std::vector<std::size_t>{ptt::MakeTone(ptt::Tone::kStart, 8000).size(),
                                                        ptt::MakeTone(ptt::Tone::kEnd, 8000).size()}));
}

}  // namespace
}  // namespace corvimesh::session
