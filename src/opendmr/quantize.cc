#include "opendmr/quantize.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opendmr/decoder.h"
#include "opendmr/tables.h"

namespace corvimesh::opendmr {

namespace {

constexpr int kVoicingRows = 17;  // rows 17..31 only repeat row 16
// Decoder output per unit of a voiced harmonic's magnitude (its 16-bit path
// scales the synthesis by 7), and the extra factor its noise synthesis gives
// an unvoiced band over a sine of the same magnitude.
constexpr float kVoicedScale = kOutputGain;
constexpr float kUnvoicedScale = kOutputGain * 2.05f;
// Spectral valleys deeper than this below the frame's strongest harmonic
// are not worth bits. Recordings cut off below 4 kHz sit 45-55 dB below the
// peak at the top: a floor above that would fill the top band with sound
// the talker never made.
constexpr float kFloorBelowPeak = 0.001f;  // -60 dB
constexpr float kFloorAbsolute = 0.5f;
// PRBA24 rows kept for the joint search with PRBA58.
constexpr int kPrbaCandidates = 8;
// Harmonic weights of the search: the share of the energy within a third of
// an octave and the level against the frame's strongest harmonic (floored
// at -40 dB), each raised to its exponent. Chosen on held-out speech as
// well as the measured recordings.
constexpr float kThirdOctaveBelow = 0.891f;
constexpr float kThirdOctaveAbove = 1.122f;
constexpr float kBandShareExponent = 0.3f;
constexpr float kLevelExponent = 0.25f;
constexpr float kWeightFloor = 1e-4f;

// Fixed transforms of the PRBA search, built once.
struct Cosines {
  // cos(pi m (i + 1/2) / 8)
  std::array<std::array<float, 8>, 8> dct8{};
  // R of each PRBA58 row: G5..G8 through the decoder's inverse DCT.
  std::array<std::array<float, 8>, 128> r58{};
  Cosines() {
    for (int m = 0; m < 8; ++m) {
      for (int i = 0; i < 8; ++i) {
        dct8[m][i] = static_cast<float>(std::cos(std::numbers::pi * m * (i + 0.5) / 8.0));
      }
    }
    for (int row = 0; row < 128; ++row) {
      for (int i = 0; i < 8; ++i) {
        float acc = 0;
        for (int m = 0; m < 4; ++m) acc += 2.0f * kAmbePRBA58[row][m] * dct8[m + 4][i];
        r58[row][i] = acc;
      }
    }
  }
};

const Cosines& Cos() {
  static const Cosines c;
  return c;
}

// Weight of each harmonic's log2 error in the search (index l - 1). A
// level error weighs more on a harmonic that carries much of the energy
// around it (a third of an octave, as hearing resolves) and of the frame:
// errors in valleys and among many neighbours are heard least.
void HarmonicWeights(const SpeechModel& model, int L, std::array<float, kMaxHarmonics>& weight) {
  float peak = 0;
  for (int l = 1; l <= L; ++l) peak = std::max(peak, model.amplitude[l] * model.amplitude[l]);
  for (int l = 1; l <= L; ++l) {
    const float e = model.amplitude[l] * model.amplitude[l];
    const float lo = static_cast<float>(l) * kThirdOctaveBelow;
    const float hi = static_cast<float>(l) * kThirdOctaveAbove;
    float band = 0;
    for (int k = std::max(1, static_cast<int>(std::ceil(lo))); k <= std::min(L, static_cast<int>(hi)); ++k) {
      band += model.amplitude[k] * model.amplitude[k];
    }
    float w = 1.0f;
    if (band > 0) w *= std::pow(e / band, kBandShareExponent);
    if (peak > 0) w *= std::pow(std::max(e / peak, kWeightFloor), kLevelExponent);
    weight[l - 1] = std::max(w, 1e-6f);
  }
}

// The chosen residual shape: rows b3, b4 and the four higher-order rows,
// and the residual x_l (index l - 1) a decoder rebuilds from them.
struct Shape {
  int b3 = 0;
  int b4 = 0;
  std::array<int, 4> hoc{};
  std::array<float, kMaxHarmonics> x{};
  float x_mean = 0;
};

constexpr int kPrbaTerms = 7;  // G2..G8

// Rows of the higher-order codebook of block i.
const float (*HocBook(int i))[4] {
  static const float (*const books[4])[4] = {kAmbeHOCb5, kAmbeHOCb6, kAmbeHOCb7, kAmbeHOCb8};
  return books[i];
}
constexpr int kHocRows[4] = {32, 16, 16, 8};

// Solves the 4x4 system a x = b (a symmetric positive definite, damped).
std::array<float, 4> Solve4(std::array<std::array<float, 4>, 4> a, std::array<float, 4> b) {
  float trace = a[0][0] + a[1][1] + a[2][2] + a[3][3];
  for (int i = 0; i < 4; ++i) a[i][i] += 1e-4f * trace + 1e-9f;
  for (int i = 0; i < 4; ++i) {
    for (int r = i + 1; r < 4; ++r) {
      const float f = a[r][i] / a[i][i];
      for (int c = i; c < 4; ++c) a[r][c] -= f * a[i][c];
      b[r] -= f * b[i];
    }
  }
  std::array<float, 4> x{};
  for (int i = 3; i >= 0; --i) {
    float acc = b[i];
    for (int c = i + 1; c < 4; ++c) acc -= a[i][c] * x[c];
    x[i] = acc / a[i][i];
  }
  return x;
}

// Picks b3..b8 so that the residual a decoder rebuilds is nearest `target`
// in weighted squared log2 error, after the best common offset (the gain
// takes that).
Shape SearchShape(const std::array<float, kMaxHarmonics>& target, const std::array<float, kMaxHarmonics>& weight,
                  int L, const uint8_t* J) {
  const Cosines& cs = Cos();
  constexpr float kPi = std::numbers::pi_v<float>;
  constexpr float kHalfSqrt2 = 0.70710678f;
  Shape shape;
  float weight_sum = 0;
  for (int n = 0; n < L; ++n) weight_sum += weight[n];
  auto centre = [&](float* v) {
    float m = 0;
    for (int n = 0; n < L; ++n) m += weight[n] * v[n];
    m /= weight_sum;
    for (int n = 0; n < L; ++n) v[n] -= m;
  };

  // Each G_m's part in the residual of every harmonic, and each block's
  // higher-order cosines.
  float basis[kPrbaTerms][kMaxHarmonics];
  std::array<int, 4> start{};
  for (int i = 0, s = 0; i < 4; s += J[i], ++i) {
    start[i] = s;
    for (int j = 0; j < J[i]; ++j) {
      const int n = s + j;
      const float c = std::cos(kPi * (j + 0.5f) / J[i]) * kHalfSqrt2;
      for (int m = 0; m < kPrbaTerms; ++m) {
        basis[m][n] = 2.0f * (cs.dct8[m + 1][2 * i] * (0.5f + c) + cs.dct8[m + 1][2 * i + 1] * (0.5f - c));
      }
    }
  }
  // 2 cos(pi k (j + 1/2) / J) of coefficients k = 2..5 in each block.
  float hoc_cos[4][4][kMaxHarmonics];
  for (int i = 0; i < 4; ++i) {
    for (int k = 2; k < std::min<int>(J[i], 6); ++k) {
      for (int j = 0; j < J[i]; ++j) hoc_cos[i][k - 2][j] = 2.0f * std::cos(kPi * k * (j + 0.5f) / J[i]);
    }
  }
  auto hocPart = [&](int i, int row, float* out) {
    const int n = J[i];
    const int used = std::min(n, 6) - 2;
    const float* c = HocBook(i)[row];
    for (int j = 0; j < n; ++j) {
      float acc = 0;
      for (int k = 0; k < used; ++k) acc += c[k] * hoc_cos[i][k][j];
      out[j] = acc;
    }
  };

  // Higher-order rows first, unweighted: the nearest coefficients 3..6.
  std::array<float, kMaxHarmonics> h{};
  for (int i = 0; i < 4; ++i) {
    const int n = J[i];
    const int used = std::min(n - 2, 4);
    if (used <= 0) continue;
    float coef[4];
    for (int k = 0; k < used; ++k) {
      float acc = 0;
      for (int j = 0; j < n; ++j) acc += target[start[i] + j] * hoc_cos[i][k][j];
      coef[k] = 0.5f * acc / n;
    }
    float best = 1e30f;
    for (int row = 0; row < kHocRows[i]; ++row) {
      float d = 0;
      for (int k = 0; k < used; ++k) {
        const float e = coef[k] - HocBook(i)[row][k];
        d += e * e;
      }
      if (d < best) {
        best = d;
        shape.hoc[i] = row;
      }
    }
    hocPart(i, shape.hoc[i], &h[start[i]]);
  }

  // PRBA rows: with every term weighted-centred, the error is the quadratic
  // form G'QG + 2G'p + const in G = (G2..G4, G5..G8).
  float centred[kPrbaTerms][kMaxHarmonics];
  for (int m = 0; m < kPrbaTerms; ++m) {
    std::copy(basis[m], basis[m] + L, centred[m]);
    centre(centred[m]);
  }
  std::array<float, kMaxHarmonics> rest{};
  for (int n = 0; n < L; ++n) rest[n] = h[n] - target[n];
  centre(rest.data());
  float q[kPrbaTerms][kPrbaTerms];
  float p[kPrbaTerms];
  for (int a = 0; a < kPrbaTerms; ++a) {
    float acc = 0;
    for (int n = 0; n < L; ++n) acc += weight[n] * centred[a][n] * rest[n];
    p[a] = acc;
    for (int b = a; b < kPrbaTerms; ++b) {
      float s = 0;
      for (int n = 0; n < L; ++n) s += weight[n] * centred[a][n] * centred[b][n];
      q[a][b] = q[b][a] = s;
    }
  }
  std::array<std::array<float, 4>, 4> qbb{};
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) qbb[a][b] = q[3 + a][3 + b];
  }
  std::array<std::array<float, 4>, 4> qbb_inv{};
  for (int b = 0; b < 4; ++b) {
    std::array<float, 4> unit{};
    unit[b] = 1.0f;
    const std::array<float, 4> col = Solve4(qbb, unit);
    for (int a = 0; a < 4; ++a) qbb_inv[a][b] = col[a];
  }
  // Each PRBA58 row's own part.
  std::array<float, 128> own58{};
  for (int row = 0; row < 128; ++row) {
    const float* g = kAmbePRBA58[row];
    float acc = 0;
    for (int a = 0; a < 4; ++a) {
      acc += 2.0f * g[a] * p[3 + a];
      for (int b = 0; b < 4; ++b) acc += g[a] * q[3 + a][3 + b] * g[b];
    }
    own58[row] = acc;
  }
  // PRBA24 rows ranked by the error they leave with the best unquantised
  // G5..G8; the best few are tried with every PRBA58 row.
  std::array<int, kPrbaCandidates> cand{};
  std::array<float, kPrbaCandidates> cand_err{};
  std::array<std::array<float, 4>, kPrbaCandidates> cand_cross{};
  std::array<float, kPrbaCandidates> cand_own{};
  cand_err.fill(1e30f);
  for (int row = 0; row < 512; ++row) {
    const float* g = kAmbePRBA24[row];
    float own = 0;
    for (int a = 0; a < 3; ++a) {
      own += 2.0f * g[a] * p[a];
      for (int b = 0; b < 3; ++b) own += g[a] * q[a][b] * g[b];
    }
    std::array<float, 4> cross{};  // Q_ab' g
    std::array<float, 4> lin{};
    for (int b = 0; b < 4; ++b) {
      float acc = 0;
      for (int a = 0; a < 3; ++a) acc += q[a][3 + b] * g[a];
      cross[b] = acc;
      lin[b] = acc + p[3 + b];
    }
    float bound = own;
    for (int a = 0; a < 4; ++a) {
      float acc = 0;
      for (int b = 0; b < 4; ++b) acc += qbb_inv[a][b] * lin[b];
      bound -= lin[a] * acc;
    }
    if (bound >= cand_err[kPrbaCandidates - 1]) continue;
    int pos = kPrbaCandidates - 1;
    while (pos > 0 && cand_err[pos - 1] > bound) {
      cand_err[pos] = cand_err[pos - 1];
      cand[pos] = cand[pos - 1];
      cand_cross[pos] = cand_cross[pos - 1];
      cand_own[pos] = cand_own[pos - 1];
      --pos;
    }
    cand_err[pos] = bound;
    cand[pos] = row;
    cand_cross[pos] = cross;
    cand_own[pos] = own;
  }
  float best_err = 1e30f;
  for (int c = 0; c < kPrbaCandidates; ++c) {
    for (int row = 0; row < 128; ++row) {
      const float* g = kAmbePRBA58[row];
      float err = cand_own[c] + own58[row];
      for (int b = 0; b < 4; ++b) err += 2.0f * cand_cross[c][b] * g[b];
      if (err < best_err) {
        best_err = err;
        shape.b3 = cand[c];
        shape.b4 = row;
      }
    }
  }

  // The PRBA part of the residual, then the higher-order rows again, now
  // weighted, each block against what the rest leaves.
  std::array<float, 8> g{};
  for (int m = 0; m < 3; ++m) g[m] = kAmbePRBA24[shape.b3][m];
  for (int m = 0; m < 4; ++m) g[3 + m] = kAmbePRBA58[shape.b4][m];
  std::array<float, kMaxHarmonics> prba{};
  for (int n = 0; n < L; ++n) {
    float acc = 0;
    for (int m = 0; m < kPrbaTerms; ++m) acc += g[m] * basis[m][n];
    prba[n] = acc;
  }
  std::array<float, kMaxHarmonics> left{};
  for (int n = 0; n < L; ++n) left[n] = prba[n] - target[n];
  centre(left.data());
  for (int i = 0; i < 4; ++i) {
    const int n = J[i];
    if (n <= 2) continue;
    float best = 1e30f;
    float part[kMaxHarmonics];
    for (int row = 0; row < kHocRows[i]; ++row) {
      hocPart(i, row, part);
      float d = 0;
      for (int j = 0; j < n; ++j) {
        const float e = left[start[i] + j] + part[j];
        d += weight[start[i] + j] * e * e;
      }
      if (d < best) {
        best = d;
        shape.hoc[i] = row;
      }
    }
  }
  float mean = 0;
  for (int i = 0; i < 4; ++i) {
    float part[kMaxHarmonics];
    hocPart(i, shape.hoc[i], part);
    for (int j = 0; j < J[i]; ++j) shape.x[start[i] + j] = prba[start[i] + j] + part[j];
  }
  for (int n = 0; n < L; ++n) mean += shape.x[n];
  shape.x_mean = mean / static_cast<float>(L);
  return shape;
}

}  // namespace

void Quantizer::Reset() { dequantizer_.Reset(); }

Params Quantizer::Quantize(const SpeechModel& model, QuantizedTarget* aimed) {
  const Cosines& cs = Cos();
  const ModelParams& prev = dequantizer_.previous();
  Params b{};

  // b0: the analysis already chose the pitch on the index grid.
  b[0] = model.b0;
  const int L = kAmbeLtable[b[0]];
  const float f0 = kAmbeW0table[b[0]];
  const float w0 = 2.0f * std::numbers::pi_v<float> * f0;

  float peak = 0;
  for (int l = 1; l <= L; ++l) peak = std::max(peak, model.amplitude[l]);
  const float floor_amp = std::max(kFloorAbsolute, peak * kFloorBelowPeak);

  // b1: the voicing row whose decoded voicing disagrees with the analysis
  // on the least harmonic power.
  int b1 = 16;
  if (!model.silent) {
    float best = 0;
    for (int row = 0; row < kVoicingRows; ++row) {
      float cost = 0;
      for (int l = 1; l <= L; ++l) {
        int col = VoicingColumn(l, f0);
        if (kAmbeVuv[row][col] != model.column_voiced[col]) cost += model.amplitude[l] * model.amplitude[l];
      }
      if (row == 0 || cost < best) {
        best = cost;
        b1 = row;
      }
    }
  }
  b[1] = b1;

  // Log2 magnitudes the decoder should rebuild, in its units, with the
  // voicing it will actually play.
  std::array<uint8_t, kMaxHarmonics + 1> voiced{};
  std::array<float, kMaxHarmonics + 2> target{};
  const float unvoiced_offset = 0.5f * std::log2(w0) - std::log2(kUnvoicedMagnitudeScale);
  for (int l = 1; l <= L; ++l) {
    voiced[l] = kAmbeVuv[b1][VoicingColumn(l, f0)];
    float a = std::max(model.amplitude[l], floor_amp);
    target[l] = voiced[l] ? std::log2(a / kVoicedScale) : std::log2(a / kUnvoicedScale) + unvoiced_offset;
  }

  // Prediction from the decoded previous frame. The decoder plays
  // lambda_l = x_l - mean(x) + rho (P_l - mean(P)) + gamma - log2(L)/2, x the
  // residual it rebuilds from b3..b8: the shape to aim x at is
  // target - rho P, up to a constant.
  std::array<float, kHarmonicSlots> pred{};
  PredictLog2Magnitudes(prev, L, pred);
  float pred_mean = 0;
  for (int l = 1; l <= L; ++l) pred_mean += pred[l];
  pred_mean /= static_cast<float>(L);
  std::array<float, kMaxHarmonics> residual{};
  for (int l = 1; l <= L; ++l) residual[l - 1] = target[l] - kRho * pred[l];

  std::array<float, kMaxHarmonics> weight{};
  HarmonicWeights(model, L, weight);

  const uint8_t* J = kAmbeLmprbl[L];
  Shape shape = SearchShape(residual, weight, L, J);
  for (int i = 0; i < 4; ++i) b[5 + i] = shape.hoc[i];
  const int b3 = shape.b3;
  const int b4 = shape.b4;
  b[3] = b3;
  b[4] = b4;

  // b2: the level that, with the chosen shape, leaves the least weighted
  // error; gamma is predicted from the decoder's previous gamma.
  const float half_log2_l = 0.5f * std::log2(static_cast<float>(L));
  float offset = 0, weight_sum = 0;
  for (int l = 1; l <= L; ++l) {
    const float played = shape.x[l - 1] - shape.x_mean + kRho * (pred[l] - pred_mean);
    offset += weight[l - 1] * (target[l] - played);
    weight_sum += weight[l - 1];
  }
  offset /= weight_sum;
  float delta = offset + half_log2_l - 0.5f * prev.gamma;
  int b2 = 0;
  for (int i = 1; i < 32; ++i) {
    if (std::fabs(delta - kAmbeDg[i]) < std::fabs(delta - kAmbeDg[b2])) b2 = i;
  }
  b[2] = b2;
  const float gamma = kAmbeDg[b2] + 0.5f * prev.gamma;
  const float (*const hoc[4])[4] = {kAmbeHOCb5, kAmbeHOCb6, kAmbeHOCb7, kAmbeHOCb8};

  if (aimed != nullptr) {
    // The reconstruction the search worked towards, from the chosen rows.
    std::array<float, 8> gq{};
    for (int m = 0; m < 3; ++m) gq[m + 1] = kAmbePRBA24[b3][m];
    for (int m = 0; m < 4; ++m) gq[m + 4] = kAmbePRBA58[b4][m];
    std::array<float, 8> rq{};
    for (int i = 0; i < 8; ++i) {
      float acc = 0;
      for (int m = 1; m < 8; ++m) acc += 2.0f * gq[m] * cs.dct8[m][i];
      rq[i] = acc;
    }
    std::array<float, kMaxHarmonics> tq{};
    for (int i = 0, start = 0; i < 4; start += J[i], ++i) {
      const int n = J[i];
      std::array<float, kMaxHarmonics> cq{};
      cq[0] = 0.5f * (rq[2 * i] + rq[2 * i + 1]);
      cq[1] = (rq[2 * i] - rq[2 * i + 1]) / (2.0f * std::numbers::sqrt2_v<float>);
      for (int k = 2; k < std::min(n, 6); ++k) cq[k] = hoc[i][b[5 + i]][k - 2];
      for (int j = 0; j < n; ++j) {
        float acc = cq[0];
        for (int k = 1; k < std::min(n, 6); ++k) acc += 2.0f * cq[k] * std::cos(std::numbers::pi_v<float> * k * (j + 0.5f) / n);
        tq[start + j] = acc;
      }
    }
    float tq_mean = 0;
    for (int l = 0; l < L; ++l) tq_mean += tq[l];
    tq_mean /= static_cast<float>(L);
    aimed->harmonics = L;
    aimed->gamma = gamma;
    for (int l = 1; l <= L; ++l) {
      aimed->log2_magnitude[l] = tq[l - 1] - tq_mean + kRho * (pred[l] - pred_mean) + gamma - half_log2_l;
      aimed->voiced[l] = voiced[l];
    }
  }

  // Closed loop: the decoder's own reconstruction becomes the state.
  ModelParams next{};
  dequantizer_.Decode(b, next);
  return b;
}

}  // namespace corvimesh::opendmr
