// The DMR link on a master that routes as FreeDMR does (the test master's
// FreeDmrRouter): options and static talkgroups, subscriptions that outlive
// the server's timer, dial-a-talkgroup by private call, and what is heard:
// private calls, the server's voice, the call's own talkgroup.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hbp/burst_reader.h"
#include "hbp/test_master.h"
#include "hbp/transmit.h"
#include "session/dmr_link.h"
#include "session/dmr_receiver.h"
#include "session/event_recorder.h"
#include "session/queue_engine.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using hbp::test::FreeDmrRouter;
using hbp::test::TestMaster;
using testing::EventRecorder;
using testing::QueueEngine;

constexpr auto kWait = 5s;
constexpr std::uint32_t kListenerId = 2260001, kTalkerId = 2260002;
constexpr auto kServerTimer = 1000ms;  // the master's user-activated timer

DmrLinkOptions Fast(std::chrono::milliseconds renewInterval = 1h) {
  DmrLinkOptions o;
  o.client.pollInterval = 20ms;
  o.client.pingInterval = 100ms;
  o.client.loginRetry = 300ms;
  o.client.loginTimeout = 3000ms;
  o.client.log = [](std::string_view) {};
  o.renewInterval = renewInterval;
  o.renewQuiet = 100ms;
  return o;
}

std::unique_ptr<TestMaster> FreeDmrMaster(std::chrono::milliseconds timer = kServerTimer) {
  auto m = TestMaster::Start({.freedmr = FreeDmrRouter::Config{.uaTimer = timer, .announceDelay = 300ms}});
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::move(*m) : nullptr;
}

// One station: an engine and a link logged in to the master.
struct Station {
  std::uint32_t id;
  QueueEngine engine;
  EventRecorder events{kWait};
  std::unique_ptr<DmrLink> link;

  Station(TestMaster& master, std::uint32_t dmrID, std::uint32_t tg, std::string options = "", bool isStatic = false,
          DmrLinkOptions o = Fast())
      : id(dmrID) {
    auto l = NewDmrLinkWithOptions(engine, events.Sink(), std::move(o));
    EXPECT_TRUE(l);
    link = std::move(*l);
    DmrLogin login{.master = master.Address(), .callsign = "YO3XYZ", .dmrID = dmrID, .repeaterID = Repeater(),
                   .startTG = tg, .password = "passw0rd", .options = std::move(options),
                   .staticTalkgroup = isStatic};
    EXPECT_TRUE(link->connect(login));
    EXPECT_TRUE(events.WaitFor(kEventConnected, "logat la master"));
  }
  ~Station() { link->close(); }
  std::uint32_t Repeater() const { return id * 100 + 1; }

  // A short over: a header, three bursts of silence, the terminator.
  void Talk(CallTarget to = {}) {
    link->startTransmit(to);
    engine.Capture(std::vector<std::int16_t>(9 * 160, 0));
    for (int i = 0; i < 100 && engine.CaptureQueued() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    link->stopTransmit();
  }
  // The talker reports with a name, in order.
  std::vector<Event> Calls() const {
    std::vector<Event> out;
    for (auto& e : events.All()) {
      if (e.Kind == kEventTalker && !e.Text.empty()) out.push_back(e);
    }
    return out;
  }
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The voice the master sent to `to`, by call, in order.
std::vector<std::vector<hbp::Voice>> CallsSentTo(const TestMaster& m, std::uint32_t to) {
  std::vector<std::vector<hbp::Voice>> calls;
  std::map<std::uint32_t, std::size_t> index;
  for (const auto& v : m.VoiceSentTo(to)) {
    auto [it, added] = index.try_emplace(v.StreamID, calls.size());
    if (added) calls.emplace_back();
    calls[it->second].push_back(v);
  }
  return calls;
}

TEST(DmrNetworkTest, OptionsAfterLogInAndTheStaticTalkgroupOnEveryPick) {
  struct Case {
    std::string options;
    bool isStatic;
    std::vector<std::string> sent;  // after the log-in, then after picking 235, then 9
  };
  const Case cases[] = {
      {"", false, {}},
      {"VOICE=0", false, {"VOICE=0"}},
      {"", true, {"TS2=91", "TS2=235", ""}},
      {"VOICE=0;TS2=226", true, {"VOICE=0;TS2=91", "VOICE=0;TS2=235", "VOICE=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + (c.isStatic ? " static" : ""));
    auto master = FreeDmrMaster();
    Station s(*master, kListenerId, 91, c.options, c.isStatic);
    // Each pick after the options before it went out, so that none is
    // overtaken by the next.
    const auto sentSoFar = [&](std::size_t n) {
      if (!c.sent.empty()) {
        ASSERT_TRUE(master->WaitForCount("RPTO", std::min(n, c.sent.size()), kWait));
      }
    };
    sentSoFar(1);
    s.link->selectTalkgroup(235);
    sentSoFar(2);
    s.link->selectTalkgroup(9);  // dial-a-talkgroup is never a static one
    sentSoFar(3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(master->OptionsFrom(s.Repeater()), c.sent);
    if (c.isStatic) {
      EXPECT_TRUE(master->Statics(s.Repeater()).empty());
    }
  }
}

// A station that only listens still hears the talkgroup after the server's
// timer, and the other's first over after the silence reaches it: by a
// static talkgroup, or by renewals that show the other listeners nothing
// but a header and a terminator. Without either, the timer wins.
TEST(DmrNetworkTest, ASubscriptionOutlivesTheServersTimer) {
  struct Case {
    const char* what;
    bool isStatic;
    std::chrono::milliseconds renewInterval;
    bool heard;
  };
  const Case cases[] = {
      {"static", true, 1h, true},
      {"renewed", false, kServerTimer / 4, true},
      {"neither", false, 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto master = FreeDmrMaster();
    Station listener(*master, kListenerId, 91, "", c.isStatic, Fast(c.renewInterval));
    Station talker(*master, kTalkerId, 91, "", c.isStatic, Fast(c.renewInterval));
    if (c.isStatic) {
      ASSERT_TRUE(WaitUntil([&] { return master->Statics(listener.Repeater()).contains(91); }));
      ASSERT_TRUE(WaitUntil([&] { return master->Statics(talker.Repeater()).contains(91); }));
    }
    std::this_thread::sleep_for(2 * kServerTimer);
    EXPECT_EQ(master->Hears(listener.Repeater(), 91), c.heard);

    talker.Talk();
    if (c.heard) {
      ASSERT_TRUE(listener.events.WaitFor(kEventTalker, std::to_string(kTalkerId)));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(listener.Calls().empty());
    }
    // What the listener got of the talker's renewals: a header and a
    // terminator at most (the master routes the header only of a station
    // already on the talkgroup); the over itself as one call with voice. The
    // talker signs off first, so that no renewal is caught half sent.
    talker.link->close();
    const auto ended = [](const std::vector<hbp::Voice>& call) { return call.back().IsEnd(); };
    ASSERT_TRUE(WaitUntil([&] {
      const auto sent = CallsSentTo(*master, listener.Repeater());
      return std::all_of(sent.begin(), sent.end(), ended);
    }));
    const auto calls = CallsSentTo(*master, listener.Repeater());
    int renewals = 0;
    for (const auto& call : calls) {
      if (call.front().Src != kTalkerId) continue;
      const bool voice = std::any_of(call.begin(), call.end(), [](const hbp::Voice& v) { return v.IsVoiceContent(); });
      if (voice) continue;
      ++renewals;
      ASSERT_LE(call.size(), 2u);
      if (call.size() == 2) {
        EXPECT_TRUE(call[0].IsStart());
      }
    }
    if (std::string(c.what) == "renewed") {
      EXPECT_GE(renewals, 1);
    }
    // None of them showed as a call.
    EXPECT_LE(listener.Calls().size(), 1u);
  }
}

// Dial-a-talkgroup: on TG 9 a private call to 91 links it; 91's calls come
// on TG 9, the server says so from 5000 a moment after the call, and a
// private call to 4000 unlinks.
TEST(DmrNetworkTest, DialATalkgroupByPrivateCallAndLeaveIt) {
  auto master = FreeDmrMaster(1h);
  Station user(*master, kListenerId, 9);
  Station other(*master, kTalkerId, 91, "", true);
  ASSERT_TRUE(WaitUntil([&] { return master->Statics(other.Repeater()).contains(91); }));

  user.Talk({.PrivateTo = 91});
  ASSERT_TRUE(WaitUntil([&] { return master->Reflector(user.Repeater()) == 91u; }));
  std::vector<hbp::Voice> dial;
  ASSERT_TRUE(WaitUntil([&] {
    dial.clear();
    for (const auto& v : master->VoiceReceived()) {
      if (v.CallType == hbp::kPrivateCall) dial.push_back(v);
    }
    return !dial.empty() && dial.back().IsEnd();
  }));
  ASSERT_GE(dial.size(), 2u);
  EXPECT_TRUE(dial.front().IsStart());
  EXPECT_TRUE(dial.back().IsEnd());
  for (const auto& v : dial) {
    EXPECT_EQ(v.Dst, 91u);
    EXPECT_EQ(v.Slot, hbp::kTs2);
    EXPECT_EQ(v.Encode()[15] & 0x40, 0x40);
  }
  for (const hbp::Voice* v : {&dial.front(), &dial.back()}) {
    auto lc = hbp::test::ReadFullLC(*v);
    ASSERT_TRUE(lc) << lc.error().message();
    EXPECT_EQ(hbp::test::Fields(*lc).flco, 3);
    EXPECT_EQ(hbp::test::Fields(*lc).dst, 91u);
  }

  // The server's word, then the talkgroup's traffic, both on TG 9.
  ASSERT_TRUE(user.events.WaitFor(kEventTalker, "5000"));
  auto calls = user.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ServerVoice);
  EXPECT_EQ(calls[0].CallDestination, "9");
  EXPECT_FALSE(calls[0].CallPrivate);
  ASSERT_TRUE(user.events.WaitFor(kEventTalker, ""));
  std::this_thread::sleep_for(kDmrHangTime + 100ms);
  other.Talk();
  ASSERT_TRUE(user.events.WaitFor(kEventTalker, std::to_string(kTalkerId)));
  calls = user.Calls();
  EXPECT_EQ(calls.back().CallDestination, "9");
  EXPECT_FALSE(calls.back().ServerVoice);
  // A call on TG 9 reaches the talkgroup.
  std::this_thread::sleep_for(kDmrHangTime + 100ms);
  user.Talk();
  ASSERT_TRUE(other.events.WaitFor(kEventTalker, std::to_string(kListenerId)));
  EXPECT_EQ(other.Calls().back().CallDestination, "91");

  std::this_thread::sleep_for(kDmrHangTime + 100ms);
  user.Talk({.PrivateTo = 4000});
  ASSERT_TRUE(WaitUntil([&] { return !master->Reflector(user.Repeater()); }));
  ASSERT_TRUE(WaitUntil([&] { return user.Calls().size() >= 3; }));
  EXPECT_TRUE(user.Calls().back().ServerVoice);  // "not linked"
}

// What the link reports of what it hears: private calls for us (shown as
// private, to our ID) but not those for others, the server's ident, and no
// call at all for a header and a terminator without voice.
TEST(DmrNetworkTest, PrivateCallsForUsAndTheServersVoice) {
  auto master = FreeDmrMaster(1h);
  Station s(*master, kListenerId, 91);
  const auto call = [&](std::uint32_t src, std::uint32_t dst, hbp::CallType type, int bursts) {
    auto tx = hbp::Transmitter::New(src, dst, s.Repeater(), hbp::kTs2, 1, type);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(master->Send(tx->Header().Encode()));
    for (int i = 0; i < bursts; ++i) ASSERT_TRUE(master->Send(tx->VoiceFrame({}).Encode()));
    ASSERT_TRUE(master->Send(tx->Terminator().Encode()));
    std::this_thread::sleep_for(kDmrHangTime + 100ms);
  };
  call(2260077, 91, hbp::kGroupCall, 0);        // someone's renewal
  call(2260088, 2269999, hbp::kPrivateCall, 2);  // for another station
  call(2260042, kListenerId, hbp::kPrivateCall, 2);
  ASSERT_TRUE(master->SendIdent());
  ASSERT_TRUE(s.events.WaitFor(kEventTalker, "5000"));
  ASSERT_TRUE(WaitUntil([&] { return s.events.Talkers().size() == 4; }));
  const auto calls = s.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Text, "2260042");
  EXPECT_TRUE(calls[0].CallPrivate);
  EXPECT_EQ(calls[0].CallDestination, std::to_string(kListenerId));
  EXPECT_FALSE(calls[0].ServerVoice);
  EXPECT_TRUE(calls[1].ServerVoice);
  EXPECT_EQ(calls[1].CallDestination, "16777215");
  EXPECT_GT(s.engine.PlayedTotal(), 0u);
}

}  // namespace
}  // namespace corvimesh::session
