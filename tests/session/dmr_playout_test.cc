// Received DMR calls through an impaired path: the playout buffer, ordering,
// concealment and one call at a time, end to end through the link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hbp/test_master.h"
#include "hbp/transmit.h"
#include "netimpair/impair_relay.h"
#include "session/call_score.h"
#include "session/dmr_link.h"
#include "session/event_recorder.h"
#include "session/queue_engine.h"
#include "vocoder/ambe_decoder.h"
#include "vocoder/ambe_encoder.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using namespace corvimesh::testing;
using hbp::test::TestMaster;
using netimpair::Impairment;
using netimpair::ImpairRelay;
using testing::EventRecorder;
using testing::QueueEngine;

constexpr auto kWait = 5s;
constexpr auto kBurst = 60ms;
const std::string kSpeechFile = "/usr/share/codec2/raw/hts1a.raw";

hbp::ClientOptions Fast() {
  hbp::ClientOptions o;
  o.pollInterval = 20ms;
  o.pingInterval = 100ms;
  o.loginRetry = 500ms;
  o.loginTimeout = 3000ms;
  o.log = [](std::string_view) {};
  return o;
}

// A master, a relay in front of it, an engine and a link logged in through
// the relay. Members are destroyed link first.
struct Rig {
  std::unique_ptr<TestMaster> master;
  std::unique_ptr<ImpairRelay> relay;
  QueueEngine engine;
  EventRecorder events{kWait};
  std::unique_ptr<DmrLink> link;

  explicit Rig(Impairment imp = {}) {
    auto m = TestMaster::Start();
    EXPECT_TRUE(m);
    if (!m) return;
    master = std::move(*m);
    relay = std::make_unique<ImpairRelay>(master->Port(), imp);
    EXPECT_TRUE(relay->ok());
    auto l = NewDmrLinkWithOptions(engine, events.Sink(), Fast());
    EXPECT_TRUE(l);
    link = std::move(*l);
    auto s = link->connect("127.0.0.1:" + std::to_string(relay->Port()), "YO3XYZ", 2260001, 226000101, 0,
                           "passw0rd");
    EXPECT_TRUE(s);
  }
  ~Rig() {
    if (link) link->close();
  }
  bool LoggedIn() const { return events.WaitFor(kEventConnected, "logat la master"); }
  // Waits until the playback has been quiet for a while: the call played out.
  std::vector<std::int16_t> PlayedOut() const {
    std::size_t last = 0;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = engine.PlayedTotal();
      if (now == last && now > 0) break;
      last = now;
    }
    return engine.PlayedSamples();
  }
};

std::vector<hbp::AmbeFrame> EncodeAll(const std::vector<std::int16_t>& pcm) {
  auto enc = vocoder::Encoder::New();
  EXPECT_TRUE(enc);
  std::vector<hbp::AmbeFrame> frames;
  for (std::size_t at = 0; enc && at + 160 <= pcm.size(); at += 160) {
    vocoder::Encoder::Block b;
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), 160, b.begin());
    if (auto f = enc->Encode(b)) frames.push_back(*f);
  }
  return frames;
}

// The datagrams of one call from `src`: header, voice, terminator.
std::vector<hbp::Voice> CallOf(std::uint32_t src, const std::vector<hbp::AmbeFrame>& frames) {
  auto tx = hbp::Transmitter::New(src, 9, 0, hbp::kTs2, 1);
  EXPECT_TRUE(tx);
  std::vector<hbp::Voice> out{tx->Header()};
  for (std::size_t i = 0; i + 3 <= frames.size(); i += 3) {
    out.push_back(tx->VoiceFrame({frames[i], frames[i + 1], frames[i + 2]}));
  }
  out.push_back(tx->Terminator());
  return out;
}

// Sends `datagrams` one per burst time, as a master relaying a call does.
void SendPaced(TestMaster& m, const std::vector<hbp::Voice>& datagrams) {
  auto next = std::chrono::steady_clock::now();
  for (const hbp::Voice& v : datagrams) {
    std::this_thread::sleep_until(next);
    ASSERT_TRUE(m.Send(v.Encode()));
    next += kBurst;
  }
}

// 3 s of speech over 20 ms + 0..60 ms of jitter and 2 % loss: no hole of
// digital silence, and about as intelligible as over a clean path.
TEST(DmrPlayoutTest, CallOverAJitteryLossyPathHasNoHolesAndStaysIntelligible) {
#ifdef CORVIMESH_SANITIZED
  // The instrumented encoder cannot keep up with the real-time call.
  GTEST_SKIP() << "speech quality is measured in the uninstrumented build";
#endif
  const std::string tool = StoiTool();
  if (tool.empty()) GTEST_SKIP() << "stoi.py not found beside the project";
  if (!std::filesystem::exists(kSpeechFile)) GTEST_SKIP() << kSpeechFile << " missing (codec2-examples)";
  auto speech = ReadRaw(kSpeechFile);
  speech.resize(std::min<std::size_t>(speech.size(), 3 * 8000) / 480 * 480);
  const auto frames = EncodeAll(speech);

  std::uint64_t dropped = 0;
  auto run = [&](Impairment imp) {
    Rig rig(imp);
    EXPECT_TRUE(rig.LoggedIn());
    SendPaced(*rig.master, CallOf(2260042, frames));
    EXPECT_TRUE(rig.events.WaitFor(kEventTalker, ""));
    dropped = rig.relay->Stats().dropped;
    return Trim(rig.PlayedOut());
  };
  const auto clean = run(Impairment{});
  // Only the call's datagrams are impaired, so the seed alone decides which
  // are lost: with this one, one voice datagram of the 50 (2 %), the 21st.
  Impairment imp{.delay = 20ms, .jitter = 60ms, .loss = 0.02, .seed = 28};
  imp.select = [](std::span<const std::uint8_t> d) { return d.size() >= 4 && std::memcmp(d.data(), "DMRD", 4) == 0; };
  const auto rough = run(imp);
  EXPECT_EQ(dropped, 1U);

  EXPECT_EQ(Holes(clean, 8000), 0);
  EXPECT_EQ(Holes(rough, 8000), 0);
  // The whole call came out, give or take concealed and dropped frames.
  EXPECT_NEAR(static_cast<double>(rough.size()), static_cast<double>(speech.size()), 8 * 160.0);
  const double stoiClean = Stoi(tool, speech, clean, 8000);
  const double stoiRough = Stoi(tool, speech, rough, 8000);
  RecordProperty("stoi_clean", std::to_string(stoiClean));
  RecordProperty("stoi_impaired", std::to_string(stoiRough));
  EXPECT_GT(stoiClean, 0.8);
  EXPECT_GE(stoiRough, stoiClean - 0.03);
}

// A burst that overtakes the one before it is played after it: the level
// rises burst by burst as it was sent.
TEST(DmrPlayoutTest, ReorderedBurstPlaysInOrder) {
  std::vector<std::int16_t> ramp;
  for (int burst = 0; burst < 12; ++burst) {
    for (int i = 0; i < 480; ++i) {
      const double t = (burst * 480 + i) / 8000.0;
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 150 * h * t) / h;
      ramp.push_back(static_cast<std::int16_t>((800 + 600 * burst) * v));
    }
  }
  Rig rig;
  ASSERT_TRUE(rig.LoggedIn());
  auto call = CallOf(2260042, EncodeAll(ramp));
  // Voice bursts 6 and 7 (datagrams 7 and 8) swap places.
  std::swap(call[7], call[8]);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < call.size(); ++i) {
    std::this_thread::sleep_until(next);
    ASSERT_TRUE(rig.master->Send(call[i].Encode()));
    // The overtaking burst is early, not its follower late.
    if (i != 7) next += kBurst;
  }
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, ""));
  const auto played = Trim(rig.PlayedOut());
  ASSERT_GE(played.size(), 10 * 480U);
  // Levels of 60 ms pieces past the decoder's onset: never a clear drop.
  std::vector<double> levels;
  for (std::size_t at = 480; at + 480 <= played.size() - 480; at += 480) {
    levels.push_back(Rms(std::span(played).subspan(at, 480)));
  }
  for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_GT(levels[i], 0.85 * levels[i - 1]) << i;
}

// Two calls whose datagrams interleave: the first is heard whole, the other
// not at all, instead of the two taking turns.
TEST(DmrPlayoutTest, InterleavedCallsPlayAsOneWholeCall) {
  if (!std::filesystem::exists(kSpeechFile)) GTEST_SKIP() << kSpeechFile << " missing (codec2-examples)";
  auto speech = ReadRaw(kSpeechFile);
  speech.resize(std::min<std::size_t>(speech.size(), 2 * 8000) / 480 * 480);
  std::vector<std::int16_t> tone(speech.size());
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 700 * i / 8000.0));
  const auto a = CallOf(2260042, EncodeAll(speech));
  const auto b = CallOf(2260077, EncodeAll(tone));

  Rig rig;
  ASSERT_TRUE(rig.LoggedIn());
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::this_thread::sleep_until(next);
    ASSERT_TRUE(rig.master->Send(a[i].Encode()));
    ASSERT_TRUE(rig.master->Send(b[i].Encode()));
    next += kBurst;
  }
  ASSERT_TRUE(rig.events.WaitFor(kEventTalker, ""));
  const auto played = Trim(rig.PlayedOut());
  EXPECT_EQ(rig.events.Talkers(), (std::vector<std::string>{"2260042", ""}));
  EXPECT_NEAR(static_cast<double>(played.size()), static_cast<double>(speech.size()), 4 * 160.0);
  // No 700 Hz tone: its energy stays far below the speech's.
  double s = 0, c = 0;
  for (std::size_t i = 0; i < played.size(); ++i) {
    s += played[i] * std::sin(2 * M_PI * 700 * i / 8000.0);
    c += played[i] * std::cos(2 * M_PI * 700 * i / 8000.0);
  }
  const double toneLevel = std::sqrt(s * s + c * c) * 2 / static_cast<double>(played.size());
  EXPECT_LT(toneLevel, 9000 * 0.05);
}

}  // namespace
}  // namespace corvimesh::session
