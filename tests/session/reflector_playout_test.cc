// Received reflector audio through an impaired path: the playout buffer,
// ordering, concealment and packets of 20 to 60 ms, end to end through the
// link. The test reflector takes UDP on a port of its own; the relay sits on
// the number of its TCP port, where the client sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "netimpair/impair_relay.h"
#include "session/call_score.h"
#include "reflector/cipher.h"
#include "reflector/test_reflector.h"
#include "reflector/wire.h"
#include "session/event_recorder.h"
#include "session/queue_engine.h"
#include "session/reflector_link.h"
#include "vocoder/opus_codec.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using namespace corvimesh::testing;
using netimpair::Impairment;
using netimpair::ImpairRelay;
using reflector::testing::TestReflector;
using testing::EventRecorder;
using testing::QueueEngine;

constexpr auto kWait = 10s;
constexpr int kRate = 16000;
const std::filesystem::path kWideSpeech = "/usr/share/codec2/raw/speech_orig_16k.wav";

ReflectorLinkOptions Fast() {
  ReflectorLinkOptions o;
  o.client.dial = 3s;
  o.client.udpSetup = 1500ms;
  o.client.plain.registerRetry = 50ms;
  o.client.plain.heartbeatPeriod = 200ms;
  return o;
}

// A reflector (plain audio channel), a relay before its UDP port, an engine
// and a link logged in through the relay. Members go link first.
struct Rig {
  std::unique_ptr<TestReflector> srv;
  std::unique_ptr<ImpairRelay> relay;
  QueueEngine engine;
  EventRecorder events{kWait};
  std::unique_ptr<ReflectorLink> link;

  explicit Rig(Impairment imp = {}) {
    // The relay needs the TCP port's number free for UDP; another program
    // may hold it, so a few reflectors are tried.
    for (int i = 0; i < 5 && !(relay && relay->ok()); ++i) {
      srv = std::make_unique<TestReflector>(reflector::testing::ServerOptions{.separateUdp = true, .downgrade = true});
      relay = std::make_unique<ImpairRelay>(static_cast<std::uint16_t>(srv->UdpPort()), imp,
                                            static_cast<std::uint16_t>(srv->Port()));
    }
    EXPECT_TRUE(relay->ok());
    auto l = NewReflectorLinkWithOptions(engine, events.Sink(), Fast());
    EXPECT_TRUE(l);
    link = std::move(*l);
    store::Profile p{.ID = "r1", .Name = "Reflector", .Mode = "ANALOG", .Host = "127.0.0.1", .Port = srv->Port(),
                     .Identity = "YO3XYZ", .Secret = "secret", .StartTG = "9", .LocalHost = ""};
    EXPECT_TRUE(link->connect(p, 9));
  }
  ~Rig() {
    if (link) link->close();
  }
  bool Ready() const {
    return events.WaitFor(kEventConnected, "conectat") &&
           srv->WaitUntil([](const TestReflector& s) { return !s.Clients().empty() && s.Clients()[0].udpConfirmed; });
  }
  // Sends the packets to the client one packet length apart, then the
  // talker's end.
  void SendCall(const std::vector<Bytes>& packets, std::chrono::milliseconds each) {
    auto next = std::chrono::steady_clock::now();
    for (const Bytes& p : packets) {
      std::this_thread::sleep_until(next);
      srv->SendAudio(0, p);
      next += each;
    }
    srv->SendControl(0, reflector::FrameWriter().u16(reflector::kMsgTalkerStop).u32(9).str("YO3AAA").take());
  }
  // Waits until the playback has been quiet for a while: the call played out.
  std::vector<std::int16_t> PlayedOut() const {
    std::size_t last = 0;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = engine.PlayedTotal();
      if (now == last && now > 0) break;
      last = now;
    }
    return engine.PlayedSamples();
  }
};

std::vector<Bytes> Encode(const std::vector<std::int16_t>& pcm, std::size_t perPacket) {
  auto enc = vocoder::OpusEncoder::New(kRate);
  EXPECT_TRUE(enc);
  std::vector<Bytes> out;
  for (std::size_t at = 0; enc && at + perPacket <= pcm.size(); at += perPacket) {
    auto p = enc->Encode(std::span(pcm).subspan(at, perPacket));
    EXPECT_TRUE(p);
    if (p) out.emplace_back(p->begin(), p->end());
  }
  return out;
}

// The wideband speech sample's first `n` samples; empty when not installed.
std::vector<std::int16_t> Speech(std::size_t n) {
  std::ifstream in(kWideSpeech, std::ios::binary);
  std::vector<char> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 12;
  while (pos + 8 <= wav.size()) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[pos + 4 + i])) << (8 * i);
    if (std::string(wav.data() + pos, 4) == "data") {
      std::vector<std::int16_t> pcm;
      for (std::size_t i = pos + 8; i + 1 < std::min<std::size_t>(wav.size(), pos + 8 + len) && pcm.size() < n; i += 2)
        pcm.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) |
                                                (static_cast<std::uint8_t>(wav[i + 1]) << 8)));
      return pcm;
    }
    pos += 8 + len + (len & 1);
  }
  return {};
}

bool IsAudio(std::span<const std::uint8_t> d) {
  return d.size() >= 2 && d[0] == (reflector::kUdpAudio >> 8) && d[1] == (reflector::kUdpAudio & 0xFF);
}

// 3 s of speech over 20 ms + 0..60 ms of jitter and 2 % loss: no hole of
// digital silence, and about as intelligible as over a clean path.
TEST(ReflectorPlayoutTest, CallOverAJitteryLossyPathHasNoHolesAndStaysIntelligible) {
#ifdef CORVIMESH_SANITIZED
  GTEST_SKIP() << "speech quality is measured in the uninstrumented build";
#endif
  const std::string tool = StoiTool();
  if (tool.empty()) GTEST_SKIP() << "stoi.py not found beside the project";
  auto speech = Speech(3 * kRate);
  if (speech.size() < 3 * kRate) GTEST_SKIP() << kWideSpeech << " missing (codec2-examples)";
  const auto packets = Encode(speech, 320);

  std::uint64_t dropped = 0;
  auto run = [&](Impairment imp) {
    Rig rig(imp);
    EXPECT_TRUE(rig.Ready());
    rig.SendCall(packets, 20ms);
    dropped = rig.relay->Stats().dropped;
    return Trim(rig.PlayedOut());
  };
  const auto clean = run(Impairment{});
  // Only audio datagrams are impaired, so the seed alone decides which are
  // lost: with this one, a few of the 150.
  Impairment imp{.delay = 20ms, .jitter = 60ms, .loss = 0.02, .seed = 11, .select = IsAudio};
  const auto rough = run(imp);
  EXPECT_GE(dropped, 1U);

  EXPECT_EQ(Holes(clean, kRate), 0);
  EXPECT_EQ(Holes(rough, kRate), 0);
  // The whole call came out, give or take concealment at its end.
  EXPECT_NEAR(static_cast<double>(rough.size()), static_cast<double>(speech.size()), 10 * 320.0);
  const double stoiClean = Stoi(tool, speech, clean, kRate);
  const double stoiRough = Stoi(tool, speech, rough, kRate);
  RecordProperty("stoi_clean", std::to_string(stoiClean));
  RecordProperty("stoi_impaired", std::to_string(stoiRough));
  EXPECT_GT(stoiClean, 0.8);
  EXPECT_GE(stoiRough, stoiClean - 0.03);
}

// Packets of 20, 40 and 60 ms, one of them overtaking the packet before it:
// every packet plays whole and in the order sent, so the level rising
// packet by packet never drops.
TEST(ReflectorPlayoutTest, PacketsOfEveryLengthPlayWholeAndInOrder) {
  for (std::size_t perPacket : {320U, 640U, 960U}) {
    SCOPED_TRACE(perPacket);
    constexpr std::size_t kPackets = 14;
    std::vector<std::int16_t> ramp;
    for (std::size_t p = 0; p < kPackets; ++p) {
      for (std::size_t i = 0; i < perPacket; ++i) {
        const double t = static_cast<double>(p * perPacket + i) / kRate;
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * 150 * h * t) / h;
        ramp.push_back(static_cast<std::int16_t>((800 + 500 * static_cast<double>(p)) * v));
      }
    }
    const auto packets = Encode(ramp, perPacket);
    ASSERT_EQ(packets.size(), kPackets);

    // Every audio datagram but packet 8's is held up 70 ms: 8 overtakes 7
    // on the way, early rather than 7 late.
    const Bytes& overtaking = packets[8];
    Impairment imp{.delay = 70ms, .select = [&overtaking](std::span<const std::uint8_t> d) {
                     return IsAudio(d) && !(d.size() >= overtaking.size() &&
                                            std::equal(overtaking.begin(), overtaking.end(), d.end() - static_cast<std::ptrdiff_t>(overtaking.size())));
                   }};
    Rig rig(imp);
    ASSERT_TRUE(rig.Ready());
    rig.SendCall(packets, std::chrono::milliseconds(perPacket * 1000 / kRate));
    const auto played = Trim(rig.PlayedOut());
    // Whole: nothing short, and at most the concealment of the call's end more.
    EXPECT_GE(played.size(), ramp.size() - 320);
    EXPECT_LE(played.size(), ramp.size() + 10 * 320);
    EXPECT_EQ(Holes(played, kRate), 0);
    std::vector<double> levels;
    for (std::size_t at = 640; at + 640 <= ramp.size() - 320; at += 320) {
      levels.push_back(Rms(std::span(played).subspan(at, 320)));
    }
    for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_GT(levels[i], 0.8 * levels[i - 1]) << i;
  }
}

}  // namespace
}  // namespace corvimesh::session
