// The reflector link against a real reflector on loopback (TLS, encrypted or
// plain UDP), with an engine whose queues the tests feed and read.
#include "session/reflector_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "audio/resample2.h"
#include "reflector/test_reflector.h"
#include "session/event_recorder.h"
#include "session/queue_engine.h"
#include "session/session.h"
#include "store/store.h"
#include "vocoder/opus_codec.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using reflector::testing::ServerOptions;
using reflector::testing::TestReflector;
using testing::EventRecorder;
using testing::QueueEngine;

constexpr auto kWait = 10s;

// Shorter timings than the program's; the log-in itself is the same.
ReflectorLinkOptions Fast() {
  ReflectorLinkOptions o;
  o.client.dial = 3s;
  o.client.udpSetup = 600ms;
  o.client.udp.registerRetry = 50ms;
  o.client.udp.heartbeatPeriod = 200ms;
  o.client.plain.registerRetry = 50ms;
  o.client.plain.heartbeatPeriod = 200ms;
  return o;
}

store::Profile ProfileFor(const TestReflector& srv, std::string callsign = "YO3XYZ") {
  return store::Profile{.ID = "r1",
                        .Name = "Reflector",
                        .Mode = "ANALOG",
                        .Host = "127.0.0.1",
                        .Port = srv.Port(),
                        .Identity = std::move(callsign),
                        .Secret = "secret",
                        .StartTG = "9",
                        .LocalHost = ""};
}

std::vector<std::int16_t> Tone(std::size_t n, double hz, double amplitude = 8000) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] =
        static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
  return out;
}

TEST(ReflectorLinkTest, DecoderThatCannotBeMadeStartsNothing) {
  TestReflector srv;
  QueueEngine engine;
  EventRecorder events{kWait};
  int encoders = 0;
  ReflectorLinkOptions o = Fast();
  o.newEncoder = [&](int rate) {
    ++encoders;
    return vocoder::OpusEncoder::New(rate);
  };
  o.newDecoder = [](int) -> Result<vocoder::OpusDecoder> { return Fail(vocoder::kErrOpus); };
  auto link = NewReflectorLinkWithOptions(engine, events.Sink(), o);
  ASSERT_TRUE(link);
  auto s = (*link)->connect(ProfileFor(srv), 9);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(vocoder::kErrOpus));
  EXPECT_EQ(encoders, 1);
  (*link)->startTransmit();
  (*link)->close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.Accepted(), 0);
  EXPECT_TRUE(events.All().empty());
  EXPECT_EQ(engine.CaptureClears(), 0);
}

// One link logged in to a test reflector.
class LinkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<TestReflector>(ServerOptions{.downgrade = GetParam()});
    auto made = NewReflectorLinkWithOptions(engine_, events_.Sink(), Fast());
    ASSERT_TRUE(made);
    link_ = std::move(*made);
    ASSERT_TRUE(link_->connect(ProfileFor(*srv_), 9));
    ASSERT_TRUE(events_.WaitFor(kEventConnected, "conectat"));
    ASSERT_TRUE(srv_->WaitUntil([](const TestReflector& s) {
      auto c = s.Clients();
      return c.size() == 1 && c[0].udpConfirmed && !c[0].selectedTGs.empty();
    }));
  }
  void TearDown() override {
    if (link_) link_->close();
  }
  TestReflector::ClientRecord Record() const { return srv_->Clients().at(0); }

  std::unique_ptr<TestReflector> srv_;
  QueueEngine engine_;
  EventRecorder events_{kWait};
  std::unique_ptr<ReflectorLink> link_;
};

TEST_P(LinkTest, TransmitSendsEveryWholeBlockAndFlushesOnEveryStop) {
  link_->startTransmit();
  link_->startTransmit();
  EXPECT_EQ(engine_.CaptureClears(), 1);  // the second start did nothing
  engine_.Capture(Tone(1000, 440));
  ASSERT_TRUE(srv_->WaitUntil([](const TestReflector& s) { return s.Clients().at(0).audio.size() >= 3; }));
  std::this_thread::sleep_for(5 * kReflectorTransmitTick);
  EXPECT_EQ(Record().audio.size(), 3u);
  EXPECT_EQ(engine_.CaptureQueued(), 40u);

  link_->stopTransmit();
  link_->stopTransmit();
  ASSERT_TRUE(srv_->WaitUntil([](const TestReflector& s) { return s.Clients().at(0).flushes >= 2; }));
  engine_.Capture(Tone(640, 440));
  std::this_thread::sleep_for(5 * kReflectorTransmitTick);
  EXPECT_EQ(Record().audio.size(), 3u);  // no task left running
  EXPECT_EQ(Record().flushes, 2);

  // A new press starts from fresh speech.
  link_->startTransmit();
  EXPECT_EQ(engine_.CaptureQueued(), 0u);
  EXPECT_EQ(engine_.CaptureClears(), 2);
  link_->stopTransmit();
}

// A press after a release in the middle of speech: the new transmission
// starts as quietly as the microphone, with nothing of the last words.
TEST_P(LinkTest, ATransmissionAfterACutStartsAsQuietAsTheMicrophone) {
  const auto packets = [&] { return Record().audio.size(); };
  link_->startTransmit();
  engine_.Capture(Tone(30 * 320, 440, 12000));
  ASSERT_TRUE(srv_->WaitUntil([&](const TestReflector& s) { return s.Clients().at(0).audio.size() >= 15; }));
  link_->stopTransmit();  // cut while the tone sounds
  ASSERT_TRUE(srv_->WaitUntil([](const TestReflector& s) { return s.Clients().at(0).flushes >= 1; }));
  const std::size_t first = packets();

  const std::vector<std::int16_t> silence(10 * 320, 0);
  link_->startTransmit();
  engine_.Capture(silence);
  ASSERT_TRUE(srv_->WaitUntil([&](const TestReflector& s) { return s.Clients().at(0).audio.size() >= first + 6; }));
  link_->stopTransmit();

  const auto level = [](const std::vector<Bytes>& sent) {
    auto dec = vocoder::OpusDecoder::New(16000);
    EXPECT_TRUE(dec);
    std::vector<double> out;
    for (const auto& p : sent) {
      auto pcm = dec->Decode(p, 320);
      EXPECT_TRUE(pcm);
      double sum = 0;
      for (std::int16_t v : *pcm) sum += static_cast<double>(v) * v;
      const double rms = std::sqrt(sum / static_cast<double>(pcm->size()));
      out.push_back(rms < 1e-6 ? -120 : 20 * std::log10(rms / 32768));
    }
    return out;
  };
  const auto audio = Record().audio;
  const auto got = level(std::vector<Bytes>(audio.begin() + static_cast<std::ptrdiff_t>(first), audio.end()));
  auto enc = vocoder::OpusEncoder::New(16000);
  ASSERT_TRUE(enc);
  std::vector<Bytes> quietPackets;
  for (std::size_t at = 0; at < silence.size(); at += 320) {
    auto p = enc->Encode(std::span(silence).subspan(at, 320));
    ASSERT_TRUE(p);
    quietPackets.emplace_back(p->begin(), p->end());
  }
  const auto quiet = level(quietPackets);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LE(got[i], std::max(quiet[i], -80.0) + 3) << "packet " << i << ": " << got[i] << " dBFS after the cut, "
                                                      << quiet[i] << " after silence";
  }
}

// Nodes send 20, 40 or 60 ms per packet (Opus allows up to 120): each plays
// whole, after the playout buffer's delay.
TEST_P(LinkTest, ReceivedPacketsOf20To120MsArePlayed) {
  auto enc = vocoder::OpusEncoder::New(16000);
  ASSERT_TRUE(enc);
  std::size_t want = 0;
  for (std::size_t samples : {640u, 960u, 1920u, 320u}) {
    auto packet = enc->Encode(Tone(samples, 300));
    ASSERT_TRUE(packet) << samples;
    srv_->SendAudio(0, *packet);
    want += samples;
  }
  ASSERT_TRUE(engine_.WaitPlayed(want, kWait));
  // The tone throughout, without a concealed stretch in the middle.
  const auto played = engine_.PlayedSamples();
  auto first = std::find_if(played.begin(), played.end(), [](std::int16_t s) { return s != 0; });
  // (The decoder's onset may start with a few samples of zero.)
  ASSERT_GE(played.end() - first, static_cast<std::ptrdiff_t>(want - 320));
  const std::span<const std::int16_t> call(&*first, want - 320);
  for (std::size_t at = 320; at + 320 <= call.size(); at += 320) {
    double sum = 0;
    for (std::int16_t v : call.subspan(at, 320)) sum += static_cast<double>(v) * v;
    EXPECT_GT(std::sqrt(sum / 320), 8000 * 0.5) << at;
  }
}

TEST_P(LinkTest, CloseIsFinal) {
  link_->startTransmit();
  link_->close();
  const auto before = events_.All().size();
  // Close ends the transmission like a release, then the connection.
  ASSERT_TRUE(srv_->WaitUntil([](const TestReflector& s) {
    auto c = s.Clients().at(0);
    return c.flushes == 1 && !c.connected;
  }));
  const auto record = Record();

  link_->selectTalkgroup(91);
  link_->startTransmit();
  link_->stopTransmit();
  link_->close();
  engine_.Capture(Tone(960, 440));
  std::this_thread::sleep_for(5 * kReflectorTransmitTick);
  EXPECT_EQ(Record().selectedTGs, record.selectedTGs);
  EXPECT_EQ(Record().audio.size(), record.audio.size());
  EXPECT_EQ(engine_.CaptureQueued(), 960u);
  srv_.reset();  // the server going away is not reported either
  EXPECT_EQ(events_.All().size(), before);
  EXPECT_EQ(events_.Count(kEventFailed), 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, LinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Encrypted"; });

// ---- Speech end to end through two sessions ---------------------------------

std::filesystem::path SharedCodec2() { return "/usr/share/codec2/raw"; }

// A few seconds of 16 kHz speech: the wideband sample if present, else an
// 8 kHz one upsampled; empty when neither is installed.
std::vector<std::int16_t> Speech(std::size_t n) {
  auto readAll = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::vector<std::int16_t> pcm;
  auto wav = readAll(SharedCodec2() / "speech_orig_16k.wav");
  std::size_t pos = 12;
  while (pos + 8 <= wav.size()) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i)
      len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[pos + 4 + i])) << (8 * i);
    if (std::string(wav.data() + pos, 4) == "data") {
      const std::size_t end = std::min(wav.size(), pos + 8 + len);
      for (std::size_t i = pos + 8; i + 1 < end; i += 2)
        pcm.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) |
                                                (static_cast<std::uint8_t>(wav[i + 1]) << 8)));
      break;
    }
    pos += 8 + len + (len & 1);
  }
  if (pcm.size() < n) {
    pcm.clear();
    auto raw = readAll(SharedCodec2() / "hts1.raw");
    std::vector<std::int16_t> narrow;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
      narrow.push_back(
          static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[i]) | (static_cast<std::uint8_t>(raw[i + 1]) << 8)));
    audio::Upsampler up;
    pcm = up.Process(narrow);
  }
  if (pcm.size() < n) return {};
  pcm.resize(n);
  return pcm;
}

// Log energy of each 10 ms.
std::vector<double> Envelope(const std::vector<std::int16_t>& x) {
  std::vector<double> env;
  for (std::size_t i = 0; i + 160 <= x.size(); i += 160) {
    double e = 0;
    for (std::size_t k = i; k < i + 160; ++k) e += static_cast<double>(x[k]) * x[k];
    env.push_back(10 * std::log10(e / 160 + 1));
  }
  return env;
}

double Correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n < 2) return 0;
  const double ma =
      std::accumulate(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), 0.0) / static_cast<double>(n);
  const double mb =
      std::accumulate(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), 0.0) / static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

// Envelope correlation at the best lag (in 10 ms steps) of `out` behind `in`.
std::pair<double, int> BestEnvelopeMatch(const std::vector<double>& in, const std::vector<double>& out) {
  std::pair<double, int> best{-1, 0};
  for (int lag = 0; lag <= 20 && static_cast<std::size_t>(lag) < out.size(); ++lag) {
    const double c = Correlation(in, std::span(out).subspan(static_cast<std::size_t>(lag)));
    if (c > best.first) best = {c, lag};
  }
  return best;
}

// Long-term spectrum in 500 Hz bands up to 8 kHz, in dB (256-point frames).
std::vector<double> BandProfile(const std::vector<std::int16_t>& x) {
  constexpr std::size_t kN = 256, kBands = 16;
  std::vector<double> window(kN), cosT(kN), sinT(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kN);
    cosT[i] = std::cos(2 * std::numbers::pi * static_cast<double>(i) / kN);
    sinT[i] = std::sin(2 * std::numbers::pi * static_cast<double>(i) / kN);
  }
  std::vector<double> power(kN / 2, 0);
  for (std::size_t start = 0; start + kN <= x.size(); start += kN) {
    for (std::size_t k = 1; k < kN / 2; ++k) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < kN; ++i) {
        const double v = window[i] * x[start + i];
        re += v * cosT[(k * i) % kN];
        im -= v * sinT[(k * i) % kN];
      }
      power[k] += re * re + im * im;
    }
  }
  std::vector<double> bands(kBands, 0);
  for (std::size_t k = 1; k < kN / 2; ++k) bands[k * kBands / (kN / 2)] += power[k];
  for (double& b : bands) b = 10 * std::log10(b + 1);
  return bands;
}

struct SessionSide {
  std::filesystem::path dir;
  QueueEngine engine;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Session> session;

  explicit SessionSide(const std::string& name, ReconnectOptions reconnect = {}) {
    dir = std::filesystem::temp_directory_path() / ("corvimesh-refl-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    auto st = store::Store::OpenIn(dir.string());
    if (!st) return;
    store = std::move(*st);
    LinkFactories links;
    links.reflector = [](audio::EngineInterface& e, OnEvent cb) {
      return NewReflectorLinkWithOptions(e, std::move(cb), Fast());
    };
    links.reconnect = std::move(reconnect);
    session = Session::New(engine, *store, links);
  }
  ~SessionSide() {
    session.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  bool WaitStatus(std::string_view status, std::chrono::milliseconds timeout = kWait) const {
    auto w = session->Watch();
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool ok = false;
    while (!(ok = session->State().Status == status) && std::chrono::steady_clock::now() < until) w.queue->PopFor(50ms);
    w.cancel();
    return ok;
  }
};

class SpeechTest : public ::testing::TestWithParam<bool> {};

TEST_P(SpeechTest, SpeechFromOneSessionIsHeardOnTheOther) {
  const std::vector<std::int16_t> speech = Speech(3 * 16000);
  if (speech.empty()) GTEST_SKIP() << "no speech sample under " << SharedCodec2();

  TestReflector srv({.downgrade = GetParam()});
  SessionSide talker("a"), listener("b");
  ASSERT_TRUE(talker.session && listener.session);
  ASSERT_TRUE(talker.session->Connect(ProfileFor(srv, "YO3AAA")));
  ASSERT_TRUE(listener.session->Connect(ProfileFor(srv, "YO3BBB")));
  ASSERT_TRUE(talker.WaitStatus(kStatusConnected));
  ASSERT_TRUE(listener.WaitStatus(kStatusConnected));
  ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) {
    auto c = s.Clients();
    return c.size() == 2 && c[0].udpConfirmed && c[1].udpConfirmed && !c[0].selectedTGs.empty() &&
           !c[1].selectedTGs.empty();
  }));

  talker.session->StartTransmit();
  // Paced as the sound device delivers it: 10 ms every 10 ms.
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < speech.size(); i += 160) {
    talker.engine.Capture(std::span(speech).subspan(i, 160));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(100ms);
  talker.session->StopTransmit();
  ASSERT_TRUE(listener.engine.WaitPlayed(speech.size() * 95 / 100, kWait));
  ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) {
    auto c = s.Clients();
    return std::any_of(c.begin(), c.end(), [](const auto& r) { return r.flushes >= 1; });
  }));
  std::this_thread::sleep_for(200ms);

  const std::vector<std::int16_t> heard = listener.engine.PlayedSamples();
  // At most the concealment between the last packet and the talker's end.
  EXPECT_LE(heard.size(), speech.size() + 16 * 320);
  const auto [corr, lag] = BestEnvelopeMatch(Envelope(speech), Envelope(heard));
  // Silence, noise or speech at the wrong speed do not follow the envelope.
  EXPECT_GT(corr, 0.9) << "lag " << lag * 10 << " ms";
  // Band by band the long-term spectrum keeps its shape and level: a wrong
  // rate or a lost upper band shows here.
  const auto inBands = BandProfile(speech), outBands = BandProfile(heard);
  EXPECT_GT(Correlation(inBands, outBands), 0.95);
  const double inTotal = std::accumulate(inBands.begin(), inBands.end(), 0.0);
  const double outTotal = std::accumulate(outBands.begin(), outBands.end(), 0.0);
  EXPECT_NEAR(outTotal / inBands.size(), inTotal / inBands.size(), 3.0);  // mean level within 3 dB

  // Talker notices reach the listener's log and its talker field, which is
  // empty again once the talker stopped.
  const auto log = listener.session->Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("← TalkerStart ") != std::string::npos; }));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("← TalkerStop ") != std::string::npos; }));
  EXPECT_EQ(listener.session->State().Status, kStatusConnected);
  EXPECT_EQ(listener.session->State().Talker, "");
  // Nothing went back the other way.
  EXPECT_EQ(talker.engine.PlayedTotal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Channels, SpeechTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Encrypted"; });

TEST(ReflectorSessionTest, SilentAudioChannelFailsOrFallsBackWithinSeconds) {
  struct Case {
    const char* name;
    bool localHost;  // a working reflector on ::1 at the same port
    std::string_view status;
    std::string detail;
  };
  const Case cases[] = {
      // A channel that stays silent is a lost connection: tried again later.
      {"no local address", false, kStatusConnecting, "reconectare în 1 s (canalul audio nu răspunde)"},
      {"local address answers", true, kStatusConnected, "conectat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestReflector> silentOne, local;
    if (c.localHost) {
      auto pair = reflector::testing::OnOnePort({.udpSilent = true}, {.bindHost = "::1"});
      ASSERT_TRUE(pair.first);
      silentOne = std::move(pair.first);
      local = std::move(pair.second);
    } else {
      silentOne = std::make_unique<TestReflector>(ServerOptions{.udpSilent = true});
    }
    TestReflector& silent = *silentOne;
    SessionSide side("fallback");
    ASSERT_TRUE(side.session);
    store::Profile p = ProfileFor(silent);
    if (c.localHost) p.LocalHost = "::1";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(side.session->Connect(p));
    // "conectare" is also the log-in's status: the detail tells them apart.
    for (int i = 0; i < 400 && side.session->State().Detail != c.detail; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(side.session->State().Status, c.status);
    EXPECT_EQ(side.session->State().Detail, c.detail);
    side.session->Disconnect();
  }
}

// A reflector that restarts: the session logs in again by itself and
// selects the talkgroup in use, not only the one it started with.
TEST(ReflectorSessionTest, LogsInAgainAfterTheServerRestarts) {
  auto srv = std::make_unique<TestReflector>();
  const int port = srv->Port();
  SessionSide side("restart", ReconnectOptions{.first = 200ms, .max = 400ms});
  ASSERT_TRUE(side.session);
  ASSERT_TRUE(side.session->Connect(ProfileFor(*srv)));
  ASSERT_TRUE(side.WaitStatus(kStatusConnected));
  ASSERT_TRUE(side.session->SelectTalkgroup("2261"));
  ASSERT_TRUE(srv->WaitUntil([](const TestReflector& s) {
    auto sel = s.Clients().at(0).selectedTGs;
    return !sel.empty() && sel.back() == 2261;
  }));

  srv.reset();  // gone: the link fails and the session waits to try again
  ASSERT_TRUE(side.WaitStatus(kStatusConnecting));
  srv = std::make_unique<TestReflector>(ServerOptions{.port = port});
  ASSERT_EQ(srv->Port(), port);
  ASSERT_TRUE(side.WaitStatus(kStatusConnected));
  ASSERT_TRUE(srv->WaitUntil([](const TestReflector& s) {
    auto c = s.Clients();
    return !c.empty() && !c.back().selectedTGs.empty();
  }));
  EXPECT_EQ(srv->Clients().back().selectedTGs.front(), 2261u);
  side.session->Disconnect();
}

// The reflector drops the connection in the middle of an over with the key
// held: the over ends in the state at once and says so; logged in again,
// the key still held sends nothing until it is let go and pressed again.
TEST(ReflectorSessionTest, AnOverTheReflectorDropsEndsAndTheHeldKeyMustBePressedAgain) {
  TestReflector srv;
  SessionSide side("cut", ReconnectOptions{.first = 200ms, .max = 400ms});
  ASSERT_TRUE(side.session);
  ASSERT_TRUE(side.session->Connect(ProfileFor(srv)));
  ASSERT_TRUE(side.WaitStatus(kStatusConnected));
  std::jthread mic([&side](std::stop_token stop) {
    const auto block = Tone(320, 440);
    while (!stop.stop_requested()) {
      side.engine.Capture(block);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto audioOf = [&](std::size_t client) {
    auto c = srv.Clients();
    return client < c.size() ? c[client].audio.size() : 0u;
  };
  side.session->Press(ptt::PttSource::kKey);
  ASSERT_TRUE(srv.WaitUntil([&](const TestReflector&) { return audioOf(0) >= 3; }));

  srv.Drop(0);
  const auto dropped = std::chrono::steady_clock::now();
  while (side.session->State().Transmitting && std::chrono::steady_clock::now() - dropped < kWait) {
    std::this_thread::sleep_for(2ms);
  }
  const State cut = side.session->State();
  ASSERT_FALSE(cut.Transmitting);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1000ms);
  EXPECT_EQ(cut.TransmitCut, "emisie întreruptă de conexiune (conexiune închisă de server); apasă din nou ca să vorbești");
  const std::size_t sentBefore = audioOf(0);

  ASSERT_TRUE(srv.WaitUntil([](const TestReflector& s) { return s.Clients().size() == 2; }));
  ASSERT_TRUE(side.WaitStatus(kStatusConnected));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(audioOf(1), 0u) << "the key held through the loss keyed up again";
  EXPECT_LE(audioOf(0), sentBefore + 1);  // the old channel went quiet with the cut
  EXPECT_EQ(side.session->State().TransmitCut, cut.TransmitCut);

  side.session->Release(ptt::PttSource::kKey);
  side.session->Press(ptt::PttSource::kKey);
  EXPECT_TRUE(side.session->State().Transmitting);
  EXPECT_TRUE(srv.WaitUntil([&](const TestReflector&) { return audioOf(1) >= 3; }));
  side.session->Release(ptt::PttSource::kKey);
  side.session->Disconnect();
}

}  // namespace
}  // namespace corvimesh::session
