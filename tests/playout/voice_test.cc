#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "playout/ambe_voice.h"
#include "playout/opus_voice.h"
#include "vocoder/ambe_encoder.h"

namespace corvimesh::playout {
namespace {

double Rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (std::int16_t v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

bool AllZero(std::span<const std::int16_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::int16_t v) { return v == 0; });
}

// A vowel-like sound: a few harmonics of 140 Hz.
std::vector<std::int16_t> Vowel(int rate, std::size_t n, std::size_t offset) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i + offset) / rate;
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    out[i] = static_cast<std::int16_t>(5000 * v);
  }
  return out;
}

TEST(AmbeVoiceTest, LossRepeatsFadingThenMutesWithoutDigitalSilence) {
  auto enc = vocoder::Encoder::New();
  auto dec = vocoder::Decoder::New();
  ASSERT_TRUE(enc && dec);
  AmbeVoice voice(*dec);
  std::vector<std::int16_t> out(voice.FrameSamples());
  for (std::size_t i = 0; i < 12; ++i) {
    vocoder::Encoder::Block block{};
    auto pcm = Vowel(8000, block.size(), i * block.size());
    std::copy(pcm.begin(), pcm.end(), block.begin());
    auto frame = enc->Encode(block);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(voice.Decode(*frame, out));
  }
  const double speech = Rms(out);
  ASSERT_GT(speech, 500);
  double last = speech;
  for (int lost = 1; lost <= 8; ++lost) {
    voice.Conceal(nullptr, out);
    EXPECT_FALSE(AllZero(out)) << lost;
    const double level = Rms(out);
    if (lost <= kAmbeRepeats) {
      // The repeat is still speech, each one quieter.
      EXPECT_GT(level, speech * 0.1) << lost;
      EXPECT_LT(level, last) << lost;
    } else {
      EXPECT_LT(level, 20) << lost;  // muted
    }
    last = level;
  }
  EXPECT_FALSE(voice.Decode(std::vector<std::uint8_t>(5), out));  // not a frame
}

TEST(OpusVoiceTest, LostPacketComesBackFromTheNextPacketsFec) {
  auto enc = vocoder::OpusEncoder::New(16000);
  auto dec = vocoder::OpusDecoder::New(16000);
  ASSERT_TRUE(enc && dec);
  OpusVoice voice(*dec, 320);
  std::vector<Payload> packets;
  for (std::size_t i = 0; i < 30; ++i) {
    auto p = enc->Encode(Vowel(16000, 320, i * 320));
    ASSERT_TRUE(p);
    packets.push_back(*p);
  }
  std::vector<std::int16_t> out(320);
  for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(voice.Decode(packets[i], out));
  voice.Conceal(&packets[21], out);  // 20 is lost
  EXPECT_EQ(voice.FecRecovered(), 1U);
  EXPECT_GT(Rms(out), 500);
  ASSERT_TRUE(voice.Decode(packets[21], out));
  // A long loss: concealment fades, but never to digital silence.
  for (int lost = 0; lost < 40; ++lost) {
    voice.Conceal(nullptr, out);
    EXPECT_FALSE(AllZero(out)) << lost;
  }
}

// 60 ms packets take three frames: the packet, then two empty frames that
// play the rest of it. A lost one comes back whole from the next packet's
// FEC, asked for the length of the gap.
TEST(OpusVoiceTest, LongPacketsPlayWholeAndComeBackWholeFromFec) {
  auto enc = vocoder::OpusEncoder::New(16000);
  auto dec = vocoder::OpusDecoder::New(16000);
  auto ref = vocoder::OpusDecoder::New(16000);
  ASSERT_TRUE(enc && dec && ref);
  OpusVoice voice(*dec, 320);
  std::vector<Payload> packets;
  for (std::size_t i = 0; i < 12; ++i) {
    auto p = enc->Encode(Vowel(16000, 960, i * 960));
    ASSERT_TRUE(p);
    packets.push_back(*p);
  }
  std::vector<std::int16_t> out(320);
  for (std::size_t i = 0; i < 8; ++i) {
    auto whole = ref->Decode(packets[i], 960);
    ASSERT_TRUE(whole && whole->size() == 960U);
    ASSERT_TRUE(voice.Decode(packets[i], out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole->begin())) << i;
    for (std::size_t part = 1; part < 3; ++part) {
      ASSERT_TRUE(voice.Decode({}, out)) << i;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), whole->begin() + static_cast<std::ptrdiff_t>(part * 320))) << i;
    }
  }
  // Packet 8 is lost: its three frames, each with packet 9 three, two, one on.
  for (std::uint64_t nextIn = 3; nextIn >= 1; --nextIn) {
    voice.ConcealGap(&packets[9], nextIn, out);
    EXPECT_GT(Rms(out), 500) << nextIn;
  }
  EXPECT_EQ(voice.FecRecovered(), 1U);
  ASSERT_TRUE(voice.Decode(packets[9], out));
  // Nothing left over: a continuation after the packet's end conceals.
  ASSERT_TRUE(voice.Decode({}, out));
  ASSERT_TRUE(voice.Decode({}, out));
  EXPECT_FALSE(voice.Decode({}, out));
}

}  // namespace
}  // namespace corvimesh::playout
