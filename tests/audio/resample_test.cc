/*
 * Tests the filter tables and the resampling stages on signals whose result can be worked out:
 * constants, impulses, sine tones and full-scale input. The filters are judged by their gain over
 * frequency, the stages that use them by samples, levels and output counts. Stages keep history
 * between calls, so a test starts from new ones, and steady values are read after that history has
 * filled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "audio/resample2.h"
#include "audio/resample3.h"

namespace corvimesh::audio {
namespace {

// Gain of an FIR filter at freqHz, in dB relative to unity.
template <class Taps>
double gainDb(const Taps& taps, double freqHz, double rateHz) {
  // Sums the taps against a rotating unit vector, which gives the filter's frequency response. At
  // 0 Hz it is the plain sum of the taps, so a sum of 1 reads 0 dB; a perfect null gives minus
  // infinity, which still passes an upper bound.
  std::complex<double> acc = 0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    const double phase = -2 * std::numbers::pi * freqHz / rateHz * static_cast<double>(i);
    acc += static_cast<double>(taps[i]) * std::polar(1.0, phase);
  }
  return 20 * std::log10(std::abs(acc));
}

TEST(Lowpass31, KeepsTheTelephoneBandAndStopsAboveIt) {
  // The table's passband ripple peaks at -0.041 dB (near 500 and 1600 Hz),
  // so flat means within 0.05 dB here.
  for (double f = 0; f <= 2000; f += 10) {
    EXPECT_NEAR(gainDb(kLowpassTaps, f, 16000), 0.0, 0.05) << f << " Hz";
  }
  EXPECT_NEAR(gainDb(kLowpassTaps, 3000, 16000), -0.5, 0.1);
  EXPECT_NEAR(gainDb(kLowpassTaps, 3400, 16000), -3.0, 0.5);
  // The stopband is 56 dB down at 4.5 kHz itself and from 4.93 kHz on; the
  // sidelobe between peaks at -50.7 dB near 4.7 kHz.
  EXPECT_LE(gainDb(kLowpassTaps, 4500, 16000), -56.0);
  for (double f = 4500; f <= 8000; f += 5) {
    EXPECT_LE(gainDb(kLowpassTaps, f, 16000), f < 4930 ? -50.0 : -56.0) << f << " Hz";
  }
}

TEST(Lowpass49, DesignIsHalfAmplitudeAtTheCutoff) {
  const std::vector<float> taps = makeLowpass(kTaps3, 7200, 48000);
  ASSERT_EQ(taps.size(), 49u);
  EXPECT_NEAR(gainDb(taps, 0, 48000), 0.0, 1e-5);
  // Half amplitude is 20 * log10(0.5), about -6.02 dB.
  EXPECT_NEAR(gainDb(taps, 7200, 48000), -6.0, 0.1);
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]) << i;
  // The images of the 16 kHz signal start at 16 kHz - 8 kHz.
  for (double f = 9600; f <= 24000; f += 50) EXPECT_LE(gainDb(taps, f, 48000), -40.0) << f << " Hz";
}

TEST(Clamp, ClipsAtTheRangeAndTruncatesTowardZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // -1.99 gives -1, where rounding or flooring would give -2. Values beyond the range must be
  // clipped before the cast, since converting them straight to int16 is undefined in C++.
  const Case cases[] = {
      {32767.0f, 32767}, {32767.9f, 32767}, {1e9f, 32767},  {-32768.0f, -32768}, {-32768.9f, -32768},
      {-1e9f, -32768},   {1.99f, 1},        {-1.99f, -1},   {0.5f, 0},           {-0.5f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp16(c.in), c.out) << c.in;
    EXPECT_EQ(clampToInt16(c.in), c.out) << c.in;
  }
}

TEST(Rms, IsTheLevelAsAFractionOfFullScale) {
  struct Case {
    std::vector<std::int16_t> samples;
    double level;
  };
  // Full scale is 32768, so -32768 reads exactly 1.0 and 32767 just under it. Empty input reads 0
  // rather than dividing by a length of zero.
  const Case cases[] = {
      {{}, 0.0},
      {std::vector<std::int16_t>(480, 0), 0.0},
      {std::vector<std::int16_t>(480, -32768), 1.0},
      {std::vector<std::int16_t>(480, 32767), 32767.0 / 32768.0},
      {{16384, -16384, 16384, -16384}, 0.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(rms(c.samples), c.level) << c.samples.size();
}

TEST(Upsampler, FirstSampleFromRest) {
  Upsampler up;
  EXPECT_EQ(up.Process(std::vector<std::int16_t>{1000}), (std::vector<std::int16_t>{2, 3}));
}

TEST(TwoToOne, EmptyInputChangesNothing) {
  Upsampler up;
  Downsampler down;
  (void)up.Process(std::vector<std::int16_t>{1234, -77, 5});
  (void)down.Process(std::vector<std::int16_t>{1234, -77, 5});
  // Three samples leave both histories non-zero and the Downsampler halfway through a pair, so
  // clearing either would show against these copies.
  const Upsampler upBefore = up;
  const Downsampler downBefore = down;
  EXPECT_TRUE(up.Process(std::vector<std::int16_t>{}).empty());
  EXPECT_TRUE(down.Process(std::vector<std::int16_t>{}).empty());
  EXPECT_EQ(up.hist, upBefore.hist);
  EXPECT_EQ(down.hist, downBefore.hist);
  EXPECT_EQ(down.phase, downBefore.phase);
}

// Steady outputs for a constant input once the history is full; the
// Upsampler alternates between the even-tap and the odd-tap sums.
TEST(TwoToOne, ConstantInputSettlesAndClipsWithoutWrapping) {
  struct Case {
    std::int16_t in;
    std::vector<std::int16_t> upPair;  // empty: not checked
    std::int16_t down;
  };
  // The two sums act as gains of about 1.0002 and 0.9997, so 10000 alternates between 10002 and
  // 9997. At 32767 the first would be about 32773 and clips, while the second stays in range at
  // 32759.
  const Case cases[] = {
      {10000, {10002, 9997}, 10000},
      {32767, {32767, 32759}, 32766},
      {-32768, {}, -32767},
  };
  for (const Case& c : cases) {
    const std::vector<std::int16_t> in(200, c.in);
    Upsampler up;
    const std::vector<std::int16_t> upOut = up.Process(in);
    if (!c.upPair.empty()) {
      for (std::size_t i = 100; i < upOut.size(); i += 2) {
        ASSERT_EQ(upOut[i], c.upPair[0]) << c.in << " at " << i;
        ASSERT_EQ(upOut[i + 1], c.upPair[1]) << c.in << " at " << i + 1;
      }
    }
    Downsampler down;
    const std::vector<std::int16_t> downOut = down.Process(in);
    ASSERT_EQ(downOut.size(), 100u);
    for (std::size_t i = 50; i < downOut.size(); ++i) ASSERT_EQ(downOut[i], c.down) << c.in << " at " << i;
  }
}

TEST(Downsampler, PhaseCarriesAcrossCalls) {
  struct Case {
    std::vector<std::size_t> blocks;
    std::vector<std::size_t> outputs;
  };
  // An output falls on every second input counted over all calls: 159 inputs give 79, and the next
  // input, number 160, gives one more.
  const Case cases[] = {
      {{3, 1}, {1, 1}},
      {{1, 1, 1, 1, 1}, {0, 1, 0, 1, 0}},
      {{160, 160, 160}, {80, 80, 80}},
      {{159, 1, 2}, {79, 1, 1}},
  };
  for (const Case& c : cases) {
    Downsampler down;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(down.Process(std::vector<std::int16_t>(c.blocks[i], 100)).size(), c.outputs[i]) << "block " << i;
    }
  }
}

TEST(Downsampler, RemovesWhatWouldAliasIntoTheBand) {
  // A 5 kHz tone at 16 kHz would fold to 3 kHz at 8 kHz.
  std::vector<std::int16_t> tone(1600);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(30000 * std::sin(2 * std::numbers::pi * 5000 * static_cast<double>(i) / 16000));
  }
  Downsampler down;
  const std::vector<std::int16_t> out = down.Process(tone);
  // Drops the first 50 outputs, the filter's start. The bound on the rest is 30000 / sqrt(2) *
  // 10^(-2.8) + 1, about 34.6.
  const std::vector<std::int16_t> settled(out.begin() + 50, out.end());
  // 56 dB below a 30000 peak leaves about 48; truncation adds at most 1.
  EXPECT_LT(rms(settled) * 32768, 30000 / std::sqrt(2.0) * std::pow(10, -56.0 / 20) + 1);
}

TEST(Decimator3, OneOutputOnEveryThirdInputEverGiven) {
  struct Case {
    std::vector<std::size_t> blocks;
    std::vector<std::size_t> outputs;
  };
  // The count runs over all calls: 477 inputs give 159 outputs, two more give none, and input 480
  // gives the 160th.
  const Case cases[] = {
      {{2, 1}, {0, 1}},
      {{1, 1, 1, 1, 1, 1}, {0, 0, 1, 0, 0, 1}},
      {{480, 480}, {160, 160}},
      {{477, 2, 1}, {159, 0, 1}},
  };
  for (const Case& c : cases) {
    Decimator3 d = newDecimator3();
    std::vector<std::int16_t> out(1000);
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(d.process(std::vector<std::int16_t>(c.blocks[i], 100), out), c.outputs[i]) << "block " << i;
    }
  }
}

// An impulse shows where each output falls: the decimator's first output is
// on the third input ever given, the interpolator's three outputs per input
// start with that input.
TEST(ThreeToOne, ImpulseResponsesLineUp) {
  const std::vector<float> taps = makeLowpass(kTaps3, 7200, 48000);
  std::vector<std::int16_t> impulse(60, 0);
  impulse[0] = 10000;

  Decimator3 d = newDecimator3();
  std::vector<std::int16_t> down(20);
  ASSERT_EQ(d.process(impulse, down), 20u);
  for (std::size_t m = 0; m < 20; ++m) {
    // Output m falls on input 3m + 2, counted from 0, so the impulse at input 0 meets tap 3m + 2.
    // The last tap is 48: m = 15 uses tap 47, and from m = 16 the output is 0.
    const std::size_t i = 3 * m + 2;
    EXPECT_EQ(down[m], i < kTaps3 ? clamp16(taps[i] * 10000.0f) : 0) << m;
  }

  Interpolator3 p = newInterpolator3();
  std::vector<std::int16_t> up(3 * impulse.size());
  p.process(impulse, up);
  for (std::size_t j = 0; j < up.size(); ++j) {
    // The factor 3 makes up for spreading one input over three outputs, which would otherwise cut
    // the level to a third.
    EXPECT_EQ(up[j], j < kTaps3 ? clamp16(taps[j] * 3.0f * 10000.0f) : 0) << j;
  }
}

TEST(ThreeToOne, FullScaleClipsRatherThanWraps) {
  const std::vector<std::int16_t> loud(480, 32767);
  Decimator3 d = newDecimator3();
  std::vector<std::int16_t> down(160);
  ASSERT_EQ(d.process(loud, down), 160u);
  for (std::size_t i = 20; i < down.size(); ++i) EXPECT_GE(down[i], 32760) << i;

  Interpolator3 p = newInterpolator3();
  std::vector<std::int16_t> up(3 * loud.size());
  p.process(loud, up);
  std::int16_t lowest = 32767;
  std::int16_t highest = 0;
  for (std::size_t i = 60; i < up.size(); ++i) {
    lowest = std::min(lowest, up[i]);
    highest = std::max(highest, up[i]);
  }
  EXPECT_EQ(highest, 32767);
  // A wrapped sample would be negative and pull `lowest` below this.
  EXPECT_GT(lowest, 32000);
}

}  // namespace
}  // namespace corvimesh::audio
