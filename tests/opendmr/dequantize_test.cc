#include "opendmr/dequantize.h"

#include <gtest/gtest.h>

#include <cmath>

#include "opendmr/shared_data.h"
#include "opendmr/tables.h"

namespace corvimesh::opendmr {
namespace {

using nlohmann::json;

// Compares our model with one line of a reference model dump.
void ExpectModelEquals(const ModelParams& m, const json& want, const std::string& where) {
  ASSERT_EQ(m.harmonics, want["L"].get<int>()) << where;
  EXPECT_EQ(m.w0, static_cast<float>(want["w0"].get<double>())) << where;
  EXPECT_NEAR(m.gamma, want["gamma"].get<double>(), 1e-3) << where;
  for (int l = 1; l <= m.harmonics; ++l) {
    EXPECT_EQ(m.voiced[l], want["Vl"][l - 1].get<int>()) << where << " l=" << l;
    EXPECT_NEAR(m.log2_magnitude[l], want["log2Ml"][l - 1].get<double>(), 1e-3) << where << " l=" << l;
    // The reference takes 2^x as exp(0.693 x): about 0.015 % per unit of x.
    const double ml = want["Ml"][l - 1].get<double>();
    EXPECT_NEAR(m.magnitude[l], ml, 3e-3 * ml + 1e-6) << where << " l=" << l;
  }
}

ModelParams ModelFromDump(const json& line) {
  ModelParams m;
  m.w0 = static_cast<float>(line["w0"].get<double>());
  m.harmonics = line["L"].get<int>();
  m.gamma = static_cast<float>(line["gamma"].get<double>());
  for (int l = 1; l <= m.harmonics; ++l) {
    m.voiced[l] = static_cast<uint8_t>(line["Vl"][l - 1].get<int>());
    m.log2_magnitude[l] = static_cast<float>(line["log2Ml"][l - 1].get<double>());
    m.magnitude[l] = static_cast<float>(line["Ml"][l - 1].get<double>());
  }
  return m;
}

// Every frame of the clean speech files, decoded in sequence from the
// frame bytes, rebuilds the reference model and its enhanced magnitudes.
TEST(Dequantize, CleanFilesMatchReferenceModel) {
  auto dir = testing::VectorsDir();
  if (!dir) GTEST_SKIP() << "reference vectors absent";
  for (const char* name : {"hts1a", "morig", "forig"}) {
    const auto amb = testing::ReadBytes(*dir / (std::string(name) + ".amb"));
    const auto dump = testing::ReadJsonLines(*dir / (std::string(name) + ".frames.jsonl"));
    ASSERT_EQ(amb.size(), dump.size() * kFrameBytes) << name;
    Dequantizer dq;
    for (size_t f = 0; f < dump.size(); ++f) {
      const std::string where = std::string(name) + " frame " + std::to_string(f);
      uint8_t d[kParamBits];
      const FecCounts counts = decode_ambe_frame(&amb[f * kFrameBytes], d);
      EXPECT_EQ(counts.c0 + counts.c1, 0) << where;
      const Params b = GatherParams(d);
      for (int k = 0; k < kParamCount; ++k) ASSERT_EQ(b[k], dump[f]["b"][k].get<int>()) << where;
      ModelParams m;
      ASSERT_EQ(dq.Decode(b, m), FrameClass::kVoice) << where;
      ExpectModelEquals(m, dump[f], where);
      std::array<float, kHarmonicSlots> enhanced;
      EnhanceMagnitudes(m, 1.0f, enhanced);
      for (int l = 1; l <= m.harmonics; ++l) {
        const double want = dump[f]["Ml_enh"][l - 1].get<double>();
        EXPECT_NEAR(enhanced[l], want, 3e-3 * want + 1e-6) << where << " l=" << l;
      }
      if (HasFailure()) return;
    }
  }
}

// The damaged stream has erasure, tone and silence frames and corrected bit
// errors. Each frame is decoded against the reference's previous model
// (the reference repeats frames on error counts, which we never do, so
// repeated frames are left out).
TEST(Dequantize, FrameClassesMatchReference) {
  auto dir = testing::VectorsDir();
  if (!dir) GTEST_SKIP() << "reference vectors absent";
  const auto dump = testing::ReadJsonLines(*dir / "hts1a_damaged.frames.jsonl");
  ASSERT_EQ(dump.size(), 150u);
  int silence = 0, reset = 0;
  for (size_t f = 0; f < dump.size(); ++f) {
    const std::string err = dump[f]["err_str"].get<std::string>();
    if (err.find_first_of("RM") != std::string::npos) continue;
    const std::string where = "damaged frame " + std::to_string(f);
    const auto frame = testing::HexBytes(dump[f]["hex"].get<std::string>());
    uint8_t d[kParamBits];
    const FecCounts counts = decode_ambe_frame(frame.data(), d);
    EXPECT_EQ(counts.c0, dump[f]["errs_c0"].get<int>()) << where;
    EXPECT_EQ(counts.c1, dump[f]["errs_c1"].get<int>()) << where;
    const ModelParams prev = f == 0 ? InitialModelParams() : ModelFromDump(dump[f - 1]);
    ModelParams m;
    const FrameClass cls = Dequantize(GatherParams(d), prev, m);
    const std::string want_class = dump[f]["class"].get<std::string>();
    const char* names[] = {"voice", "erasure", "silence", "tone"};
    EXPECT_EQ(names[static_cast<int>(cls)], want_class) << where;
    if (cls == FrameClass::kSilence) ++silence;
    if (cls == FrameClass::kErasure || cls == FrameClass::kTone) ++reset;
    ExpectModelEquals(m, dump[f], where);
  }
  EXPECT_EQ(silence, 2);
  EXPECT_EQ(reset, 4);
}

// The worked example: all-zero indices from a fresh state.
TEST(Dequantize, AllZeroIndicesFromFreshState) {
  Dequantizer dq;
  ModelParams m;
  ASSERT_EQ(dq.Decode(Params{}, m), FrameClass::kVoice);
  EXPECT_EQ(m.harmonics, 9);
  EXPECT_NEAR(m.w0, 0.313977, 1e-6);
  EXPECT_FLOAT_EQ(m.gamma, -2.0f);
  const float want[] = {-3.563119f, -2.824410f, -1.732926f, -2.449538f, -3.532118f,
                        -4.442337f, -3.865065f, -5.221341f, -4.633809f};
  for (int l = 1; l <= 9; ++l) {
    EXPECT_EQ(m.voiced[l], 1);
    EXPECT_NEAR(m.log2_magnitude[l], want[l - 1], 2e-6) << l;
  }
  std::array<float, kHarmonicSlots> enhanced;
  EnhanceMagnitudes(m, 1.0f, enhanced);
  const float want_enh[] = {0.074882f, 0.113142f, 0.319522f, 0.194437f, 0.069674f,
                            0.028550f, 0.054183f, 0.013603f, 0.025475f};
  for (int l = 1; l <= 9; ++l) EXPECT_NEAR(enhanced[l], want_enh[l - 1], 2e-6) << l;

  // The next frame predicts from this one: gain halves into the new one.
  ASSERT_EQ(dq.Decode(Params{}, m), FrameClass::kVoice);
  EXPECT_FLOAT_EQ(m.gamma, -3.0f);
}

TEST(Dequantize, ClassesByPitchIndex) {
  struct Case {
    int b0;
    FrameClass cls;
  } cases[] = {{0, FrameClass::kVoice},    {119, FrameClass::kVoice},   {120, FrameClass::kErasure},
               {123, FrameClass::kErasure}, {124, FrameClass::kSilence}, {125, FrameClass::kSilence},
               {126, FrameClass::kTone},    {127, FrameClass::kTone}};
  for (const auto& c : cases) {
    ModelParams prev = InitialModelParams();
    prev.gamma = 3.0f;
    ModelParams m;
    EXPECT_EQ(Dequantize(Params{c.b0, 5, 7}, prev, m), c.cls) << c.b0;
    if (c.cls == FrameClass::kSilence) {
      EXPECT_EQ(m.harmonics, 14);
      EXPECT_FLOAT_EQ(m.gamma, kAmbeDg[7] + 1.5f);
      for (int l = 1; l <= 14; ++l) EXPECT_EQ(m.voiced[l], 0);
    }
    if (c.cls == FrameClass::kErasure || c.cls == FrameClass::kTone) {
      EXPECT_EQ(m.harmonics, 30);
      EXPECT_EQ(m.gamma, 0.0f);
    }
  }
}

}  // namespace
}  // namespace corvimesh::opendmr
