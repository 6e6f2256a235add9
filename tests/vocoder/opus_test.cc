#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "vocoder/opus_codec.h"

namespace corvimesh::vocoder {
namespace {

constexpr int kRate = 16000;

// Voiced-speech-like test signal: a few harmonics under a syllable-rate
// envelope, with a little noise.
std::vector<std::int16_t> speechLike(std::size_t n, std::size_t from = 0) {
  std::mt19937 rng(static_cast<unsigned>(from));
  std::normal_distribution<double> noise(0, 500);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(from + i) / kRate;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    const double v = 6000 * std::sin(2 * std::numbers::pi * 220 * t) + 3000 * std::sin(2 * std::numbers::pi * 660 * t) +
                     2000 * std::sin(2 * std::numbers::pi * 1250 * t) + noise(rng);
    out[i] = static_cast<std::int16_t>(env * v);
  }
  return out;
}

class Opus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = OpusEncoder::New(kRate);
    ASSERT_TRUE(e.has_value());
    enc = std::move(*e);
    auto d = OpusDecoder::New(kRate);
    ASSERT_TRUE(d.has_value());
    dec = std::move(*d);
  }

  std::vector<std::uint8_t> encode(std::size_t samples) {
    auto p = enc.Encode(speechLike(samples));
    EXPECT_TRUE(p.has_value());
    return p.value_or(std::vector<std::uint8_t>{});
  }

  OpusEncoder enc;
  OpusDecoder dec;
};

TEST_F(Opus, SpeechRoundTripsAtTheConfiguredRate) {
  std::size_t bytes = 0;
  double inEnergy = 0;
  double outEnergy = 0;
  constexpr int frames = 150;  // 3 s
  for (int f = 0; f < frames; ++f) {
    const std::vector<std::int16_t> block = speechLike(320, static_cast<std::size_t>(f) * 320);
    auto packet = enc.Encode(block);
    ASSERT_TRUE(packet.has_value()) << f;
    ASSERT_LE(packet->size(), kMaxOpusPacket);
    auto pcm = dec.Decode(*packet, 320);
    ASSERT_TRUE(pcm.has_value()) << f;
    ASSERT_EQ(pcm->size(), 320u) << f;
    if (f < 25) continue;  // let the codec settle
    bytes += packet->size();
    for (std::size_t i = 0; i < 320; ++i) {
      inEnergy += static_cast<double>(block[i]) * block[i];
      outEnergy += static_cast<double>((*pcm)[i]) * (*pcm)[i];
    }
  }
  // 24000 bit/s is 60 bytes per 20 ms; libopus's own default would be
  // nearer 47.
  const double average = static_cast<double>(bytes) / (frames - 25);
  EXPECT_GT(average, 55);
  EXPECT_LT(average, 65);
  EXPECT_GT(outEnergy / inEnergy, 0.5);
  EXPECT_LT(outEnergy / inEnergy, 2.0);
}

TEST_F(Opus, EncodeRefusesWhatIsNoFrame) {
  for (std::size_t n : {0u, 100u, 321u}) {
    auto p = enc.Encode(speechLike(n));
    ASSERT_FALSE(p.has_value()) << n;
    EXPECT_TRUE(p.error().Is(kErrOpus)) << n;
    EXPECT_EQ(p.error().message(), "vocoder: eroare Opus");
  }
}

TEST_F(Opus, DecodeGivesAtMostTheFrameOrRefuses) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    int frameSamples;
    int samples;  // -1: kErrOpus
  };
  const Case cases[] = {
      {"20 ms", encode(320), 320, 320},
      {"10 ms", encode(160), 320, 160},
      {"40 ms into 20 ms", encode(640), 320, -1},
      {"40 ms into 40 ms", encode(640), 640, 640},
      {"empty: concealment", {}, 320, 320},
      {"frame count zero", {0x03, 0x00}, 320, -1},
      {"no room", encode(320), 0, -1},
  };
  for (const Case& c : cases) {
    auto pcm = dec.Decode(c.packet, c.frameSamples);
    if (c.samples < 0) {
      ASSERT_FALSE(pcm.has_value()) << c.name;
      EXPECT_TRUE(pcm.error().Is(kErrOpus)) << c.name;
    } else {
      ASSERT_TRUE(pcm.has_value()) << c.name;
      EXPECT_EQ(pcm->size(), static_cast<std::size_t>(c.samples)) << c.name;
    }
  }
}

TEST(OpusHandles, RefuseAnUnsupportedRate) {
  auto e = OpusEncoder::New(12345);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Is(kErrOpus));
  auto d = OpusDecoder::New(12345);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(kErrOpus));
}

// Run under AddressSanitizer, a double release or a leak shows here.
TEST(OpusHandles, CloseIsHarmlessTwiceAndAfterAMove) {
  auto e = OpusEncoder::New(kRate);
  auto d = OpusDecoder::New(kRate);
  ASSERT_TRUE(e.has_value() && d.has_value());
  OpusEncoder enc = std::move(*e);
  OpusDecoder dec = std::move(*d);
  e->Close();
  d->Close();
  enc.Close();
  enc.Close();
  dec.Close();
  dec.Close();
  auto p = enc.Encode(speechLike(320));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(kErrOpus));
  auto pcm = dec.Decode({}, 320);
  ASSERT_FALSE(pcm.has_value());
  EXPECT_TRUE(pcm.error().Is(kErrOpus));

  // Assigning over a live handle releases the old state once.
  auto a = OpusEncoder::New(kRate);
  auto b = OpusEncoder::New(kRate);
  ASSERT_TRUE(a.has_value() && b.has_value());
  *a = std::move(*b);
  EXPECT_TRUE(a->Encode(speechLike(320)).has_value());
}

}  // namespace
}  // namespace corvimesh::vocoder
