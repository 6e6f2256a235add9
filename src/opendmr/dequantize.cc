#include "opendmr/dequantize.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opendmr/tables.h"

namespace corvimesh::opendmr {
namespace {

constexpr float kInitialW0 = 0.09378f;
constexpr int kInitialHarmonics = 30;
constexpr int kSilenceHarmonics = 14;
constexpr int kMaxBlockLength = 17;  // largest entry of kAmbeLmprbl
constexpr int kBlockCoefficients = 6;  // C_{i,1..6}; higher ones are zero

struct CosineTables {
  // cos(pi (m-1) (i-1/2) / 8) for the 8-point PRBA inverse DCT.
  float prba[8][8];
  // cos(pi (k-1) (j-1/2) / J) for the block inverse DCTs, k < 6.
  float block[kMaxBlockLength + 1][kBlockCoefficients][kMaxBlockLength];
};

const CosineTables& cosines() {
  static const CosineTables tables = [] {
    CosineTables t{};
    for (int i = 0; i < 8; ++i) {
      for (int m = 0; m < 8; ++m) {
        t.prba[i][m] = static_cast<float>(std::cos(std::numbers::pi * m * (i + 0.5) / 8.0));
      }
    }
    for (int len = 1; len <= kMaxBlockLength; ++len) {
      for (int k = 0; k < kBlockCoefficients; ++k) {
        for (int j = 0; j < len; ++j) {
          t.block[len][k][j] = static_cast<float>(std::cos(std::numbers::pi * k * (j + 0.5) / len));
        }
      }
    }
    return t;
  }();
  return tables;
}

const float* hocRow(int block, const Params& b) {
  switch (block) {
    case 0: return kAmbeHOCb5[b[5] & 31];
    case 1: return kAmbeHOCb6[b[6] & 15];
    case 2: return kAmbeHOCb7[b[7] & 15];
    default: return kAmbeHOCb8[b[8] & 7];
  }
}

}  // namespace

FrameClass ClassOfPitchIndex(int b0) {
  if (b0 < 120) return FrameClass::kVoice;
  if (b0 < 124) return FrameClass::kErasure;
  if (b0 < 126) return FrameClass::kSilence;
  return FrameClass::kTone;
}

ModelParams InitialModelParams() {
  ModelParams m;
  m.w0 = kInitialW0;
  m.harmonics = kInitialHarmonics;
  return m;
}

void PredictLog2Magnitudes(const ModelParams& prev, int harmonics, std::array<float, kHarmonicSlots>& pred) {
  const int prev_l = std::clamp(prev.harmonics, 1, kHarmonicSlots - 1);
  // lambda(-1) for l = 0..57, so that index floor(k_l) + 1 always exists.
  std::array<float, kHarmonicSlots + 1> last{};
  for (int l = 1; l <= prev_l; ++l) last[l] = prev.log2_magnitude[l];
  last[0] = last[1];
  for (int l = prev_l + 1; l <= kHarmonicSlots; ++l) last[l] = last[prev_l];

  const float ratio = static_cast<float>(prev_l) / static_cast<float>(harmonics);
  for (int l = 1; l <= harmonics; ++l) {
    const float k = ratio * static_cast<float>(l);
    const int i = static_cast<int>(k);
    const float delta = k - static_cast<float>(i);
    pred[l] = (1.0f - delta) * last[i] + delta * last[i + 1];
  }
}

FrameClass Dequantize(const Params& b, const ModelParams& prev, ModelParams& out) {
  const int b0 = b[0] & 127;
  const FrameClass cls = ClassOfPitchIndex(b0);
  if (cls == FrameClass::kErasure || cls == FrameClass::kTone) {
    out = InitialModelParams();
    return cls;
  }
  const bool silence = cls == FrameClass::kSilence;

  // b0: pitch and harmonic count.
  const float f0 = silence ? 1.0f / 32.0f : kAmbeW0table[b0];
  const int L = silence ? kSilenceHarmonics : kAmbeLtable[b0];
  // Rounded to float once, from the double product, as receivers do.
  out.w0 = silence ? static_cast<float>(2.0 * std::numbers::pi / 32.0)
                   : static_cast<float>(static_cast<double>(f0 * 2.0f) * std::numbers::pi);
  out.harmonics = L;

  // b1: voicing per harmonic from its 500 Hz column.
  const uint8_t* vuv = kAmbeVuv[b[1] & 31];
  out.voiced.fill(0);
  for (int l = 1; l <= L; ++l) {
    out.voiced[l] = silence ? 0 : vuv[VoicingColumn(l, f0)];
  }

  // b2: gain, differential against the previous frame.
  out.gamma = kAmbeDg[b[2] & 31] + 0.5f * prev.gamma;

  // b3, b4: PRBA vector G (G1 = 0), its 8-point inverse DCT R.
  const auto& cs = cosines();
  float G[8];
  G[0] = 0.0f;
  const float* g24 = kAmbePRBA24[b[3] & 511];
  const float* g58 = kAmbePRBA58[b[4] & 127];
  for (int m = 0; m < 3; ++m) G[1 + m] = g24[m];
  for (int m = 0; m < 4; ++m) G[4 + m] = g58[m];
  float R[8];
  for (int i = 0; i < 8; ++i) {
    float sum = 0.0f;
    for (int m = 0; m < 8; ++m) sum += (m == 0 ? 1.0f : 2.0f) * G[m] * cs.prba[i][m];
    R[i] = sum;
  }

  // Four blocks: C_{i,1..2} from R, C_{i,3..6} from b5..b8, inverse DCT of
  // each gives the residual T_l.
  const uint8_t* lengths = kAmbeLmprbl[L];
  std::array<float, kHarmonicSlots> T{};
  int l = 1;
  for (int block = 0; block < 4; ++block) {
    const int len = lengths[block];
    float C[kBlockCoefficients] = {};
    C[0] = (R[2 * block] + R[2 * block + 1]) / 2.0f;
    C[1] = (R[2 * block] - R[2 * block + 1]) / (2.0f * std::numbers::sqrt2_v<float>);
    const float* hoc = hocRow(block, b);
    const int higher = std::min(len, kBlockCoefficients);
    for (int k = 2; k < higher; ++k) C[k] = hoc[k - 2];
    for (int j = 0; j < len; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < higher; ++k) sum += (k == 0 ? 1.0f : 2.0f) * C[k] * cs.block[len][k][j];
      T[l++] = sum;
    }
  }

  // Prediction from the previous frame; the two means make the mean of the
  // log2 magnitudes exactly gamma - log2(L)/2.
  std::array<float, kHarmonicSlots> P;
  PredictLog2Magnitudes(prev, L, P);
  float sum_p = 0.0f;
  float sum_t = 0.0f;
  for (int n = 1; n <= L; ++n) {
    sum_p += P[n];
    sum_t += T[n];
  }
  const float mean_p = kRho / static_cast<float>(L) * sum_p;
  const float mean_t = sum_t / static_cast<float>(L);
  const float big_gamma = out.gamma - 0.5f * std::log2(static_cast<float>(L));

  const float unvoiced = kUnvoicedMagnitudeScale / std::sqrt(out.w0);
  out.log2_magnitude.fill(0.0f);
  out.magnitude.fill(0.0f);
  for (int n = 1; n <= L; ++n) {
    const float lambda = T[n] + kRho * P[n] - mean_p + big_gamma - mean_t;
    out.log2_magnitude[n] = lambda;
    out.magnitude[n] = std::exp2(lambda) * (out.voiced[n] ? 1.0f : unvoiced);
  }
  return cls;
}

void EnhanceMagnitudes(const ModelParams& model, float strength, std::array<float, kHarmonicSlots>& enhanced) {
  const int L = model.harmonics;
  const float w0 = model.w0;
  float r0 = 0.0f;
  float r1 = 0.0f;
  for (int l = 1; l <= L; ++l) {
    const float m2 = model.magnitude[l] * model.magnitude[l];
    r0 += m2;
    r1 += m2 * std::cos(w0 * static_cast<float>(l));
  }
  enhanced.fill(0.0f);
  const float denom = w0 * r0 * (r0 * r0 - r1 * r1);
  if (!(r0 > 0.0f) || !(denom > 0.0f)) {
    for (int l = 1; l <= L; ++l) enhanced[l] = model.magnitude[l];
    return;
  }
  const float top = 0.96f * std::numbers::pi_v<float> / denom;
  float sum = 0.0f;
  for (int l = 1; l <= L; ++l) {
    float m = model.magnitude[l];
    if (m != 0.0f && 8 * l > L) {
      const float c = std::cos(w0 * static_cast<float>(l));
      const float weight = std::sqrt(m) * std::sqrt(std::sqrt(top * (r0 * r0 + r1 * r1 - 2.0f * r0 * r1 * c)));
      m *= std::pow(std::clamp(weight, 0.5f, 1.2f), strength);
    }
    enhanced[l] = m;
    sum += m * m;
  }
  const float scale = sum > 0.0f ? std::sqrt(r0 / sum) : 1.0f;
  for (int l = 1; l <= L; ++l) enhanced[l] *= scale;
}

}  // namespace corvimesh::opendmr
