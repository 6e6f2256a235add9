// The DMR link against a real HomeBrew master on loopback.
#include "session/dmr_link.h"
#include "session/dmr_receiver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dmrfec/bits.h"
#include "dmrfec/bptc.h"
#include "dmrfec/embedded_lc.h"
#include "dmrfec/golay.h"
#include "dmrfec/qr.h"
#include "hbp/alias_bursts.h"
#include "hbp/test_master.h"
#include "hbp/transmit.h"
#include "session/call_score.h"
#include "session/event_recorder.h"
#include "session/queue_engine.h"
#include "session/session.h"
#include "store/store.h"
#include "regex_match.h"
#include "vocoder/ambe_decoder.h"
#include "vocoder/ambe_encoder.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using hbp::test::MasterOptions;
using hbp::test::TestMaster;
using testing::EventRecorder;
using testing::QueueEngine;
using corvimesh::matchers::FullMatch;

constexpr std::uint32_t kDmrID = 2260001;
constexpr std::uint32_t kRepeater = 226000101;
constexpr std::string_view kCallsign = "YO3XYZ";
constexpr auto kWait = 5s;

// Short enough that a silent master is given up within seconds, long
// enough that a loaded machine does not lose a healthy login.
hbp::ClientOptions Fast() {
  hbp::ClientOptions o;
  o.pollInterval = 20ms;
  o.pingInterval = 100ms;
  o.loginRetry = 500ms;
  o.loginTimeout = 3000ms;
  o.log = [](std::string_view) {};
  return o;
}

// A master, an engine and a link logged in to the master. Members are
// destroyed link first.
struct Rig {
  std::unique_ptr<TestMaster> master;
  QueueEngine engine;
  EventRecorder events{kWait};
  std::unique_ptr<DmrLink> link;

  explicit Rig(std::uint32_t startTG, MasterOptions mo = {}) {
    auto m = TestMaster::Start(mo);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return;
    master = std::move(*m);
    auto l = NewDmrLinkWithOptions(engine, events.Sink(), Fast());
    EXPECT_TRUE(l);
    link = std::move(*l);
    auto s = link->connect(master->Address(), std::string(kCallsign), kDmrID, kRepeater, startTG, mo.password);
    EXPECT_TRUE(s) << s.error().message();
  }
  ~Rig() {
    if (link) link->close();
  }
  bool LoggedIn() const { return events.WaitFor(kEventConnected, "logat la master"); }
  // Voice datagrams received by the master, grouped by call in order of arrival.
  std::vector<std::vector<hbp::Voice>> Calls() const {
    std::vector<std::vector<hbp::Voice>> calls;
    std::map<std::uint32_t, std::size_t> index;
    for (const auto& v : master->VoiceReceived()) {
      auto [it, added] = index.try_emplace(v.StreamID, calls.size());
      if (added) calls.emplace_back();
      calls[it->second].push_back(v);
    }
    return calls;
  }
};

dmrfec::LinkControl GroupLC(std::uint32_t src, std::uint32_t dst) {
  dmrfec::LinkControl lc{};
  for (int i = 0; i < 3; ++i) {
    lc[3 + i] = static_cast<std::uint8_t>(dst >> (16 - 8 * i));
    lc[6 + i] = static_cast<std::uint8_t>(src >> (16 - 8 * i));
  }
  return lc;
}

std::vector<std::uint8_t> BitsOf(std::uint32_t cw, int n) {
  std::vector<std::uint8_t> out;
  for (int i = n - 1; i >= 0; --i) out.push_back((cw >> i) & 1);
  return out;
}

std::vector<std::uint8_t> Cut(const dmrfec::Bits& bits, std::size_t from, std::size_t to) {
  return {bits.begin() + static_cast<std::ptrdiff_t>(from), bits.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The burst's sync, slot type, EMB and link control are what the air
// interface coding of a group call from `src` to `dst`, colour code 1, on
// slot 2 gives.
void ExpectValidBurst(const hbp::Voice& v, std::uint32_t src, std::uint32_t dst, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(v.Src, src);
  EXPECT_EQ(v.Dst, dst);
  EXPECT_EQ(v.Slot, hbp::kTs2);
  EXPECT_EQ(v.CallType, hbp::kGroupCall);
  EXPECT_EQ(v.Repeater, hbp::RepeaterId(kRepeater));
  const auto bits = dmrfec::BytesToBits(v.Payload);
  const auto lc = GroupLC(src, dst);
  if (v.FrameType == hbp::kFrameDataSync) {
    ASSERT_TRUE(v.IsStart() || v.IsEnd());
    EXPECT_EQ(Cut(bits, 108, 156), dmrfec::BytesToBits(hbp::kSyncDataMs));
    auto slotType = Cut(bits, 98, 108);
    const auto rest = Cut(bits, 156, 166);
    slotType.insert(slotType.end(), rest.begin(), rest.end());
    EXPECT_EQ(slotType, BitsOf(dmrfec::GolayEncode2087((1 << 4) | v.DataOrVoiceSeq), 20));
    const auto info = v.IsStart() ? dmrfec::EncodeHeaderLC(lc) : dmrfec::EncodeTerminatorLC(lc);
    auto got = Cut(bits, 0, 98);
    const auto tail = Cut(bits, 166, 264);
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, std::vector<std::uint8_t>(info.begin(), info.end()));
    return;
  }
  const int idx = v.DataOrVoiceSeq;
  ASSERT_LT(idx, 6);
  if (idx == 0) {
    EXPECT_EQ(v.FrameType, hbp::kFrameVoiceSync);
    EXPECT_EQ(Cut(bits, 108, 156), dmrfec::BytesToBits(hbp::kSyncVoiceMs));
    return;
  }
  EXPECT_EQ(v.FrameType, hbp::kFrameVoice);
  constexpr std::uint8_t lcss[6] = {0, 1, 3, 3, 2, 0};
  auto emb = Cut(bits, 108, 116);
  const auto embTail = Cut(bits, 148, 156);
  emb.insert(emb.end(), embTail.begin(), embTail.end());
  EXPECT_EQ(emb, BitsOf(dmrfec::QREncode1676(static_cast<std::uint8_t>((1 << 3) | lcss[idx])), 16));
  const auto embedded = Cut(bits, 116, 148);
  if (idx <= 4) {
    const auto fragment = dmrfec::EncodeEmbeddedLC(lc)[idx - 1];
    EXPECT_EQ(embedded, std::vector<std::uint8_t>(fragment.begin(), fragment.end()));
  } else {
    EXPECT_EQ(embedded, std::vector<std::uint8_t>(32, 0));
  }
}

// A voiced test signal: a 200 Hz buzz whose level swells and fades.
std::vector<std::int16_t> Buzz(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 1.5 * t);
    double s = 0;
    for (int h = 1; h <= 10; ++h) s += std::sin(2 * std::numbers::pi * 200.0 * h * t) / h;
    out[i] = static_cast<std::int16_t>(6000.0 * env * s);
  }
  return out;
}

std::vector<hbp::AmbeFrame> EncodeAll(const std::vector<std::int16_t>& pcm) {
  auto enc = vocoder::Encoder::New();
  EXPECT_TRUE(enc);
  enc->SetGain(0);  // as the link sets it: the engine applies the microphone gain
  std::vector<hbp::AmbeFrame> frames;
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    vocoder::Encoder::Block b;
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), 160, b.begin());
    auto f = enc->Encode(b);
    EXPECT_TRUE(f);
    if (f) frames.push_back(*f);
  }
  return frames;
}

std::vector<std::int16_t> DecodeAll(const std::vector<hbp::AmbeFrame>& frames) {
  auto dec = vocoder::Decoder::New();
  EXPECT_TRUE(dec);
  std::vector<std::int16_t> out;
  for (const auto& f : frames) {
    auto d = dec->Decode(f);
    EXPECT_TRUE(d);
    if (d) out.insert(out.end(), d->samples.begin(), d->samples.end());
  }
  return out;
}

TEST(DmrLinkTest, LogsInAndSubscribesToTheStartTalkgroup) {
  struct Case {
    std::uint32_t startTG;
    bool subscribes;
  };
  for (const Case c : {Case{9, true}, Case{0, false}}) {
    SCOPED_TRACE(c.startTG);
    Rig rig(c.startTG);
    ASSERT_TRUE(rig.LoggedIn());

    // Login steps first (a fast login may pass before the first look),
    // each in the user's words with the time it may still take.
    const auto events = rig.events.All();
    std::size_t i = 0;
    for (; i < events.size() && events[i].Kind == kEventConnecting; ++i) {
      EXPECT_THAT(events[i].Text,
                  FullMatch("(aștept răspunsul masterului|autentificare|configurare) \\(cel mult [1-3] s\\)"));
    }
    ASSERT_LT(i, events.size());
    EXPECT_EQ(events[i].Kind, kEventConnected);

    // The repeater configuration carries our callsign and the fixed values.
    std::vector<hbp::test::Datagram> configs;
    for (auto& d : rig.master->ReceivedWithTag("RPTC")) {
      if (!d.HasTag("RPTCL")) configs.push_back(d);
    }
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].data, hbp::ConfigMessage(kRepeater, dmrRepeaterConfig(std::string(kCallsign))));
    const std::string text(configs[0].data.begin(), configs[0].data.end());
    for (const char* want : {"YO3XYZ", "438500000", "Romania", "Corvimesh", "20260713", "MMDVM"}) {
      EXPECT_NE(text.find(want), std::string::npos) << want;
    }

    if (c.subscribes) {
      ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2, kWait));
      const auto dmrd = rig.master->ReceivedWithTag("DMRD");
      const auto calls = rig.Calls();
      ASSERT_EQ(calls.size(), 1u);
      ASSERT_EQ(calls[0].size(), 2u);
      EXPECT_TRUE(calls[0][0].IsStart());
      EXPECT_TRUE(calls[0][1].IsEnd());
      EXPECT_EQ(calls[0][0].Seq, 0);
      EXPECT_EQ(calls[0][1].Seq, 1);
      for (const auto& v : calls[0]) ExpectValidBurst(v, kDmrID, 9, "subscription");
      // Apart by the subscription's pause (the master reads on its own
      // schedule, so allow some slack below).
      EXPECT_GE(dmrd[1].at - dmrd[0].at, 40ms);
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(rig.master->Count("DMRD"), 0u);
    }
  }
}

// The failure says why, and whether trying again may help.
TEST(DmrLinkTest, ReportsTheLoginStepUntilTheLoginEnds) {
  struct Case {
    MasterOptions master;
    std::string password;
    std::string reason;
    Retry retry;
  };
  const Case cases[] = {
      {{.answerLogin = false}, "passw0rd", "masterul nu răspunde", Retry::Backoff()},
      {{.password = "right"}, "wrong", "masterul a refuzat autentificarea (parola?)", Retry::Never(UserFix::kSecret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    QueueEngine engine;
    EventRecorder events{kWait};
    auto m = TestMaster::Start(c.master);
    ASSERT_TRUE(m);
    auto link = NewDmrLinkWithOptions(engine, events.Sink(), Fast());
    ASSERT_TRUE(link);
    ASSERT_TRUE((*link)->connect((*m)->Address(), std::string(kCallsign), kDmrID, kRepeater, 9, c.password));
    ASSERT_TRUE(events.WaitFor(kEventFailed, c.reason));
    const auto all = events.All();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].Kind, kEventConnecting);
    // The step the log-in ended in, with its limit (Fast(): 3 s in all).
    EXPECT_THAT(all[all.size() - 2].Text, FullMatch("(aștept răspunsul masterului|autentificare) \\(cel mult [1-3] s\\)"));
    EXPECT_EQ(all.back().Retry, c.retry);
    EXPECT_EQ(events.Count(kEventFailed), 1);
    (*link)->close();
  }
}

// Masters relay at the length received: a private call that crossed a
// bridge arrives in 53-byte datagrams, and plays.
TEST(DmrLinkTest, ShortRelayedVoicePlays) {
  Rig rig(0);
  ASSERT_TRUE(rig.LoggedIn());
  const auto frames = EncodeAll(Buzz(9 * 160));
  auto call = hbp::Transmitter::New(2260042, kDmrID, 0, hbp::kTs2, 1);
  ASSERT_TRUE(call);
  const auto cut = [](const hbp::Voice& v) {
    Bytes d = v.Encode();
    d.resize(53);
    return d;
  };
  ASSERT_TRUE(rig.master->Send(cut(call->Header())));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.master->Send(cut(call->VoiceFrame({frames[3 * i], frames[3 * i + 1], frames[3 * i + 2]}))));
  }
  ASSERT_TRUE(rig.master->Send(cut(call->Terminator())));
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, ""));
  EXPECT_EQ(rig.events.Talkers(), (std::vector<std::string>{"2260042", ""}));
  // The call plays out after its terminator.
  ASSERT_TRUE(rig.engine.WaitPlayed(frames.size() * 160, kWait));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.engine.PlayedSamples(), DecodeAll(frames));
}

TEST(DmrLinkTest, SelectTalkgroupSubscribesAndSetsTheNextCall) {
  Rig rig(0);
  ASSERT_TRUE(rig.LoggedIn());

  // The login's own subscription may still be reading the talkgroup and
  // then subscribe to 91 as well: every call so far must be one to 91.
  const auto before = std::chrono::steady_clock::now();
  rig.link->selectTalkgroup(91);
  EXPECT_GE(std::chrono::steady_clock::now() - before, kDmrSubscribeGap);
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2, kWait));
  std::this_thread::sleep_for(200ms);
  auto calls = rig.Calls();
  ASSERT_GE(calls.size(), 1u);
  for (const auto& call : calls) {
    ASSERT_EQ(call.size(), 2u);
    EXPECT_TRUE(call[0].IsStart());
    EXPECT_TRUE(call[1].IsEnd());
    for (const auto& v : call) ExpectValidBurst(v, kDmrID, 91, "subscription to 91");
  }
  const std::size_t subscriptions = calls.size();

  // Talkgroup 0: stored, nothing sent, and the next call goes to it.
  rig.link->selectTalkgroup(0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.master->Count("DMRD"), 2 * subscriptions);
  rig.link->startTransmit();
  rig.link->stopTransmit();
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 * subscriptions + 2, kWait));
  calls = rig.Calls();
  ASSERT_EQ(calls.size(), subscriptions + 1);
  ASSERT_EQ(calls.back().size(), 2u);
  EXPECT_TRUE(calls.back()[0].IsStart());
  EXPECT_TRUE(calls.back()[1].IsEnd());
  for (const auto& v : calls.back()) ExpectValidBurst(v, kDmrID, 0, "call to 0");
}

TEST(DmrLinkTest, PushToTalkSendsOneCallOfWholeDatagrams) {
  Rig rig(9);
  ASSERT_TRUE(rig.LoggedIn());
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2, kWait));  // the subscription

  // One second of speech: 50 blocks, 16 datagrams, 2 blocks left over.
  const auto speech = Buzz(50 * 160);
  rig.link->startTransmit();
  rig.link->startTransmit();  // a second press starts nothing
  rig.engine.Capture(speech);
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 + 1 + 16, kWait));
  for (int i = 0; i < 100 && rig.engine.CaptureQueued() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.engine.CaptureQueued(), 0u);
  std::this_thread::sleep_for(50ms);  // the last block's encoding
  rig.link->stopTransmit();
  rig.link->stopTransmit();  // a second release sends nothing
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 + 1 + 16 + 1, kWait));
  std::this_thread::sleep_for(100ms);

  EXPECT_EQ(rig.engine.CaptureClears(), 1);
  const auto calls = rig.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& call = calls[1];
  ASSERT_EQ(call.size(), 18u);
  EXPECT_TRUE(call.front().IsStart());
  EXPECT_TRUE(call.back().IsEnd());
  const auto want = EncodeAll(speech);
  ASSERT_EQ(want.size(), 50u);
  for (std::size_t i = 0; i < call.size(); ++i) {
    EXPECT_EQ(call[i].Seq, i) << i;
    ExpectValidBurst(call[i], kDmrID, 9, "burst " + std::to_string(i));
    if (i == 0 || i == call.size() - 1) continue;
    EXPECT_TRUE(call[i].IsVoiceContent());
    EXPECT_EQ(call[i].DataOrVoiceSeq, (i - 1) % 6);
    // Every block in order, none lost or repeated.
    const auto frames = call[i].AmbeFrames();
    for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(frames[f], want[3 * (i - 1) + f]) << i << "/" << f;
  }
}

// Level of 160 samples in dB below full scale (-120 for digital silence).
double FrameDbfs(std::span<const std::int16_t> frame) {
  const double rms = corvimesh::testing::Rms(frame);
  return rms < 1e-6 ? -120 : 20 * std::log10(rms / 32768);
}

// A press after a release in the middle of speech: with a silent
// microphone the new call starts as quietly as a call after silence would,
// with nothing of the last words in its first frames.
TEST(DmrLinkTest, ACallAfterACutStartsAsQuietAsTheMicrophone) {
  Rig rig(9);
  ASSERT_TRUE(rig.LoggedIn());
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2, kWait));  // the subscription
  rig.link->startTransmit();
  rig.engine.Capture(Buzz(45 * 160));
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 + 1 + 15, kWait));
  rig.link->stopTransmit();  // cut while the buzz is at full voice

  const std::vector<std::int16_t> silence(15 * 160, 0);
  rig.link->startTransmit();
  rig.engine.Capture(silence);
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 + 17 + 1 + 5, kWait));
  rig.link->stopTransmit();
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 + 17 + 7, kWait));

  const auto calls = rig.Calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<hbp::AmbeFrame> frames;
  for (const auto& v : calls[2]) {
    if (!v.IsVoiceContent()) continue;
    for (const auto& f : v.AmbeFrames()) frames.push_back(f);
  }
  ASSERT_GE(frames.size(), 6u);
  const auto played = DecodeAll(frames);
  const auto reference = DecodeAll(EncodeAll(silence));
  for (std::size_t f = 0; f < 4; ++f) {
    const double got = FrameDbfs(std::span(played).subspan(160 * f, 160));
    const double quiet = FrameDbfs(std::span(reference).subspan(160 * f, 160));
    RecordProperty("frame" + std::to_string(f) + "_dbfs", std::to_string(got));
    EXPECT_LE(got, std::max(quiet, -80.0) + 3) << "frame " << f << ": " << got << " dBFS after the cut, " << quiet
                                               << " after silence";
  }
}

TEST(DmrLinkTest, CallWithoutTerminatorEndsAfterTheTimeoutAndHoldsTheChannelTillThen) {
  Rig rig(0);
  ASSERT_TRUE(rig.LoggedIn());
  const auto framesA = EncodeAll(Buzz(15 * 160));
  const auto framesB = EncodeAll(Buzz(6 * 160));
  auto triple = [](const std::vector<hbp::AmbeFrame>& f, std::size_t i) {
    return hbp::AmbeTriple{f[3 * i], f[3 * i + 1], f[3 * i + 2]};
  };
  auto sendB = [&] {
    auto b = hbp::Transmitter::New(2260077, 9, 0, hbp::kTs2, 1);
    ASSERT_TRUE(b);
    ASSERT_TRUE(rig.master->Send(b->Header().Encode()));
    for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(rig.master->Send(b->VoiceFrame(triple(framesB, i)).Encode()));
    ASSERT_TRUE(rig.master->Send(b->Terminator().Encode()));
  };

  // Call A loses its terminator.
  auto a = hbp::Transmitter::New(2260042, 9, 0, hbp::kTs2, 1);
  ASSERT_TRUE(a);
  ASSERT_TRUE(rig.master->Send(a->Header().Encode()));
  ASSERT_TRUE(rig.master->Send(a->VoiceFrame(triple(framesA, 0)).Encode()));
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, "2260042"));
  EXPECT_EQ(rig.engine.PlayedSamples().size(), 0u);  // reported from the first voice on, before it plays
  for (std::size_t i = 1; i < 5; ++i) ASSERT_TRUE(rig.master->Send(a->VoiceFrame(triple(framesA, i)).Encode()));
  // B while A holds the channel: not heard, not shown.
  sendB();
  // A ends by itself about a second after its last burst.
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, ""));
  const std::size_t playedA = rig.engine.PlayedTotal();
  EXPECT_GE(playedA, 15 * 160U);

  // After the hang time B is heard, decoded from a fresh start.
  std::this_thread::sleep_for(kDmrHangTime + 200ms);
  sendB();
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, "2260077"));
  ASSERT_TRUE(rig.engine.WaitPlayed(playedA + 6 * 160, kWait));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.events.Talkers(), (std::vector<std::string>{"2260042", "", "2260077", ""}));
  EXPECT_EQ(rig.engine.PlaybackClears(), 0);
  const auto played = rig.engine.PlayedSamples();
  ASSERT_EQ(played.size(), playedA + 6 * 160);
  EXPECT_EQ(std::vector<std::int16_t>(played.begin() + static_cast<std::ptrdiff_t>(playedA), played.end()),
            DecodeAll(framesB));
}

// A log-in again in the middle of a call: the master forgot the call, so
// the rest of it never follows on the new log-in, with or without speech
// waiting; the link says why first; the next press starts a new call with
// its header.
TEST(DmrLinkTest, ACallWhoseLogInIsLostEndsThereAndTheNextPressStartsAnother) {
  Rig rig(0);
  ASSERT_TRUE(rig.LoggedIn());
  const auto voiceOf = [&](std::size_t call) {
    const auto calls = rig.Calls();
    return call < calls.size() ? calls[call] : std::vector<hbp::Voice>{};
  };
  // Logged in again as the link reports it (the session presses no sooner).
  const auto loggedInAgain = [&](int n) {
    for (int i = 0; i < 300 && rig.events.Count(kEventConnected) < n; ++i) std::this_thread::sleep_for(10ms);
    return rig.events.Count(kEventConnected) >= n;
  };

  // Speech waiting when the log-in is back: the old call ends by itself.
  rig.link->startTransmit();
  rig.engine.Capture(Buzz(30 * 160));
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 1 + 10, kWait));
  ASSERT_TRUE(rig.master->SendClosing());
  ASSERT_TRUE(loggedInAgain(2));
  ASSERT_TRUE(rig.events.WaitFor(kEventConnecting, "masterul se închide"));
  rig.engine.Capture(Buzz(30 * 160));
  for (int i = 0; i < 100 && rig.engine.CaptureQueued() > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(voiceOf(0).size(), 11u);
  rig.link->stopTransmit();  // nothing more of it: no terminator either
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(rig.Calls().size(), 1u);
  for (const auto& v : voiceOf(0)) EXPECT_FALSE(v.IsEnd());

  // Nothing waiting when the log-in is back, and pressed again while the
  // old call's task still waits for speech: a new call all the same.
  rig.link->startTransmit();
  for (int i = 0; i < 100 && rig.Calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.Calls().size(), 2u);
  ASSERT_TRUE(rig.master->SendClosing());
  ASSERT_TRUE(loggedInAgain(3));
  rig.link->startTransmit();
  for (int i = 0; i < 100 && rig.Calls().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.Calls().size(), 3u);
  EXPECT_TRUE(voiceOf(2).front().IsStart());
  rig.engine.Capture(Buzz(3 * 160));
  for (int i = 0; i < 100 && voiceOf(2).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  rig.link->stopTransmit();
  for (int i = 0; i < 100 && voiceOf(2).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  const auto third = voiceOf(2);
  ASSERT_EQ(third.size(), 3u);
  EXPECT_TRUE(third[1].IsVoiceContent());
  EXPECT_TRUE(third[2].IsEnd());
  EXPECT_EQ(voiceOf(1).size(), 1u);  // the second call: its header only
}

TEST(DmrLinkTest, CloseEndsTheCallThenSignsOff) {
  Rig rig(0);
  ASSERT_TRUE(rig.LoggedIn());
  rig.link->startTransmit();
  rig.engine.Capture(Buzz(10 * 160));
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 1 + 3, kWait));

  rig.link->close();
  const auto eventsAtClose = rig.events.All().size();
  ASSERT_TRUE(rig.master->WaitForCount("RPTCL", 1, kWait));
  const auto all = rig.master->Received();
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(all.back().HasTag("RPTCL")) << std::string(all.back().data.begin(), all.back().data.begin() + 4);
  const auto last = hbp::ParseVoice(all[all.size() - 2].data);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->IsEnd());

  // Closed: nothing more is sent or reported.
  rig.link->close();
  rig.link->startTransmit();
  rig.link->selectTalkgroup(9);
  rig.link->stopTransmit();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.master->Received().size(), all.size());
  EXPECT_EQ(rig.events.All().size(), eventsAtClose);
}

TEST(DmrLinkTest, ConnectReturnsTheClientsAddressError) {
  QueueEngine engine;
  EventRecorder events{kWait};
  auto link = NewDmrLinkWithOptions(engine, events.Sink(), Fast());
  ASSERT_TRUE(link);
  const auto s = (*link)->connect("127.0.0.1", "YO3XYZ", kDmrID, kRepeater, 9, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("hbp: adresa", 0), 0u) << s.error().message();
  (*link)->startTransmit();
  (*link)->close();
  EXPECT_TRUE(events.All().empty());
}

// A talkgroup picked while disconnected logs in to the settings' master
// with the repeater ID made from the DMR ID and the suffix, and subscribes.
TEST(DmrLinkSessionTest, TalkgroupPickConnectsToTheSettingsMaster) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvimesh-dmr-pick-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto st = store::Store::OpenIn(dir.string());
    ASSERT_TRUE(st) << st.error().message();
    auto master = TestMaster::Start({});
    ASSERT_TRUE(master);
    store::Settings settings = (*st)->GetSettings();
    settings.Callsign = "YO3XYZ";
    settings.DmrID = "2260001";
    settings.DmrPassword = MasterOptions{}.password;
    settings.DmrMaster = (*master)->Address();
    settings.HotspotSuffix = "15";
    ASSERT_TRUE((*st)->SaveSettings(settings));
    QueueEngine engine;
    LinkFactories factories;
    factories.dmr = [](audio::EngineInterface& e, OnEvent cb) {
      return NewDmrLinkWithOptions(e, std::move(cb), Fast());
    };
    auto session = Session::New(engine, **st, factories);

    ASSERT_TRUE(session->SelectTalkgroup("9"));
    ASSERT_TRUE((*master)->WaitForCount("DMRD", 2, kWait));
    const auto logins = (*master)->ReceivedWithTag("RPTL");
    ASSERT_FALSE(logins.empty());
    const auto id = hbp::RepeaterId(226000115).bytes();
    EXPECT_EQ(Bytes(logins[0].data.begin() + 4, logins[0].data.end()), Bytes(id.begin(), id.end()));
    const auto v = (*master)->VoiceReceived();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[0].IsStart());
    EXPECT_EQ(v[0].Dst, 9u);
    EXPECT_EQ(v[0].Src, 2260001u);
    EXPECT_EQ(v[0].Repeater, hbp::RepeaterId(226000115));
    const State s = session->State();
    EXPECT_EQ(s.Status, "conectat");
    EXPECT_EQ(s.Talkgroup, "9");
    EXPECT_EQ(engine.mode(), audio::kModeDmr);

    session->Disconnect();
    EXPECT_EQ((*master)->Count("RPTCL"), 1u);
  }
  std::filesystem::remove_all(dir);
}

// Envelope correlation of two 8 kHz signals in 20 ms frames, at the best
// lag of `out` behind `in` up to half a second: near 1 for the same speech
// through a vocoder, near 0 for silence or noise.
double EnvelopeCorrelation(const std::vector<std::int16_t>& in, const std::vector<std::int16_t>& out) {
  auto envelope = [](const std::vector<std::int16_t>& x) {
    std::vector<double> e;
    for (std::size_t at = 0; at + 160 <= x.size(); at += 160) {
      double sum = 0;
      for (std::size_t i = at; i < at + 160; ++i) sum += static_cast<double>(x[i]) * x[i];
      e.push_back(std::log10(1.0 + std::sqrt(sum / 160)));
    }
    return e;
  };
  const auto a = envelope(in), b = envelope(out);
  double best = 0;
  for (std::size_t lag = 0; lag <= 25 && lag < b.size(); ++lag) {
    const std::size_t n = std::min(a.size(), b.size() - lag);
    if (n < 10) break;
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i + lag];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sab += (a[i] - ma) * (b[i + lag] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i + lag] - mb) * (b[i + lag] - mb);
    }
    if (saa > 0 && sbb > 0) best = std::max(best, sab / std::sqrt(saa * sbb));
  }
  return best;
}

// Speech from the microphone goes to the master, comes back as another
// station's call and is played: the same speech, not silence or noise.
TEST(DmrLinkVoiceTest, SpeechComesBackThroughTheMaster) {
  const std::string speechFile = "/usr/share/codec2/raw/hts1a.raw";
  if (!std::filesystem::exists(speechFile)) GTEST_SKIP() << speechFile << " missing (codec2-examples)";
  const auto speech = corvimesh::testing::ReadRaw(speechFile);
  ASSERT_GE(speech.size(), 8000u);

  Rig rig(9);
  ASSERT_TRUE(rig.LoggedIn());
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2, kWait));
  rig.link->startTransmit();
  const std::size_t blocks = speech.size() / 160;
  // At the microphone's pace, in 10 ms periods.
  for (std::size_t at = 0; at + 80 <= blocks * 160; at += 80) {
    rig.engine.Capture(std::span(speech).subspan(at, 80));
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t datagrams = blocks / 3;
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 + 1 + datagrams, kWait));
  rig.link->stopTransmit();
  ASSERT_TRUE(rig.master->WaitForCount("DMRD", 2 + 1 + datagrams + 1, kWait));

  const auto calls = rig.Calls();
  ASSERT_EQ(calls.size(), 2u);
  auto back = hbp::Transmitter::New(2260099, 9, 0, hbp::kTs2, 1);
  ASSERT_TRUE(back);
  ASSERT_TRUE(rig.master->Send(back->Header().Encode()));
  // A burst's worth of speech every 60 ms by the sender's clock: sleeps that
  // overrun on a loaded machine must not add up to a slower talker.
  auto due = std::chrono::steady_clock::now();
  for (const auto& v : calls[1]) {
    if (!v.IsVoiceContent()) continue;
    ASSERT_TRUE(rig.master->Send(back->VoiceFrame(v.AmbeFrames()).Encode()));
    due += 60ms;
    std::this_thread::sleep_until(due);
  }
  ASSERT_TRUE(rig.master->Send(back->Terminator().Encode()));
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, ""));
  // The call plays out after its terminator. Every frame plays; on a loaded
  // machine sends come late and the player conceals while it waits for them.
  (void)rig.engine.WaitPlayed(datagrams * 480, kWait);
  std::this_thread::sleep_for(100ms);
  const auto played = rig.engine.PlayedSamples();
  EXPECT_GE(played.size(), datagrams * 480 - 480);
  EXPECT_LE(played.size(), datagrams * 480 * 11 / 10);

  const std::vector<std::int16_t> sent(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(datagrams * 480));
  const double r = EnvelopeCorrelation(sent, played);
  RecordProperty("envelope_correlation", std::to_string(r));
  EXPECT_GT(r, 0.7);
  EXPECT_LT(EnvelopeCorrelation(sent, std::vector<std::int16_t>(played.size(), 0)), 0.1);
}

}  // namespace
}  // namespace corvimesh::session

namespace corvimesh::session {
namespace {

TEST(DmrLinkTest, TalkerAliasInTheEmbeddedLcIsReportedAfterItsTalker) {
  Rig rig(0);
  ASSERT_TRUE(rig.LoggedIn());
  auto tx = hbp::Transmitter::New(2260042, 9, 0, hbp::kTs2, 1);
  ASSERT_TRUE(tx);
  // A voice LC superframe first, as radios send, then the alias header and its block.
  dmrfec::LinkControl voiceLC{};
  voiceLC[5] = 9;
  auto lcs = hbp::test::AliasLCs(hbp::kAlias7Bit, 16, hbp::test::Bits7("YO9AAA Maria Pop"));
  lcs.insert(lcs.begin(), voiceLC);
  for (const hbp::Voice& v : hbp::test::CallCarrying(*tx, lcs)) ASSERT_TRUE(rig.master->Send(v.Encode()));
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, ""));

  std::vector<std::string> seen;
  for (const Event& e : rig.events.All()) {
    if (e.Kind == kEventTalker) seen.push_back("talker " + e.Text);
    if (e.Kind == kEventTalkerAlias) seen.push_back("alias " + e.Text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"talker 2260042", "alias YO9AAA Maria Pop", "talker "}));
}

}  // namespace
}  // namespace corvimesh::session
