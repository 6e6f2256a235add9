// Who is talking: the talker's callsign and name from the lookup or the
// alias, and the list of the last calls.
#include "session/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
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

class HeardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-heard");
    auto st = store::Store::OpenIn(dir_.string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    session_ = Session::New(engine_, *store_, links_.Factories());
    session_->SetCallerLookup([](std::uint32_t id) -> std::optional<callers::Caller> {
      static const std::map<std::uint32_t, callers::Caller> known = {{2260001, {"YO3XYZ", "Ion"}},
                                                                     {2260042, {"YO9AAA", "Maria"}}};
      auto it = known.find(id);
      if (it == known.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Connect(std::string mode) {
    store::Profile p{.ID = "p1", .Name = "Acasă", .Mode = mode, .Host = "127.0.0.1", .Port = 62031,
                     .Identity = "2260001", .Secret = "parola", .StartTG = "226", .LocalHost = ""};
    ASSERT_TRUE(session_->Connect(p));
    link().Report(kEventConnected, "conectat");
  }
  testing::LinkRecord& link() { return *links_.Last(); }

  std::filesystem::path dir_;
  FakeEngine engine_;
  FakeLinks links_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(HeardTest, DmrTalkerGetsCallsignAndNameAndTheAliasBeside) {
  Connect("DMR");
  struct Step {
    EventKind kind;
    std::string text;
    std::string talker, callsign, name, alias;
  };
  const std::vector<Step> steps = {
      {kEventTalker, "2260001", "2260001", "YO3XYZ", "Ion", ""},
      {kEventTalkerAlias, "YO3XYZ Ion Popescu", "2260001", "YO3XYZ", "Ion", "YO3XYZ Ion Popescu"},
      {kEventTalker, "", "", "", "", ""},
      {kEventTalker, "2269999", "2269999", "", "", ""},        // not in the list: the number alone
      {kEventTalkerAlias, "YO7DAN", "2269999", "", "", "YO7DAN"},
      {kEventTalker, "2260042", "2260042", "YO9AAA", "Maria", ""},  // a new call forgets the old alias
  };
  for (const auto& s : steps) {
    link().Report(s.kind, s.text);
    const State st = session_->State();
    EXPECT_EQ(st.Talker, s.talker) << s.text;
    EXPECT_EQ(st.TalkerCallsign, s.callsign) << s.text;
    EXPECT_EQ(st.TalkerName, s.name) << s.text;
    EXPECT_EQ(st.TalkerAlias, s.alias) << s.text;
  }

  const auto heard = session_->LastHeard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].Talker, "2260042");
  EXPECT_TRUE(heard[0].Active);
  EXPECT_EQ(heard[0].Callsign, "YO9AAA");
  EXPECT_EQ(heard[1].Talker, "2269999");
  EXPECT_EQ(heard[1].Alias, "YO7DAN");
  EXPECT_FALSE(heard[1].Active);
  EXPECT_EQ(heard[2].Talker, "2260001");
  EXPECT_EQ(heard[2].Name, "Ion");
  EXPECT_EQ(heard[2].Alias, "YO3XYZ Ion Popescu");
  for (const auto& h : heard) {
    EXPECT_EQ(h.Talkgroup, "226");
    EXPECT_EQ(h.Time.size(), 8u);
    EXPECT_GE(h.Seconds, 0);
  }
}

// Each call is listed with its own talkgroup from its header (not the one
// selected), private calls as private, and the server's voice as the server.
TEST_F(HeardTest, DmrCallsKeepTheirOwnTalkgroupAndKind) {
  Connect("DMR");
  const auto talker = [&](std::string src, std::string dst, bool priv, bool server) {
    link().onEvent(Event{.Kind = kEventTalker, .Text = std::move(src), .CallDestination = std::move(dst),
                         .CallPrivate = priv, .ServerVoice = server});
  };
  talker("2260042", "91", false, false);
  EXPECT_EQ(session_->State().CallTalkgroup, "91");
  EXPECT_EQ(session_->State().Talkgroup, "226");
  talker("2260001", "2260001", true, false);
  EXPECT_TRUE(session_->State().CallPrivate);
  talker("5000", "16777215", false, true);
  const State st = session_->State();
  EXPECT_TRUE(st.ServerVoice);
  EXPECT_EQ(st.TalkerCallsign, "");  // no station to look up
  link().Report(kEventTalker, "");
  EXPECT_EQ(session_->State().CallTalkgroup, "");
  EXPECT_FALSE(session_->State().ServerVoice);

  const auto heard = session_->LastHeard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].Talkgroup, "16777215");
  EXPECT_TRUE(heard[0].Server);
  EXPECT_EQ(heard[1].Talkgroup, "2260001");
  EXPECT_TRUE(heard[1].Private);
  EXPECT_FALSE(heard[1].Server);
  EXPECT_EQ(heard[1].Callsign, "YO3XYZ");
  EXPECT_EQ(heard[2].Talkgroup, "91");
  EXPECT_FALSE(heard[2].Private);
}

// A private call goes to the link as such, on DMR only, to a number that
// fits 24 bits.
TEST_F(HeardTest, PrivateCallsFromTheSession) {
  Connect("DMR");
  for (const char* bad : {"", "0", "16777216", "9x", "-5"}) {
    auto s = session_->StartPrivateTransmit(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Is(kErrPrivateNumber)) << bad;
  }
  ASSERT_TRUE(session_->StartPrivateTransmit("91"));
  EXPECT_TRUE(session_->State().Transmitting);
  session_->StopTransmit();
  engine_.microphone = false;  // dialling needs no speech
  ASSERT_TRUE(session_->StartPrivateTransmit(" 4000 "));
  session_->StopTransmit();
  EXPECT_EQ(link().PrivateTo, (std::vector<std::uint32_t>{91, 4000}));
  EXPECT_EQ(link().starts, 2);

  Connect("ANALOG");
  auto s = session_->StartPrivateTransmit("91");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrPrivateDmrOnly));
  EXPECT_EQ(link().starts, 0);
}

TEST_F(HeardTest, ReflectorTalkerIsTheCallsignOfTheNotice) {
  Connect("ANALOG");
  link().Report(kEventTalker, "2260001");  // a node named by digits is not a DMR ID
  EXPECT_EQ(session_->State().TalkerCallsign, "2260001");
  EXPECT_EQ(session_->State().TalkerName, "");
  link().Report(kEventTalker, "SM0ABC");
  EXPECT_EQ(session_->State().TalkerCallsign, "SM0ABC");
  const auto heard = session_->LastHeard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].Callsign, "SM0ABC");
  EXPECT_EQ(heard[1].Callsign, "2260001");
}

// A peer's texts are cut before they are shown, listed or logged: a
// talker notice or an error of 64 KiB costs what a short one does.
TEST_F(HeardTest, LongTextsFromThePeerAreCutAtACharacter) {
  Connect("ANALOG");
  const std::string huge = "SM0ABC" + std::string(65000, 'x');
  link().Report(kEventTalker, huge);
  link().Report(kEventTalker, huge);  // the same talker again: the same call
  link().Report(kEventLog, std::string(296, 'a') + "\u0103\u0103\u0103");  // the limit falls inside an "ă"
  const State st = session_->State();
  EXPECT_EQ(st.Talker.size(), kMaxTalkerBytes);
  EXPECT_TRUE(st.Talker.starts_with("SM0ABC"));
  EXPECT_TRUE(st.Talker.ends_with("\u2026"));
  EXPECT_EQ(session_->LastHeard().size(), 1u);
  const auto log = session_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().ends_with("  " + std::string(296, 'a') + "\u2026")) << log.back();
}

TEST_F(HeardTest, KeepsTheLastTwentyCallsAndTheirDurations) {
  Connect("DMR");
  for (int i = 0; i < 25; ++i) {
    link().Report(kEventTalker, std::to_string(2260100 + i));
    link().Report(kEventTalker, "");
  }
  link().Report(kEventTalker, "2260001");
  std::this_thread::sleep_for(60ms);
  link().Report(kEventTalker, "2260001");  // the same talker again: still the same call
  auto heard = session_->LastHeard();
  ASSERT_EQ(heard.size(), kMaxHeard);
  EXPECT_EQ(heard[0].Talker, "2260001");
  EXPECT_TRUE(heard[0].Active);
  EXPECT_GE(heard[0].Seconds, 0.05);  // an active call's time so far
  EXPECT_EQ(heard[1].Talker, "2260124");
  EXPECT_EQ(heard.back().Talker, "2260106");

  // A call cut by the end of the connection ends with it.
  session_->Disconnect();
  heard = session_->LastHeard();
  EXPECT_FALSE(heard[0].Active);
  const double seconds = heard[0].Seconds;
  EXPECT_GE(seconds, 0.05);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(session_->LastHeard()[0].Seconds, seconds);
}

}  // namespace
}  // namespace corvimesh::session
