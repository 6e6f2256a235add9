// The speech encoder: gain handling, refused arguments, warm-up and reset,
// the closed loop with the decoder, and the level the whole chain plays.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "opendmr/analysis.h"
#include "opendmr/dequantize.h"
#include "opendmr/encoder.h"
#include "opendmr/frame.h"
#include "opendmr/opendmr.h"
#include "opendmr/shared_data.h"

namespace corvimesh::opendmr {
namespace {

using Block = std::array<int16_t, 160>;

// A vowel-like test signal: harmonics of a gliding fundamental under a
// falling envelope, with a louder and a quieter stretch.
std::vector<Block> SyntheticSpeech(int frames) {
  std::vector<Block> out(frames);
  double phase = 0;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < 160; ++i) {
      const double t = (f * 160 + i) / 8000.0;
      const double f0 = 110 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
      phase += 2 * std::numbers::pi * f0 / 8000.0;
      double s = 0;
      for (int l = 1; l * f0 < 3600; ++l) s += std::cos(l * phase) / l;
      const double level = (f / 10) % 2 == 0 ? 3000 : 800;
      out[f][i] = static_cast<int16_t>(level * s);
    }
  }
  return out;
}

std::vector<Block> ReadBlocks(const std::filesystem::path& path) {
  const auto bytes = testing::ReadBytes(path);
  const size_t samples = bytes.size() / 2;
  std::vector<Block> out((samples + 159) / 160, Block{});
  for (size_t i = 0; i < samples; ++i) {
    out[i / 160][i % 160] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return out;
}

double Rms(const std::vector<Block>& blocks) {
  double sum = 0;
  for (const auto& b : blocks) {
    for (int16_t s : b) sum += static_cast<double>(s) * s;
  }
  return std::sqrt(sum / (160.0 * static_cast<double>(blocks.size())));
}

struct EncoderDeleter {
  void operator()(opendmr_encoder* e) const { opendmr_encoder_destroy(e); }
};
struct DecoderDeleter {
  void operator()(opendmr_decoder* d) const { opendmr_decoder_destroy(d); }
};
using EncoderPtr = std::unique_ptr<opendmr_encoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<opendmr_decoder, DecoderDeleter>;

Params ParamsOfFrame(const uint8_t frame[9]) {
  uint8_t d[kParamBits];
  opendmr_extract_voice_bits(frame, d);
  return GatherParams(d);
}

TEST(EncoderGain, LimitedAndTurnedIntoAFactor) {
  struct Case {
    int requested;
    int stored;
    float factor;
  };
  const Case cases[] = {
      {25, 20, 10.0f}, {-30, -20, 0.1f}, {20, 20, 10.0f}, {-20, -20, 0.1f}, {0, 0, 1.0f}, {6, 6, 1.9952624f},
  };
  EncoderPtr enc(opendmr_encoder_create());
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(EncoderGainDb(enc.get()), 6);
  EXPECT_FLOAT_EQ(EncoderGainFactor(enc.get()), 1.9952624f);
  for (const Case& c : cases) {
    opendmr_encoder_set_gain(enc.get(), c.requested);
    EXPECT_EQ(EncoderGainDb(enc.get()), c.stored) << c.requested;
    EXPECT_FLOAT_EQ(EncoderGainFactor(enc.get()), c.factor) << c.requested;
  }
  opendmr_encoder_set_gain(enc.get(), 0);
  EXPECT_EQ(EncoderGainFactor(enc.get()), 1.0f);  // exactly: 0 dB leaves samples as they are

  // A reset keeps the stored gain.
  opendmr_encoder_set_gain(enc.get(), -7);
  opendmr_encoder_reset(enc.get());
  EXPECT_EQ(EncoderGainDb(enc.get()), -7);
  EXPECT_EQ(EncoderGainFactor(enc.get()), GainFactor(-7));
}

TEST(EncoderApi, RefusesNullArguments) {
  EncoderPtr enc(opendmr_encoder_create());
  ASSERT_NE(enc, nullptr);
  const Block samples{};
  std::array<uint8_t, 9> frame;
  frame.fill(0xA5);
  EXPECT_EQ(opendmr_encode(nullptr, samples.data(), frame.data()), 0);
  EXPECT_EQ(opendmr_encode(enc.get(), nullptr, frame.data()), 0);
  EXPECT_EQ(opendmr_encode(enc.get(), samples.data(), nullptr), 0);
  for (uint8_t byte : frame) EXPECT_EQ(byte, 0xA5);
  // Null handles are fine for the lifecycle functions.
  opendmr_encoder_destroy(nullptr);
  opendmr_encoder_reset(nullptr);
  opendmr_encoder_set_gain(nullptr, 3);
  EXPECT_EQ(opendmr_encode(enc.get(), samples.data(), frame.data()), 1);
}

// A new encoder behaves as one primed by ten silent frames, its frames
// carry exactly the parameters its engine chose, and a reset starts over.
TEST(EncoderApi, WarmUpAndResetGiveTheSameFramesAsAFreshEncoder) {
  const auto speech = SyntheticSpeech(40);
  SpeechEncoder primed(GainFactor(kDefaultGainDb));
  const Block silence{};
  for (int i = 0; i < kWarmupFrames; ++i) (void)primed.EncodeParams(silence.data());

  EncoderPtr enc(opendmr_encoder_create());
  ASSERT_NE(enc, nullptr);
  std::vector<std::array<uint8_t, 9>> first;
  for (const auto& block : speech) {
    std::array<uint8_t, 9> frame{};
    ASSERT_EQ(opendmr_encode(enc.get(), block.data(), frame.data()), 1);
    EXPECT_EQ(ParamsOfFrame(frame.data()), primed.EncodeParams(block.data())) << first.size();
    first.push_back(frame);
  }

  opendmr_encoder_reset(enc.get());
  for (size_t i = 0; i < speech.size(); ++i) {
    std::array<uint8_t, 9> frame{};
    ASSERT_EQ(opendmr_encode(enc.get(), speech[i].data(), frame.data()), 1);
    EXPECT_EQ(frame, first[i]) << i;
  }
}

// Whatever the input, the encoder sends voice codes only: pitch 0..119 and
// the voicing rows a receiver searches (0..16).
TEST(EncoderApi, SendsOnlyVoiceCodes) {
  std::vector<Block> inputs = SyntheticSpeech(20);
  Block loud;
  for (int i = 0; i < 160; ++i) loud[i] = (i % 2) ? 32767 : -32768;
  Block noise;
  uint32_t x = 1;
  for (auto& s : noise) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<int16_t>(x >> 16);
  }
  inputs.push_back(loud);
  inputs.push_back(noise);
  inputs.push_back(Block{});
  EncoderPtr enc(opendmr_encoder_create());
  opendmr_encoder_set_gain(enc.get(), 20);
  for (const auto& block : inputs) {
    std::array<uint8_t, 9> frame{};
    ASSERT_EQ(opendmr_encode(enc.get(), block.data(), frame.data()), 1);
    const Params b = ParamsOfFrame(frame.data());
    EXPECT_LE(b[0], 119);
    EXPECT_LE(b[1], 16);
  }
}

// Closed loop: for every frame of the reference speech, the model the
// quantiser aimed at is what a receiver rebuilds from the frame it sent.
TEST(EncoderClosedLoop, AimedModelIsWhatTheReceiverRebuilds) {
  auto dir = testing::VectorsDir();
  if (!dir) GTEST_SKIP() << "reference vectors absent";
  for (const char* name : {"hts1a", "morig", "forig"}) {
    SCOPED_TRACE(name);
    const auto speech = ReadBlocks(*dir / (std::string(name) + ".raw"));
    ASSERT_FALSE(speech.empty());
    EncoderPtr enc(opendmr_encoder_create());
    ASSERT_NE(enc, nullptr);
    SpeechEncoder* engine = EncoderEngine(enc.get());
    // The receiver has seen the warm-up frames too.
    Dequantizer receiver;
    receiver.set_previous(engine->quantizer().decoded());
    for (size_t f = 0; f < speech.size(); ++f) {
      QuantizedTarget aimed;
      const Params b = engine->EncodeParams(speech[f].data(), &aimed);
      uint8_t d[kParamBits];
      uint8_t frame[9];
      SpreadParams(b, d);
      pack_ambe_frame(d, frame);
      ModelParams rebuilt;
      ASSERT_EQ(receiver.Decode(ParamsOfFrame(frame), rebuilt), FrameClass::kVoice) << f;
      ASSERT_EQ(rebuilt.harmonics, aimed.harmonics) << f;
      EXPECT_NEAR(rebuilt.gamma, aimed.gamma, 1e-5) << f;
      for (int l = 1; l <= aimed.harmonics; ++l) {
        EXPECT_EQ(rebuilt.voiced[l], aimed.voiced[l]) << f << " l=" << l;
        EXPECT_NEAR(rebuilt.log2_magnitude[l], aimed.log2_magnitude[l], 1e-4) << f << " l=" << l;
      }
    }
  }
}

// At the default +6 dB our encoder and decoder together play speech about
// 6 dB louder than it came in; silence stays near silent.
TEST(EncoderLevel, DefaultGainPlaysSixDecibelsLouder) {
  auto dir = testing::VectorsDir();
  std::vector<Block> speech = dir ? ReadBlocks(*dir / "morig.raw") : SyntheticSpeech(100);
  const double in_rms = Rms(speech);
  speech.resize(speech.size() + 30, Block{});
  EncoderPtr enc(opendmr_encoder_create());
  DecoderPtr dec(opendmr_decoder_create());
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  std::vector<Block> out;
  for (const auto& block : speech) {
    std::array<uint8_t, 9> frame{};
    Block pcm{};
    ASSERT_EQ(opendmr_encode(enc.get(), block.data(), frame.data()), 1);
    ASSERT_EQ(opendmr_decode(dec.get(), frame.data(), pcm.data(), nullptr), 1);
    out.push_back(pcm);
  }
  const std::vector<Block> tail(out.end() - 20, out.end());
  out.resize(out.size() - 30);
  const double gain_db = 20 * std::log10(Rms(out) / in_rms);
  EXPECT_NEAR(gain_db, 6.0, 2.0);
  EXPECT_LT(Rms(tail), 30.0);
}

// A loud rumble around 100 Hz (noise through a resonator) leaves the pitch
// tracker on no period in particular; a high pitch there put the whole band
// below its first harmonic, where the model plays nothing.
TEST(EncoderAnalysis, LowRumbleKeepsItsEnergyInTheModel) {
  SpeechAnalyzer analyzer;
  SpeechModel model;
  uint32_t seed = 12345;
  auto noise = [&seed] {
    float sum = 0;
    for (int i = 0; i < 4; ++i) {
      seed = seed * 1664525u + 1013904223u;
      sum += static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    return sum;
  };
  const float w = 2.0f * std::numbers::pi_v<float> * 100.0f / 8000.0f;
  const float r = 0.97f;
  float y1 = 0, y2 = 0;
  std::array<float, 160> prev{};
  int lost = 0;
  for (int f = 0; f < 60; ++f) {
    std::array<float, 160> x;
    for (float& v : x) {
      v = 600.0f * noise() + 2.0f * r * std::cos(w) * y1 - r * r * y2;
      y2 = y1;
      y1 = v;
    }
    analyzer.Analyze(x.data(), model);
    // The analysed frame straddles the previous block and this one.
    double input = 0;
    for (int i = 0; i < 80; ++i) input += prev[80 + i] * prev[80 + i] + x[i] * x[i];
    input /= 160;
    double modelled = 0;
    for (int l = 1; l <= model.harmonics; ++l) modelled += 0.5 * model.amplitude[l] * model.amplitude[l];
    if (f >= 10 && modelled < 0.25 * input) ++lost;  // 6 dB short
    prev = x;
  }
  EXPECT_LE(lost, 5) << "of 50 frames";
}

}  // namespace
}  // namespace corvimesh::opendmr
