#include "session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "regex_match.h"
#include "session/fakes.h"
#include "store/store.h"
#include "test_dir.h"

namespace corvimesh::session {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using corvimesh::matchers::FullMatch;
using testing::FakeEngine;
using testing::FakeLinks;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-session");
    auto st = store::Store::OpenIn(dir_.string());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    session_ = Session::New(engine_, *store_, links_.Factories());
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void SetSettings(std::string dmrID, std::string password, std::string master, std::string suffix = "01") {
    store::Settings s = store_->GetSettings();
    s.Callsign = "YO3XYZ";
    s.DmrID = std::move(dmrID);
    s.DmrPassword = std::move(password);
    s.DmrMaster = std::move(master);
    s.HotspotSuffix = std::move(suffix);
    ASSERT_TRUE(store_->SaveSettings(s));
  }

  static store::Profile DmrProfile(std::string identity = "2260001") {
    return store::Profile{.ID = "p1",
                          .Name = "BM Romania",
                          .Mode = "DMR",
                          .Host = "127.0.0.1",
                          .Port = 62031,
                          .Identity = std::move(identity),
                          .Secret = "parola",
                          .StartTG = "226",
                          .LocalHost = ""};
  }

  static store::Profile ReflectorProfile(std::string startTG = "9") {
    return store::Profile{.ID = "r1",
                          .Name = "Reflector",
                          .Mode = "ANALOG",
                          .Host = "reflector.local",
                          .Port = 5300,
                          .Identity = "YO3XYZ",
                          .Secret = "cheie",
                          .StartTG = std::move(startTG),
                          .LocalHost = ""};
  }

  // Connects to a DMR profile and has the link report a login.
  void ConnectDmr() {
    ASSERT_TRUE(session_->Connect(DmrProfile()));
    links_.Last()->Report(kEventConnected, "conectat la master");
    ASSERT_EQ(session_->State().Status, "conectat");
  }

  static bool Woken(const Watcher& w) { return w.queue->TryPop().has_value(); }

  std::filesystem::path dir_;
  FakeEngine engine_;
  FakeLinks links_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, NewSessionIsDisconnectedWithEngineLevels) {
  State want;
  want.Status = "deconectat";
  want.InLevel = 0;  // the microphone's, only while transmitting
  want.OutLevel = 0.5;
  EXPECT_EQ(session_->State(), want);
  EXPECT_THAT(session_->Log(), IsEmpty());
  EXPECT_EQ(session_->WatcherCount(), 0u);
}

TEST_F(SessionTest, DmrConnectionFollowsLinkEvents) {
  auto w = session_->Watch();
  ASSERT_TRUE(session_->Connect(DmrProfile(" \t2260001 ")));
  EXPECT_TRUE(Woken(w));
  EXPECT_EQ(engine_.mode(), audio::kModeDmr);

  auto link = links_.Last();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->master, "127.0.0.1:62031");
  EXPECT_EQ(link->callsign, store_->GetSettings().Callsign);
  EXPECT_EQ(link->dmrID, 2260001u);
  EXPECT_EQ(link->startTG, 226u);
  EXPECT_EQ(link->password, "parola");

  State s = session_->State();
  EXPECT_EQ(s.Status, "conectare");
  EXPECT_EQ(s.Profile, "BM Romania");
  EXPECT_EQ(s.ProfileID, "p1");
  EXPECT_EQ(s.Mode, "DMR");
  EXPECT_EQ(s.Talkgroup, "226");
  EXPECT_EQ(s.Detail, "");

  link->Report(kEventConnecting, "waiting-auth");
  EXPECT_EQ(session_->State().Detail, "waiting-auth");
  link->Report(kEventConnected, "conectat la master");
  link->Report(kEventTalker, "2260002");
  s = session_->State();
  EXPECT_EQ(s.Status, "conectat");
  EXPECT_EQ(s.Detail, "conectat la master");
  EXPECT_EQ(s.Talker, "2260002");
  link->Report(kEventTalker, "");
  link->Report(kEventLog, "");
  EXPECT_EQ(session_->State().Talker, "");

  // A refused key once the connection was up is the server still holding
  // the old log-in: tried again after the server-error wait, not given up.
  link->onEvent(Event{.Kind = kEventFailed, .Text = "master tăcut", .Retry = Retry::Never(UserFix::kSecret)});
  s = session_->State();
  EXPECT_EQ(s.Status, "conectare");
  EXPECT_EQ(s.Detail, "reconectare în 60 s (master tăcut)");
  EXPECT_EQ(engine_.mode(), audio::kModeIdle);

  // Talker changes and empty texts never reach the log.
  EXPECT_THAT(session_->Log(),
              ElementsAre(FullMatch("[0-9]{2}:[0-9]{2}:[0-9]{2}  conectare la 127\\.0\\.0\\.1:62031"),
                          FullMatch("[0-9:]{8}  waiting-auth"), FullMatch("[0-9:]{8}  conectat la master"),
                          FullMatch("[0-9:]{8}  reconectare în 60 s \\(master tăcut\\)")));
}

// Without a sound device the connection is made and kept; the state says
// why there is no sound, and a press is refused with that reason until the
// device is there.
TEST_F(SessionTest, WithoutSoundTheLinkStaysAndAPressIsRefusedWithTheReason) {
  engine_.SetSound({false, "placa de sunet lipsește"});
  State s = session_->State();
  EXPECT_FALSE(s.SoundAvailable);
  EXPECT_EQ(s.SoundDetail, "placa de sunet lipsește");
  ConnectDmr();
  auto link = links_.Last();
  s = session_->State();
  EXPECT_EQ(s.Status, "conectat");
  EXPECT_EQ(s.Detail, "conectat la master");
  session_->StartTransmit();
  EXPECT_FALSE(session_->State().Transmitting);
  EXPECT_EQ(link->starts, 0);
  EXPECT_THAT(session_->Log(), ::testing::Contains(FullMatch("[0-9:]{8}  placa de sunet lipsește")));

  engine_.SetSound({});
  s = session_->State();
  EXPECT_TRUE(s.SoundAvailable);
  EXPECT_EQ(s.SoundDetail, "");
  session_->StartTransmit();
  EXPECT_TRUE(session_->State().Transmitting);
  EXPECT_EQ(link->starts, 1);
  EXPECT_EQ(link->closes, 0);
}

TEST_F(SessionTest, DisconnectClosesLinkAndLeavesNoLabel) {
  ConnectDmr();
  auto link = links_.Last();
  link->Report(kEventTalker, "2260002");
  session_->StartTransmit();
  const auto logBefore = session_->Log().size();

  session_->Disconnect();
  EXPECT_EQ(link->closes, 1);
  const State s = session_->State();
  EXPECT_EQ(s.Status, "deconectat");
  EXPECT_EQ(s.Detail, "");
  EXPECT_FALSE(s.Transmitting);
  EXPECT_EQ(s.Profile, "");
  EXPECT_EQ(s.ProfileID, "");
  EXPECT_EQ(s.Mode, "");
  EXPECT_EQ(s.Talkgroup, "");
  EXPECT_EQ(s.Talker, "");
  EXPECT_EQ(engine_.mode(), audio::kModeIdle);
  EXPECT_EQ(session_->Log().size(), logBefore);
}

TEST_F(SessionTest, ConnectReplacesTheOldLinkFirst) {
  ConnectDmr();
  auto first = links_.Last();
  first->Report(kEventTalker, "2260002");
  auto w = session_->Watch();

  ASSERT_TRUE(session_->Connect(ReflectorProfile()));
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(engine_.mode(), audio::kModeNetwork);
  auto second = links_.Last();
  ASSERT_NE(second, first);
  ASSERT_TRUE(second->profile);
  EXPECT_EQ(*second->profile, ReflectorProfile());
  EXPECT_EQ(second->startTG, 9u);

  // The whole state is replaced: no detail or talker of the old link.
  State want;
  want.Status = "conectare";
  want.Profile = "Reflector";
  want.ProfileID = "r1";
  want.Mode = "ANALOG";
  want.Talkgroup = "9";
  want.OutLevel = 0.5;
  EXPECT_EQ(session_->State(), want);
  EXPECT_THAT(session_->Log().back(), FullMatch("[0-9:]{8}  conectare la reflector\\.local:5300"));
  EXPECT_TRUE(Woken(w));
}

TEST_F(SessionTest, ReflectorStartTalkgroupThatIsNoNumberIsZero) {
  for (const char* tg : {"", "abc"}) {
    ASSERT_TRUE(session_->Connect(ReflectorProfile(tg)));
    EXPECT_EQ(links_.Last()->startTG, 0u) << tg;
  }
}

TEST_F(SessionTest, RepeaterIDFromDmrIDAndSuffix) {
  struct Case {
    const char* suffix;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"01", 226000101u}, {"1", 226000101u},  {"", 226000101u},  {"0", 226000101u},
      {"15", 226000115u}, {"abc", 226000101u}, {" 15", 226000101u},
      // Beyond 32 bits the suffix saturates and the sum wraps.
      {"99999999999", 226000100u - 1u},
  };
  for (const auto& c : cases) {
    SetSettings("", "", "", c.suffix);
    ASSERT_TRUE(session_->Connect(DmrProfile("2260001")));
    EXPECT_EQ(links_.Last()->repeaterID, c.want) << "suffix \"" << c.suffix << "\"";
  }
  // The product wraps modulo 2^32 as well.
  SetSettings("", "", "", "01");
  ASSERT_TRUE(session_->Connect(DmrProfile("4294967295")));
  EXPECT_EQ(links_.Last()->repeaterID, static_cast<std::uint32_t>(4294967295ull * 100 + 1));
}

TEST_F(SessionTest, BadDmrIDFailsWithoutMakingALink) {
  for (const char* id : {"0", "abc", "", "   ", "-5", "4294967296"}) {
    auto st = session_->Connect(DmrProfile(id));
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(kErrDmrIdInvalid));
    EXPECT_EQ(st.error().message(), "DMR ID invalid");
    // The detail says what to change; the answer stays the bare error.
    const State s = session_->State();
    EXPECT_EQ(s.Status, "eroare");
    EXPECT_EQ(s.Detail, "DMR ID invalid — verifică DMR ID-ul din profil sau din Setări și sufixul hotspot");
    EXPECT_THAT(session_->Log().back(), FullMatch("[0-9:]{8}  DMR ID invalid — .*"));
    EXPECT_EQ(engine_.mode(), audio::kModeIdle);
  }
  EXPECT_THAT(links_.Made(), IsEmpty());
}

TEST_F(SessionTest, LinkThatCannotStartLeavesSessionFailed) {
  links_.connectError = "hbp: adresă invalidă";
  for (const auto& p : {DmrProfile(), ReflectorProfile()}) {
    auto st = session_->Connect(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "hbp: adresă invalidă");
    const State s = session_->State();
    EXPECT_EQ(s.Status, "eroare");
    EXPECT_EQ(s.Detail, "hbp: adresă invalidă");
    EXPECT_EQ(engine_.mode(), audio::kModeIdle);
    EXPECT_THAT(session_->Log().back(), FullMatch("[0-9:]{8}  hbp: adresă invalidă"));
    EXPECT_EQ(links_.Last()->closes, 1);
  }
  // Nothing is left attached: push-to-talk reaches no link.
  session_->StopTransmit();
  for (const auto& l : links_.Made()) EXPECT_EQ(l->stops, 0);
}

TEST_F(SessionTest, WithoutAMicrophoneTransmitIsRefusedWithALogLine) {
  engine_.microphone = false;
  ASSERT_TRUE(session_->Connect(ReflectorProfile()));
  auto link = links_.Last();
  link->Report(kEventConnected, "");
  session_->StartTransmit();
  EXPECT_FALSE(session_->State().Transmitting);
  EXPECT_EQ(link->starts, 0);
  EXPECT_THAT(session_->Log().back(), FullMatch("[0-9:]{8}  nu există microfon: Corvimesh poate doar să asculte"));
}

TEST_F(SessionTest, TransmitNeedsConnectedStatus) {
  auto w = session_->Watch();
  ASSERT_TRUE(session_->Connect(DmrProfile()));
  auto link = links_.Last();
  ASSERT_TRUE(Woken(w));

  // "conectare" and "eroare": nothing happens, nobody is woken.
  session_->StartTransmit();
  link->onEvent(Event{.Kind = kEventFailed, .Text = "oprit", .Retry = Retry::Never()});
  ASSERT_TRUE(Woken(w));
  session_->StartTransmit();
  EXPECT_FALSE(Woken(w));
  EXPECT_FALSE(session_->State().Transmitting);
  EXPECT_EQ(link->starts, 0);

  // StopTransmit wakes in any status.
  session_->StopTransmit();
  EXPECT_TRUE(Woken(w));
  EXPECT_EQ(link->stops, 1);

  link->Report(kEventConnected, "");
  ASSERT_TRUE(Woken(w));
  session_->StartTransmit();
  EXPECT_TRUE(Woken(w));
  EXPECT_TRUE(session_->State().Transmitting);
  EXPECT_EQ(link->starts, 1);
  session_->StopTransmit();
  EXPECT_TRUE(Woken(w));
  EXPECT_FALSE(session_->State().Transmitting);
  EXPECT_EQ(link->stops, 2);

  session_->Disconnect();
  ASSERT_TRUE(Woken(w));
  session_->StopTransmit();
  EXPECT_TRUE(Woken(w));
}

TEST_F(SessionTest, WatchersCollapseWakeUpsAndCancel) {
  auto a = session_->Watch();
  auto b = session_->Watch();
  EXPECT_EQ(a.queue->Capacity(), 1u);
  EXPECT_EQ(session_->WatcherCount(), 2u);

  ASSERT_TRUE(session_->Connect(ReflectorProfile()));
  for (int i = 0; i < 5; ++i) links_.Last()->Report(kEventLog, "x");
  EXPECT_EQ(a.queue->Size(), 1u);
  EXPECT_TRUE(Woken(a));
  EXPECT_FALSE(Woken(a));

  b.cancel();
  b.cancel();
  EXPECT_EQ(session_->WatcherCount(), 1u);
  links_.Last()->Report(kEventLog, "y");
  EXPECT_TRUE(Woken(a));
  // b kept its old wake-up and gets no new one; its queue stays open.
  EXPECT_TRUE(Woken(b));
  EXPECT_FALSE(Woken(b));
  EXPECT_TRUE(b.queue->TryPush({}));
}

TEST_F(SessionTest, CancelAfterTheQueueIsGoneLeavesOtherWatchers) {
  auto a = session_->Watch();
  auto b = session_->Watch();
  b.cancel();
  b.queue.reset();
  b.cancel();
  EXPECT_EQ(session_->WatcherCount(), 1u);
}

TEST_F(SessionTest, LogKeepsTheNewestHundredLines) {
  ASSERT_TRUE(session_->Connect(ReflectorProfile()));
  auto link = links_.Last();
  for (int i = 2; i <= 101; ++i) link->Report(kEventLog, "linia " + std::to_string(i));
  auto log = session_->Log();
  ASSERT_EQ(log.size(), 100u);
  EXPECT_THAT(log.front(), FullMatch("[0-9:]{8}  linia 2"));
  EXPECT_THAT(log.back(), FullMatch("[0-9:]{8}  linia 101"));
}

TEST_F(SessionTest, SelectTalkgroupOnConnectedLink) {
  ConnectDmr();
  auto link = links_.Last();
  auto w = session_->Watch();
  ASSERT_TRUE(session_->SelectTalkgroup("9"));
  EXPECT_THAT(link->selected, ElementsAre(9u));
  EXPECT_EQ(session_->State().Talkgroup, "9");
  EXPECT_EQ(session_->State().Status, "conectat");
  EXPECT_TRUE(Woken(w));
  EXPECT_EQ(links_.Made().size(), 1u);

  ASSERT_TRUE(session_->Connect(ReflectorProfile()));
  links_.Last()->Report(kEventConnected, "");
  ASSERT_TRUE(session_->SelectTalkgroup("91"));
  EXPECT_THAT(links_.Last()->selected, ElementsAre(91u));
}

TEST_F(SessionTest, SelectTalkgroupRejectsNonNumbersUntrimmed) {
  ConnectDmr();
  auto w = session_->Watch();
  const State before = session_->State();
  for (const char* id : {" 9", "9 ", "", "-1", "+9", "4294967296", "9a"}) {
    auto st = session_->SelectTalkgroup(id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(kErrTalkgroupInvalid));
    EXPECT_EQ(st.error().message(), "talkgroup invalid");
  }
  EXPECT_EQ(session_->State(), before);
  EXPECT_FALSE(Woken(w));
  EXPECT_THAT(links_.Last()->selected, IsEmpty());
}

TEST_F(SessionTest, SelectTalkgroupWhileDisconnectedConnectsFromSettings) {
  struct Case {
    const char* master;
    const char* wantMaster;
  };
  const Case cases[] = {
      {"10.0.0.1:62032", "10.0.0.1:62032"},
      {"10.0.0.1", "10.0.0.1:62031"},
      {"10.0.0.1:", "10.0.0.1:62031"},
      {"10.0.0.1:0", "10.0.0.1:62031"},
      {"10.0.0.1:port", "10.0.0.1:62031"},
      {"[::1]:62032", "[::1]:62032"},
      {"[::1]", "[::1]:62031"},
  };
  for (const auto& c : cases) {
    SetSettings(" 2260001 ", "secret", c.master, "15");
    session_->Disconnect();
    ASSERT_TRUE(session_->SelectTalkgroup("9")) << c.master;
    auto link = links_.Last();
    EXPECT_EQ(link->master, c.wantMaster);
    EXPECT_EQ(link->dmrID, 2260001u);
    EXPECT_EQ(link->repeaterID, 226000115u);
    EXPECT_EQ(link->startTG, 9u);
    EXPECT_EQ(link->password, "secret");
    EXPECT_THAT(link->selected, IsEmpty());
    const State s = session_->State();
    EXPECT_EQ(s.Status, "conectare");
    EXPECT_EQ(s.ProfileID, "dmr-setari");
    EXPECT_EQ(s.Profile, "DMR");
    EXPECT_EQ(s.Mode, "DMR");
    EXPECT_EQ(s.Talkgroup, "9");
  }
}

TEST_F(SessionTest, SelectTalkgroupInFailedStatusReconnects) {
  SetSettings("2260001", "secret", "10.0.0.1:62031");
  ConnectDmr();
  auto failed = links_.Last();
  failed->onEvent(Event{.Kind = kEventFailed, .Text = "master tăcut", .Retry = Retry::Never()});
  ASSERT_TRUE(session_->SelectTalkgroup("226"));
  EXPECT_THAT(failed->selected, IsEmpty());
  EXPECT_EQ(failed->closes, 1);
  EXPECT_EQ(links_.Made().size(), 2u);
}

TEST_F(SessionTest, SelectTalkgroupWithoutCredentialsNamesTheSettings) {
  // The store keeps a saved password when given an empty one: that case first.
  for (auto [id, password] : {std::pair{"2260001", ""}, {"", "secret"}, {"  ", "secret"}}) {
    SetSettings(id, password, "10.0.0.1:62031");
    auto st = session_->SelectTalkgroup("9");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNoDmrCredentials));
    EXPECT_EQ(st.error().message(), "completează întâi DMR ID-ul și parola în Setări");
    EXPECT_EQ(session_->State().Talkgroup, "9");
    EXPECT_EQ(session_->State().Status, "deconectat");
  }
  EXPECT_THAT(links_.Made(), IsEmpty());
}

// A saved change reaches the connection it concerns at once: a new log-in
// on the current talkgroup, cutting the over. One it does not concern
// changes nothing but the name.
TEST_F(SessionTest, SavedChangeOfTheConnectionInUseLogsInAgain) {
  using Change = std::function<void(store::Profile&, store::Settings&)>;
  struct Case {
    const char* name;
    const char* profileID;  // p1, r1 or the settings' connection
    Change change;
    std::string wantAddress;  // of the new log-in; empty: none
  };
  const Case cases[] = {
      {"port", "p1", [](store::Profile& p, store::Settings&) { p.Port = 62032; }, "127.0.0.1:62032"},
      {"password", "p1", [](store::Profile& p, store::Settings&) { p.Secret = "alta"; }, "127.0.0.1:62031"},
      {"callsign", "p1", [](store::Profile&, store::Settings& s) { s.Callsign = "YO3ZZZ"; }, "127.0.0.1:62031"},
      {"repeater options", "p1", [](store::Profile& p, store::Settings&) { p.DmrOptions = "TS2=91"; }, "127.0.0.1:62031"},
      {"name", "p1", [](store::Profile& p, store::Settings&) { p.Name = "BM nou"; }, ""},
      {"start talkgroup", "p1", [](store::Profile& p, store::Settings&) { p.StartTG = "9"; }, ""},
      {"another master", "p1", [](store::Profile&, store::Settings& s) { s.DmrMaster = "10.0.0.9:62031"; }, ""},
      {"settings' master", "dmr-setari", [](store::Profile&, store::Settings& s) { s.DmrMaster = "10.0.0.9:62035"; },
       "10.0.0.9:62035"},
      {"settings' password", "dmr-setari", [](store::Profile&, store::Settings& s) { s.DmrPassword = "alta"; },
       "10.0.0.1:62031"},
      {"auth key", "r1", [](store::Profile& p, store::Settings&) { p.Secret = "alta"; }, "reflector.local:5300"},
      {"callsign of DMR", "r1", [](store::Profile&, store::Settings& s) { s.Callsign = "YO3ZZZ"; }, ""},
  };
  EXPECT_FALSE(session_->ApplyChanges());  // nothing connected
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSettings("2260001", "secret", "10.0.0.1:62031");
    ASSERT_TRUE(store_->SaveProfile(DmrProfile()));
    ASSERT_TRUE(store_->SaveProfile(ReflectorProfile()));
    const std::string id = c.profileID;
    if (id == "dmr-setari") {
      ASSERT_TRUE(session_->SelectTalkgroup("226"));
    } else {
      ASSERT_TRUE(session_->Connect(*store_->GetProfile(id)));
    }
    auto first = links_.Last();
    first->Report(kEventConnected, "conectat");
    ASSERT_TRUE(session_->SelectTalkgroup("91"));
    session_->StartTransmit();
    ASSERT_TRUE(session_->State().Transmitting);

    store::Settings settings = store_->GetSettings();
    store::Profile p = id == "dmr-setari" ? store::Profile{} : *store_->GetProfile(id);
    c.change(p, settings);
    ASSERT_TRUE(store_->SaveSettings(settings));
    if (id != "dmr-setari") {
      ASSERT_TRUE(store_->SaveProfile(p));
    }
    const std::size_t made = links_.Made().size();
    EXPECT_EQ(session_->ApplyChanges(), !c.wantAddress.empty());

    const State s = session_->State();
    if (c.wantAddress.empty()) {
      EXPECT_EQ(links_.Made().size(), made);
      EXPECT_EQ(first->closes, 0);
      EXPECT_EQ(s.Status, "conectat");
      EXPECT_TRUE(s.Transmitting);
      EXPECT_EQ(s.Profile, id == "dmr-setari" ? "DMR" : p.Name);
    } else {
      ASSERT_EQ(links_.Made().size(), made + 1);
      EXPECT_EQ(first->closes, 1);
      auto second = links_.Last();
      EXPECT_EQ(second->startTG, 91u);
      if (id == "r1") {
        ASSERT_TRUE(second->profile);
        EXPECT_EQ(second->profile->Secret, "alta");
      } else {
        EXPECT_EQ(second->master, c.wantAddress);
      }
      EXPECT_EQ(s.Status, "conectare");
      EXPECT_EQ(s.Talkgroup, "91");
      EXPECT_FALSE(s.Transmitting);
      EXPECT_EQ(s.TransmitCut, "emisie întreruptă: conexiunea se reface cu datele noi; apasă din nou ca să vorbești");
      EXPECT_THAT(session_->Log(), ::testing::Contains(FullMatch(
                                       "[0-9:]{8}  datele conexiunii s-au schimbat: conectare la " + c.wantAddress)));
      // Saving the same again is no change.
      EXPECT_FALSE(session_->ApplyChanges());
    }
    session_->Disconnect();
  }
}

// A failure no retry mends says what to change; a refused certificate
// stays refused even after the connection was up.
TEST_F(SessionTest, GivenUpFailureSaysWhatToChange) {
  struct Case {
    bool reflector;
    bool wasUp;
    Retry retry;
    std::string reason, want;
  };
  const Case cases[] = {
      {false, false, Retry::Never(UserFix::kSecret), "masterul a refuzat autentificarea (parola?)",
       "masterul a refuzat autentificarea (parola?) — verifică parola hotspot din profil"},
      {true, false, Retry::Never(UserFix::kSecret), "server: Access denied",
       "server: Access denied — verifică auth key-ul din profil"},
      {true, true, Retry::Never(UserFix::kCertificate), "certificat: expirat",
       "certificat: expirat — dacă știi că reflectorul și-a schimbat certificatul, acceptă-l în Profiluri"},
      {true, false, Retry::Never(UserFix::kServer), "reflectorul nu folosește Opus (oferă: GSM)",
       "reflectorul nu folosește Opus (oferă: GSM) — alege alt reflector"},
      {true, false, Retry::Never(), "lipsește auth key-ul — completează-l în profil",
       "lipsește auth key-ul — completează-l în profil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(session_->Connect(c.reflector ? ReflectorProfile() : DmrProfile()));
    auto link = links_.Last();
    if (c.wasUp) link->Report(kEventConnected, "conectat");
    link->onEvent(Event{.Kind = kEventFailed, .Text = c.reason, .Retry = c.retry});
    const State s = session_->State();
    EXPECT_EQ(s.Status, "eroare");
    EXPECT_EQ(s.Detail, c.want);
    EXPECT_TRUE(session_->Log().back().ends_with("  " + c.want)) << session_->Log().back();
  }
}

// Operations from many tasks at once while a link reports; run under TSan.
TEST_F(SessionTest, ConcurrentCallersAndLinkEvents) {
  SetSettings("2260001", "secret", "10.0.0.1:62031");
  constexpr int kRounds = 200;
  std::atomic<bool> done = false;
  {
    std::jthread watcher([&] {
      auto w = session_->Watch();
      while (!done) {
        if (w.queue->PopFor(std::chrono::milliseconds(5))) (void)session_->State();
      }
      w.cancel();
    });
    std::jthread reporter([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (auto l = links_.Last()) {
          l->Report(static_cast<EventKind>(i % 6), "ev");
        }
      }
    });
    std::jthread ptt([&] {
      for (int i = 0; i < kRounds; ++i) {
        session_->StartTransmit();
        session_->StopTransmit();
        (void)session_->Log();
      }
    });
    for (int i = 0; i < kRounds / 10; ++i) {
      (void)session_->Connect(i % 2 ? DmrProfile() : ReflectorProfile());
      (void)session_->SelectTalkgroup(std::to_string(i));
    }
    session_->Disconnect();
    reporter.join();
    ptt.join();
    done = true;
  }
  EXPECT_EQ(session_->WatcherCount(), 0u);
  EXPECT_FALSE(session_->State().Transmitting);
  EXPECT_LE(session_->Log().size(), kMaxLogLines);
}

}  // namespace
}  // namespace corvimesh::session
