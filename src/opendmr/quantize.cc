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
  float target_mean = 0;
  for (int l = 1; l <= L; ++l) {
    voiced[l] = kAmbeVuv[b1][VoicingColumn(l, f0)];
    float a = std::max(model.amplitude[l], floor_amp);
    target[l] = voiced[l] ? std::log2(a / kVoicedScale) : std::log2(a / kUnvoicedScale) + unvoiced_offset;
    target_mean += target[l];
  }
  target_mean /= static_cast<float>(L);

  // b2: the decoded log2 magnitudes average gamma - log2(L)/2, and gamma is
  // predicted from the decoder's previous gamma.
  const float half_log2_l = 0.5f * std::log2(static_cast<float>(L));
  float delta = target_mean + half_log2_l - 0.5f * prev.gamma;
  int b2 = 0;
  for (int i = 1; i < 32; ++i) {
    if (std::fabs(delta - kAmbeDg[i]) < std::fabs(delta - kAmbeDg[b2])) b2 = i;
  }
  b[2] = b2;
  const float gamma = kAmbeDg[b2] + 0.5f * prev.gamma;

  // Prediction residual against the decoded previous frame; constants do
  // not matter (the decoder removes both means).
  std::array<float, kHarmonicSlots> pred{};
  PredictLog2Magnitudes(prev, L, pred);
  float pred_mean = 0;
  for (int l = 1; l <= L; ++l) pred_mean += pred[l];
  pred_mean /= static_cast<float>(L);
  std::array<float, kMaxHarmonics + 1> residual{};
  for (int l = 1; l <= L; ++l) residual[l - 1] = target[l] - kRho * pred[l];

  // Block DCTs.
  const uint8_t* J = kAmbeLmprbl[L];
  std::array<std::array<float, kMaxHarmonics>, 4> coef{};
  for (int i = 0, start = 0; i < 4; start += J[i], ++i) {
    const int n = J[i];
    for (int k = 0; k < std::min(n, 6); ++k) {
      float acc = 0;
      for (int j = 0; j < n; ++j) {
        acc += residual[start + j] * std::cos(std::numbers::pi_v<float> * k * (j + 0.5f) / n);
      }
      coef[i][k] = acc / n;
    }
  }

  // PRBA vector: R from the first two coefficients of each block, then its
  // 8-point DCT (G1 is never sent).
  std::array<float, 8> r{};
  for (int i = 0; i < 4; ++i) {
    r[2 * i] = coef[i][0] + std::numbers::sqrt2_v<float> * coef[i][1];
    r[2 * i + 1] = coef[i][0] - std::numbers::sqrt2_v<float> * coef[i][1];
  }
  std::array<float, 8> g{};
  for (int m = 0; m < 8; ++m) {
    float acc = 0;
    for (int i = 0; i < 8; ++i) acc += r[i] * cs.dct8[m][i];
    g[m] = acc / 8.0f;
  }

  // b3, b4: the error the decoder's log2 magnitudes will carry is, per
  // block, J_i/2 times the squared error of its two R values, less the
  // part a common offset explains. PRBA24 rows nearest in G are tried with
  // every PRBA58 row on that measure.
  std::array<int, kPrbaCandidates> cand{};
  std::array<float, kPrbaCandidates> cand_dist{};
  cand_dist.fill(1e30f);
  for (int row = 0; row < 512; ++row) {
    float d = 0;
    for (int m = 0; m < 3; ++m) {
      float e = g[m + 1] - kAmbePRBA24[row][m];
      d += e * e;
    }
    if (d >= cand_dist[kPrbaCandidates - 1]) continue;
    int pos = kPrbaCandidates - 1;
    while (pos > 0 && cand_dist[pos - 1] > d) {
      cand_dist[pos] = cand_dist[pos - 1];
      cand[pos] = cand[pos - 1];
      --pos;
    }
    cand_dist[pos] = d;
    cand[pos] = row;
  }
  std::array<float, 8> weight{};
  for (int i = 0; i < 8; ++i) weight[i] = 0.5f * J[i / 2];
  float weight_sum = static_cast<float>(L);
  int b3 = cand[0], b4 = 0;
  float best_err = 1e30f;
  for (int c = 0; c < kPrbaCandidates; ++c) {
    std::array<float, 8> rest{};
    for (int i = 0; i < 8; ++i) {
      float acc = 0;
      for (int m = 0; m < 3; ++m) acc += 2.0f * kAmbePRBA24[cand[c]][m] * cs.dct8[m + 1][i];
      rest[i] = r[i] - acc;
    }
    for (int row = 0; row < 128; ++row) {
      float sum = 0, sq = 0;
      for (int i = 0; i < 8; ++i) {
        float e = rest[i] - cs.r58[row][i];
        sum += weight[i] * e;
        sq += weight[i] * e * e;
      }
      float err = sq - sum * sum / weight_sum;
      if (err < best_err) {
        best_err = err;
        b3 = cand[c];
        b4 = row;
      }
    }
  }
  b[3] = b3;
  b[4] = b4;

  // b5..b8: higher-order coefficients 3..6 of each block.
  const float (*const hoc[4])[4] = {kAmbeHOCb5, kAmbeHOCb6, kAmbeHOCb7, kAmbeHOCb8};
  const int hoc_rows[4] = {32, 16, 16, 8};
  for (int i = 0; i < 4; ++i) {
    int used = std::min(J[i] - 2, 4);
    int best_row = 0;
    if (used > 0) {
      float best = 1e30f;
      for (int row = 0; row < hoc_rows[i]; ++row) {
        float d = 0;
        for (int k = 0; k < used; ++k) {
          float e = coef[i][k + 2] - hoc[i][row][k];
          d += e * e;
        }
        if (d < best) {
          best = d;
          best_row = row;
        }
      }
    }
    b[5 + i] = best_row;
  }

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
