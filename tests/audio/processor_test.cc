/*
 * Drives a Processor period by period with generated sound and checks the samples, queue counts
 * and levels that result; the SampleRing and the MicCleaner are also tested by themselves. Input
 * given to onData is captured at the link rate and read back with TakeCapture, while sound given
 * to PushPlayback is drained by onData into the speaker buffer. In the chain tests the expected
 * samples come from running the resampling stages by hand. The mode is set before sound goes in,
 * since changing it empties both queues.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <random>
#include <vector>

#include "audio/processor.h"
#include "audio/sample_ring.h"

namespace corvimesh::audio {
namespace {

// 480 frames at 48 kHz last 10 ms; the 3:1 stage turns them into 160 samples at 16 kHz, and the
// 2:1 stage halves that to 80 in DMR mode.
constexpr std::size_t kPeriod = 480;

// `from` is the index of the first sample within a longer tone. Passing n * kPeriod makes
// successive periods join without a jump in phase, so the filters see one continuous signal.
std::vector<std::int16_t> tone(std::size_t n, double freqHz, double rateHz, double amplitude, std::size_t from = 0) {
  std::vector<std::int16_t> out(n);
  const double w = 2 * std::numbers::pi * freqHz / rateHz;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(w * static_cast<double>(from + i)));
  }
  return out;
}

std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i % 30000);
  return out;
}

// One period through the processor; the speaker buffer starts as garbage so
// that anything left unwritten shows.
std::vector<std::int16_t> runPeriod(Processor& p, std::span<const std::int16_t> in, std::size_t frames = kPeriod) {
  std::vector<std::int16_t> out(frames, 12345);
  p.onData(in, out, frames);
  return out;
}

TEST(SampleRing, BehavesLikeADroppingFifo) {
  // The fixed seed repeats the same steps on each run, so a reported step can be reproduced. At
  // most 2000 pushes of 9 samples give 18000 values, so `next` stays within int16 and no two
  // samples are alike.
  std::mt19937 rng(7);
  SampleRing ring(7);
  std::deque<std::int16_t> model;
  std::int16_t next = 0;
  for (int step = 0; step < 2000; ++step) {
    if (rng() % 2 == 0) {
      std::vector<std::int16_t> in(rng() % 10);
      for (auto& s : in) s = next++;
      ring.push(in);
      model.insert(model.end(), in.begin(), in.end());
      while (model.size() > 7) model.pop_front();
    } else {
      const std::size_t n = std::min<std::size_t>(rng() % 5, model.size());
      std::vector<std::int16_t> out(n);
      ring.take(out);
      for (std::int16_t s : out) {
        ASSERT_EQ(s, model.front()) << "step " << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(ring.size(), model.size()) << "step " << step;
  }
}

TEST(SampleRing, KeepsTheNewestOnOverflow) {
  const std::vector<std::int16_t> in = ramp(50000);
  // 50000 overflows in a single push; 7000 overflows on the seventh push, at 49000, and the last
  // push of 1000 drops more.
  for (std::size_t piece : {50000u, 7000u}) {
    SampleRing ring(kQueueBound);
    for (std::size_t pos = 0; pos < in.size(); pos += piece) {
      ring.push(std::span(in).subspan(pos, std::min(piece, in.size() - pos)));
    }
    ASSERT_EQ(ring.size(), kQueueBound);
    std::vector<std::int16_t> out(kQueueBound);
    ring.take(out);
    // The oldest 2000 are gone, so the first sample kept is in[2000], worth 2000; a ring that kept
    // the oldest would give 0.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.end() - kQueueBound)) << piece;
  }
}

TEST(Processor, IdleIsSilentWhateverIsQueued) {
  Processor p;
  p.SetMode(kModeNetwork);
  const std::vector<std::int16_t> loud(kPeriod, 20000);
  p.PushPlayback(loud);
  runPeriod(p, loud);
  const Levels before = p.GetLevels();
  ASSERT_GT(before.in, 0.5);

  // Leaving network mode empties the queues, so the playback count checked at the end comes from
  // the push after this line alone.
  p.SetMode(kModeIdle);
  p.PushPlayback(loud);
  const std::vector<std::int16_t> out = runPeriod(p, std::vector<std::int16_t>(kPeriod, 100));
  EXPECT_EQ(out, std::vector<std::int16_t>(kPeriod, 0));
  EXPECT_EQ(p.GetLevels().out, 0.0);
  EXPECT_EQ(p.GetLevels().in, before.in);  // input ignored, last level kept
  EXPECT_EQ(p.CaptureQueued(), 0u);
  EXPECT_EQ(p.PlaybackQueued(), loud.size());  // nothing consumed
}

TEST(Processor, ChangingModeEmptiesBothQueues) {
  struct Case {
    Mode from;
    Mode to;
    bool kept;
  };
  const Case cases[] = {
      {kModeNetwork, kModeNetwork, true}, {kModeDmr, kModeDmr, true},      {kModeIdle, kModeIdle, true},
      {kModeNetwork, kModeDmr, false},    {kModeDmr, kModeIdle, false},    {kModeIdle, kModeNetwork, false},
  };
  for (const Case& c : cases) {
    Processor p;
    p.SetMode(kModeNetwork);
    runPeriod(p, std::vector<std::int16_t>(kPeriod, 100));
    p.SetMode(c.from);
    // Idle mode captures nothing, so its period is skipped and `captured` is 0 there. Network mode
    // reaches 320, two periods of 160; DMR mode has 80, because the switch from network mode
    // dropped the first period.
    if (c.from != kModeIdle) runPeriod(p, std::vector<std::int16_t>(kPeriod, 100));
    p.PushPlayback(std::vector<std::int16_t>(1000, 1));
    const std::size_t captured = p.CaptureQueued();
    p.SetMode(c.to);
    EXPECT_EQ(p.mode(), c.to);
    EXPECT_EQ(p.CaptureQueued(), c.kept ? captured : 0u) << c.from << "->" << c.to;
    EXPECT_EQ(p.PlaybackQueued(), c.kept ? 1000u : 0u) << c.from << "->" << c.to;
  }
}

// Each mode against its chain of stages run by hand, over a few periods of
// a tone both ways: rates, amounts per period, order of the stages and the
// state carried from period to period.
TEST(Processor, EachModeRunsItsChainOfStages) {
  struct Case {
    Mode mode;
    std::size_t perPeriod;  // link samples captured and consumed per period
  };
  for (const Case c : {Case{kModeNetwork, 160}, Case{kModeDmr, 80}}) {
    Processor p;
    p.SetMode(c.mode);
    const double linkRate = c.mode == kModeDmr ? 8000 : 16000;
    const std::vector<std::int16_t> toPlay = tone(4 * c.perPeriod, 700, linkRate, 12000);
    p.PushPlayback(toPlay);

    // Made once for all four periods: the filters' history must run on from one period to the
    // next, as it does in the processor.
    Decimator3 down3 = newDecimator3();
    Downsampler down2;
    Upsampler up2;
    Interpolator3 up3 = newInterpolator3();
    for (std::size_t n = 0; n < 4; ++n) {
      const std::vector<std::int16_t> mic = tone(kPeriod, 1000, 48000, 15000, n * kPeriod);
      const std::vector<std::int16_t> speaker = runPeriod(p, mic);

      std::vector<std::int16_t> at16(kPeriod / 3);
      ASSERT_EQ(down3.process(mic, at16), 160u);
      // DMR mode adds a 2:1 stage after the 3:1 stage on the way in, and a 1:2 stage before the
      // 1:3 stage on the way out.
      std::vector<std::int16_t> wantCapture = c.mode == kModeDmr ? down2.Process(at16) : at16;
      const auto due = std::span(toPlay).subspan(n * c.perPeriod, c.perPeriod);
      std::vector<std::int16_t> link(due.begin(), due.end());
      if (c.mode == kModeDmr) link = up2.Process(link);
      std::vector<std::int16_t> wantSpeaker(kPeriod);
      up3.process(link, wantSpeaker);

      ASSERT_EQ(p.CaptureQueued(), c.perPeriod) << c.mode << " period " << n;
      std::vector<std::int16_t> captured(c.perPeriod);
      ASSERT_TRUE(p.TakeCapture(captured));
      EXPECT_EQ(captured, wantCapture) << c.mode << " period " << n;
      EXPECT_EQ(speaker, wantSpeaker) << c.mode << " period " << n;
      EXPECT_EQ(p.PlaybackQueued(), toPlay.size() - (n + 1) * c.perPeriod);
      // The input level matches the 48 kHz samples ahead of the filters, the output level the
      // finished speaker samples; both gains are left at their defaults here.
      EXPECT_DOUBLE_EQ(p.GetLevels().in, rms(mic));
      EXPECT_DOUBLE_EQ(p.GetLevels().out, rms(speaker));
    }
  }
}

TEST(Processor, ShortPlaybackIsFilledOutWithSilence) {
  Processor p;
  p.SetMode(kModeNetwork);
  // A network period needs 160 samples. The 100 queued fill 300 speaker frames, and the other 180
  // must be zero.
  const std::vector<std::int16_t> queued = tone(100, 500, 16000, 8000);
  p.PushPlayback(queued);
  const std::vector<std::int16_t> out = runPeriod(p, {});

  Interpolator3 up3 = newInterpolator3();
  std::vector<std::int16_t> filtered(300);
  up3.process(queued, filtered);
  EXPECT_TRUE(std::equal(filtered.begin(), filtered.end(), out.begin()));
  // Exact zeros: what the filter still holds of the queued tone is not played out into the gap.
  EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 300, out.end()), std::vector<std::int16_t>(180, 0));
  EXPECT_EQ(p.PlaybackQueued(), 0u);
  EXPECT_DOUBLE_EQ(p.GetLevels().out, rms(out));
  EXPECT_EQ(p.CaptureQueued(), 0u);  // no input, nothing captured

  // Empty queue: a silent period, nothing repeated.
  EXPECT_EQ(runPeriod(p, {}), std::vector<std::int16_t>(kPeriod, 0));
  EXPECT_EQ(p.GetLevels().out, 0.0);
}

TEST(Processor, TakeCaptureTakesWholeBlocksOnly) {
  Processor p;
  p.SetMode(kModeNetwork);
  const std::vector<std::int16_t> mic = tone(3 * kPeriod, 800, 48000, 10000);
  // 477 inputs give 159 outputs.
  runPeriod(p, std::span(mic).first(477));
  // A partial take would overwrite the 7s, so they show that a refused block is left untouched.
  std::vector<std::int16_t> block(160, 7);
  EXPECT_FALSE(p.TakeCapture(block));
  EXPECT_EQ(p.CaptureQueued(), 159u);
  EXPECT_EQ(block, std::vector<std::int16_t>(160, 7));

  // 477 + 483 makes 960 inputs, hence 320 outputs in all. This input is longer than the speaker
  // buffer: capture goes by the input's own length, 161 outputs for 483 samples.
  runPeriod(p, std::span(mic).subspan(477, 483));
  ASSERT_EQ(p.CaptureQueued(), 320u);
  Decimator3 down3 = newDecimator3();
  std::vector<std::int16_t> want(320);
  down3.process(std::span(mic).first(960), want);
  ASSERT_TRUE(p.TakeCapture(block));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), want.begin()));
  EXPECT_EQ(p.CaptureQueued(), 160u);
}

TEST(Processor, QueuesKeepTheNewest48000) {
  Processor p;
  p.SetMode(kModeNetwork);
  p.PushPlayback(ramp(50000));
  EXPECT_EQ(p.PlaybackQueued(), kQueueBound);

  const std::vector<std::int16_t> mic(kPeriod, 1000);
  for (int n = 0; n < 301; ++n) runPeriod(p, mic);  // 48160 samples at 16 kHz
  EXPECT_EQ(p.CaptureQueued(), kQueueBound);
}

TEST(Processor, FullScaleInputClipsAndReadsJustUnderOne) {
  for (Mode mode : {kModeNetwork, kModeDmr}) {
    Processor p;
    p.SetMode(mode);
    const std::vector<std::int16_t> loud(kPeriod, 32767);
    p.PushPlayback(std::vector<std::int16_t>(1000, 32767));
    std::vector<std::int16_t> speaker;
    // Only the third period is kept, when the filters are full of the steady input and no longer
    // rising from zero.
    for (int n = 0; n < 3; ++n) speaker = runPeriod(p, loud);
    EXPECT_DOUBLE_EQ(p.GetLevels().in, 32767.0 / 32768.0);
    EXPECT_LT(p.GetLevels().in, 1.0);
    std::vector<std::int16_t> captured(p.CaptureQueued());
    ASSERT_TRUE(p.TakeCapture(captured));
    for (std::size_t i = captured.size() / 2; i < captured.size(); ++i) EXPECT_GT(captured[i], 32000) << mode;
    EXPECT_EQ(*std::max_element(speaker.begin(), speaker.end()), 32767) << mode;
    EXPECT_GT(*std::min_element(speaker.begin(), speaker.end()), 30000) << mode;
  }
}

// Periods longer than the processor's scratch are worked in pieces that must
// add up to what one pass gives.
TEST(Processor, LongPeriodsMatchOnePass) {
  for (Mode mode : {kModeNetwork, kModeDmr}) {
    // A multiple of 6, so both modes give whole counts: 3202 link samples in network mode, 1601 in
    // DMR mode.
    const std::size_t frames = 9606;
    const std::size_t link = mode == kModeDmr ? frames / 6 : frames / 3;
    Processor p;
    p.SetMode(mode);
    // Ten more than the period uses; they must still be queued afterwards, which catches a piece
    // that takes too many or too few.
    const std::vector<std::int16_t> toPlay = tone(link + 10, 300, 8000, 9000);
    p.PushPlayback(toPlay);
    const std::vector<std::int16_t> mic = tone(frames, 900, 48000, 9000);
    const std::vector<std::int16_t> speaker = runPeriod(p, mic, frames);

    Decimator3 down3 = newDecimator3();
    std::vector<std::int16_t> at16(frames / 3);
    down3.process(mic, at16);
    Downsampler down2;
    const std::vector<std::int16_t> wantCapture = mode == kModeDmr ? down2.Process(at16) : at16;
    std::vector<std::int16_t> played(toPlay.begin(), toPlay.begin() + static_cast<std::ptrdiff_t>(link));
    Upsampler up2;
    if (mode == kModeDmr) played = up2.Process(played);
    Interpolator3 up3 = newInterpolator3();
    std::vector<std::int16_t> wantSpeaker(frames, 0);
    up3.process(played, wantSpeaker);

    std::vector<std::int16_t> captured(p.CaptureQueued());
    ASSERT_TRUE(p.TakeCapture(captured));
    EXPECT_EQ(captured, wantCapture) << mode;
    EXPECT_EQ(speaker, wantSpeaker) << mode;
    EXPECT_DOUBLE_EQ(p.GetLevels().out, rms(speaker)) << mode;
    EXPECT_EQ(p.PlaybackQueued(), 10u) << mode;
  }
}

}  // namespace
}  // namespace corvimesh::audio

namespace corvimesh::audio {
namespace {

// The gains act on what is queued and played, and the meters read after
// them; a gain that overdrives clips rather than wraps.
TEST(Processor, MicGainAndVolumeAreAppliedAndMetered) {
  struct Case {
    double db;
    double factor;  // of the level at 0 dB
  };
  // The factor is 10^(dB / 20): 6 dB gives 1.995 and -20 dB gives 0.1. At 6 dB a peak of 8000
  // becomes about 15960, below the clipping point, so the level scales in proportion.
  for (const Case c : {Case{0, 1.0}, Case{6, 1.995}, Case{-20, 0.1}}) {
    SCOPED_TRACE(c.db);
    Processor p;
    p.SetMode(kModeNetwork);
    p.SetMicGainDb(c.db);
    p.SetVolumeDb(c.db);
    // 480 samples hold ten whole cycles of 1000 Hz, so the level of a single period is that of the
    // sine, amplitude / sqrt(2).
    const auto mic = tone(kPeriod * 20, 1000, 48000, 8000);
    std::vector<std::int16_t> speaker(kPeriod);
    for (std::size_t i = 0; i < 20; ++i) p.onData(std::span(mic).subspan(i * kPeriod, kPeriod), speaker, kPeriod);
    const double toneLevel = 8000.0 / 32768.0 / std::sqrt(2.0);
    EXPECT_NEAR(p.GetLevels().in, toneLevel * c.factor, 0.01);
    // The 20 periods queue 3200 samples; this takes the oldest 1600, and the last 800 of them are
    // measured, past the filter's start.
    std::vector<std::int16_t> captured(1600);
    ASSERT_TRUE(p.TakeCapture(captured));
    EXPECT_NEAR(rms(std::span(captured).last(800)), toneLevel * c.factor, 0.01);

    p.PushPlayback(tone(1600, 1000, 16000, 8000));
    for (int i = 0; i < 5; ++i) runPeriod(p, {});
    EXPECT_NEAR(p.GetLevels().out, toneLevel * c.factor, 0.01);
  }
  Processor loud;
  loud.SetMode(kModeNetwork);
  // 20 dB is a factor of ten, so -20000 asks for about -200000, far below the int16 range.
  loud.SetVolumeDb(20);
  loud.PushPlayback(std::vector<std::int16_t>(160, -20000));
  const auto played = runPeriod(loud, {});
  for (std::size_t i = 100; i < 300; ++i) EXPECT_LE(played[i], 0) << i;
}

TEST(MicCleaner, GivesBackWholeFramesWithoutDelayForWholeFrames) {
  auto c = NewMicCleaner();
  ASSERT_NE(c, nullptr);
  std::vector<std::int16_t> out(MicCleaner::kFrame * 4);
  const auto in = tone(MicCleaner::kFrame * 3, 500, 16000, 3000);
  EXPECT_EQ(c->Process(in, out), MicCleaner::kFrame * 3);
  // Pieces that are not whole frames come out once a frame is complete.
  EXPECT_EQ(c->Process(std::span(in).first(100), out), 0u);
  EXPECT_EQ(c->Process(std::span(in).first(100), out), MicCleaner::kFrame);
  EXPECT_EQ(c->Process(std::span(in).first(120), out), MicCleaner::kFrame);  // 40 left over + 120
}

// Steady noise alone is pushed well down once its estimate has settled.
TEST(MicCleaner, SteadyNoiseIsSuppressed) {
  MicCleanerOptions o;
  o.noiseSuppressDb = -25;
  auto c = NewMicCleaner(o);
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0, 1000);
  std::vector<std::int16_t> noise(MicCleaner::kFrame * 300);  // 3 s
  for (auto& s : noise) s = static_cast<std::int16_t>(g(rng));
  std::vector<std::int16_t> out(noise.size());
  ASSERT_EQ(c->Process(noise, out), noise.size());
  const auto lastSecond = [](const std::vector<std::int16_t>& v) { return rms(std::span(v).last(16000)); };
  // Only the last of three seconds is compared, leaving two for the estimate to settle. A third is
  // about 9.5 dB, a loose bound next to the 25 dB asked for.
  EXPECT_LT(lastSecond(out), lastSecond(noise) / 3);  // at least ~10 dB
}

}  // namespace
}  // namespace corvimesh::audio
