#include "opendmr/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "opendmr/opendmr.h"
#include "opendmr/shared_data.h"

namespace corvimesh::opendmr {
namespace {

using Frame = std::array<uint8_t, kFrameBytes>;
using DecoderPtr = std::unique_ptr<opendmr_decoder, decltype(&opendmr_decoder_destroy)>;

DecoderPtr NewDecoder() { return DecoderPtr(opendmr_decoder_create(), &opendmr_decoder_destroy); }

Frame PackParams(const Params& b) {
  uint8_t d[kParamBits] = {};
  SpreadParams(b, d);
  Frame frame{};
  pack_ambe_frame(d, frame.data());
  return frame;
}

// A short voiced-then-unvoiced stream that needs no reference files.
std::vector<Frame> SyntheticStream() {
  std::vector<Frame> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(PackParams({40 + i, 0, 14, 91, 78, 11, 14, 13, 1}));
  for (int i = 0; i < 6; ++i) frames.push_back(PackParams({82, 16, 12, 490, 20, 1, 2, 12, 4}));
  return frames;
}

std::vector<int16_t> DecodeAll(opendmr_decoder* dec, const std::vector<Frame>& frames) {
  std::vector<int16_t> out;
  for (const auto& f : frames) {
    short pcm[kBlockSamples];
    EXPECT_EQ(opendmr_decode(dec, f.data(), pcm, nullptr), 1);
    out.insert(out.end(), pcm, pcm + kBlockSamples);
  }
  return out;
}

TEST(Decoder, RefusesNullArgumentsAndLeavesOutputUntouched) {
  auto dec = NewDecoder();
  ASSERT_NE(dec, nullptr);
  const Frame frame = PackParams({53, 0, 2, 91, 78, 11, 14, 13, 1});
  short pcm[kBlockSamples];
  std::fill(std::begin(pcm), std::end(pcm), short{1234});
  int errors = -1;
  EXPECT_EQ(opendmr_decode(dec.get(), nullptr, pcm, &errors), 0);
  EXPECT_EQ(opendmr_decode(nullptr, frame.data(), pcm, &errors), 0);
  EXPECT_EQ(opendmr_decode(dec.get(), frame.data(), nullptr, &errors), 0);
  for (short s : pcm) ASSERT_EQ(s, 1234);
  EXPECT_EQ(errors, -1);

  EXPECT_EQ(opendmr_decode(dec.get(), frame.data(), pcm, &errors), 1);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(opendmr_decode(dec.get(), frame.data(), pcm, nullptr), 1);
  opendmr_decoder_reset(nullptr);
  opendmr_decoder_destroy(nullptr);
}

// Reset leaves no trace of the previous speech: the same frames decode to
// the same samples as on a new decoder.
TEST(Decoder, ResetGivesTheOutputOfANewDecoder) {
  const auto frames = SyntheticStream();
  auto fresh = NewDecoder();
  const auto want = DecodeAll(fresh.get(), frames);
  auto used = NewDecoder();
  DecodeAll(used.get(), {PackParams({100, 20, 31, 7, 9, 1, 2, 3, 4}), PackParams({10, 3, 25, 300, 1, 0, 0, 0, 0})});
  opendmr_decoder_reset(used.get());
  EXPECT_EQ(DecodeAll(used.get(), frames), want);
  bool loud = false;
  for (int16_t s : want) loud |= std::abs(s) > 1000;
  EXPECT_TRUE(loud);
}

// Flips `count` bits of C0's Golay word (columns 1..23, not its parity bit).
Frame DamageC0(const Frame& clean, int count) {
  CodeWords fr;
  Deinterleave(clean.data(), fr);
  for (int e = 0; e < count; ++e) fr[0][1 + 5 * e] ^= 1;
  Frame f;
  Interleave(fr, f.data());
  return f;
}

// Correctable bit errors change nothing, and the reported count stays 0.
TEST(Decoder, CorrectableBitErrorsChangeNothing) {
  const auto frames = SyntheticStream();
  auto clean = NewDecoder();
  const auto want = DecodeAll(clean.get(), frames);

  auto damaged = NewDecoder();
  std::vector<int16_t> got;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Three errors in each protected code word, at columns that move along
    // (C0's parity bit among them now and then).
    CodeWords fr;
    Deinterleave(frames[i].data(), fr);
    for (int e = 0; e < 3; ++e) {
      fr[0][(i + 7 * e) % 24] ^= 1;
      fr[1][(i + 5 * e) % 23] ^= 1;
    }
    Frame f;
    Interleave(fr, f.data());
    short pcm[kBlockSamples];
    int errors = -1;
    ASSERT_EQ(opendmr_decode(damaged.get(), f.data(), pcm, &errors), 1);
    EXPECT_EQ(errors, 0);
    got.insert(got.end(), pcm, pcm + kBlockSamples);
  }
  EXPECT_EQ(got, want);
}

// Four errors in C0 are beyond correction (its parity bit tells): the frame
// repeats the last speech, as a lost frame does; the fourth such frame in a
// row is silent, and the decoder then goes on as a new one.
TEST(Decoder, UncorrectableFramesRepeatThenMute) {
  const auto frames = SyntheticStream();
  const std::vector<Frame> head(frames.begin(), frames.begin() + 8);
  auto lost = NewDecoder();
  DecodeAll(lost.get(), head);
  std::vector<int16_t> repeats;
  for (int i = 0; i < kMaxRepeats; ++i) {
    short pcm[kBlockSamples];
    ASSERT_EQ(opendmr_decode_repeat(lost.get(), pcm), 1);
    repeats.insert(repeats.end(), pcm, pcm + kBlockSamples);
  }

  auto dec = NewDecoder();
  DecodeAll(dec.get(), head);
  std::vector<Frame> bad;
  for (int i = 0; i < kMaxRepeats; ++i) bad.push_back(DamageC0(frames[8 + i], 4));
  EXPECT_EQ(DecodeAll(dec.get(), bad), repeats);
  bool loud = false;
  for (int16_t s : repeats) loud |= std::abs(s) > 1000;
  EXPECT_TRUE(loud);

  const auto muted = DecodeAll(dec.get(), {DamageC0(frames[11], 4)});
  EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](int16_t s) { return s == 0; }));
  auto fresh = NewDecoder();
  EXPECT_EQ(DecodeAll(dec.get(), frames), DecodeAll(fresh.get(), frames));

  // Garbage still gives a frame, and the count stays 0.
  Frame garbage;
  garbage.fill(0x5A);
  short pcm[kBlockSamples];
  int errors = -1;
  EXPECT_EQ(opendmr_decode(dec.get(), garbage.data(), pcm, &errors), 1);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(opendmr_decode_repeat(nullptr, pcm), 0);
}

// Erasure and tone frames play silence and start over; silence frames play
// quiet noise at the decoded gain.
TEST(Decoder, FrameClassesFromPitchIndex) {
  struct Case {
    int b0;
    bool silent;
  } cases[] = {{120, true}, {123, true}, {126, true}, {127, true}, {124, false}, {125, false}};
  const auto speech = SyntheticStream();
  for (const auto& c : cases) {
    auto dec = NewDecoder();
    DecodeAll(dec.get(), speech);
    const Frame frame = PackParams({c.b0, 0, 10, 91, 78, 11, 14, 13, 1});
    short pcm[kBlockSamples];
    ASSERT_EQ(opendmr_decode(dec.get(), frame.data(), pcm, nullptr), 1);
    ASSERT_EQ(opendmr_decode(dec.get(), frame.data(), pcm, nullptr), 1);
    double energy = 0;
    for (short s : pcm) energy += static_cast<double>(s) * s;
    if (c.silent) {
      EXPECT_EQ(energy, 0.0) << c.b0;
    } else {
      EXPECT_GT(energy, 0.0) << c.b0;
    }
  }
  // After an erasure the decoder continues exactly as a new one.
  auto dec = NewDecoder();
  DecodeAll(dec.get(), speech);
  DecodeAll(dec.get(), {PackParams({121, 0, 0, 0, 0, 0, 0, 0, 0})});
  auto fresh = NewDecoder();
  EXPECT_EQ(DecodeAll(dec.get(), speech), DecodeAll(fresh.get(), speech));
}

// Level: our speech times kOutputGain is the reference receiver's float
// output x 7, wherever neither reaches the 16-bit limit.
TEST(Decoder, LevelIsReferenceFloatOutputTimesSeven) {
  auto dir = testing::VectorsDir();
  if (!dir) GTEST_SKIP() << "reference vectors absent";
  for (const char* name : {"hts1a", "morig", "forig"}) {
    const auto amb = testing::ReadBytes(*dir / (std::string(name) + ".amb"));
    const auto ref_bytes = testing::ReadBytes(*dir / (std::string(name) + ".dec.raw"));
    const size_t frames = amb.size() / kFrameBytes;
    ASSERT_EQ(ref_bytes.size(), frames * kBlockSamples * 2);
    SpeechDecoder dec;
    double ours = 0, theirs = 0;
    for (size_t f = 0; f < frames; ++f) {
      float out[kBlockSamples];
      dec.DecodeFrame(&amb[f * kFrameBytes], out);
      double e_ours = 0, e_ref = 0;
      bool clipped = false;
      for (int n = 0; n < kBlockSamples; ++n) {
        const size_t i = 2 * (f * kBlockSamples + n);
        const double ref = 7.0 * static_cast<int16_t>(ref_bytes[i] | (ref_bytes[i + 1] << 8));
        const double v = kOutputGain * out[n];
        clipped |= std::abs(v) >= 32767 || std::abs(ref) >= 32767;
        e_ours += v * v;
        e_ref += ref * ref;
      }
      if (clipped) continue;
      ours += e_ours;
      theirs += e_ref;
    }
    ASSERT_GT(theirs, 0.0);
    EXPECT_NEAR(10.0 * std::log10(ours / theirs), 0.0, 1.0) << name;
  }
}

// The output stage passes speech under the limit as it is, brings a block
// that would pass it under the limit without a clipped sample, and then
// returns to unity gain slowly.
TEST(Decoder, LimiterKeepsLoudSpeechUnderTheLimit) {
  auto tone = [](float amp, float out[kBlockSamples]) {
    for (int n = 0; n < kBlockSamples; ++n) out[n] = amp * std::sin(0.3f * static_cast<float>(n) + 1.0f);
  };
  OutputLimiter limiter;
  float in[kBlockSamples];
  int16_t pcm[kBlockSamples];
  tone(3000.0f / kOutputGain, in);
  limiter.Process(in, pcm);
  for (int n = 0; n < kBlockSamples; ++n) ASSERT_EQ(pcm[n], clamp16(in[n] * kOutputGain)) << n;

  tone(3.0f * 32767.0f / kOutputGain, in);  // 10 dB too loud from its first sample on
  for (int block = 0; block < 3; ++block) {
    limiter.Process(in, pcm);
    int peak = 0;
    for (int16_t v : pcm) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_LE(peak, OutputLimiter::kCeiling) << block;
    EXPECT_GT(peak, 0.9 * OutputLimiter::kCeiling) << block;
  }
  tone(3000.0f / kOutputGain, in);
  float last = limiter.gain();
  for (int block = 0; block < 50; ++block) {
    limiter.Process(in, pcm);
    EXPECT_GT(limiter.gain(), last) << block;
    last = limiter.gain();
  }
  EXPECT_LT(last, 0.9f);  // seconds, not a syllable
  limiter.Reset();
  EXPECT_EQ(limiter.gain(), 1.0f);
}

TEST(Decoder, Clamp16ClipsAndTruncates) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{40000.0f, 32767}, {32767.9f, 32767}, {-40000.0f, -32768}, {-32768.0f, -32768},
               {1.9f, 1},         {-1.9f, -1},       {0.0f, 0},           {std::nanf(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(clamp16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvimesh::opendmr
