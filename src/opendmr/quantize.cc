#include "opendmr/quantize.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opendmr/decoder.h"
#include "opendmr/shape_search.h"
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
// Harmonic weights of the search: the share of the energy within a third of
// an octave and the level against the frame's strongest harmonic (floored
// at -40 dB), each raised to its exponent. Chosen on held-out speech as
// well as the measured recordings.
constexpr float kThirdOctaveBelow = 0.891f;
constexpr float kThirdOctaveAbove = 1.122f;
constexpr float kBandShareExponent = 0.3f;
constexpr float kLevelExponent = 0.25f;
constexpr float kWeightFloor = 1e-4f;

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

}  // namespace

void Quantizer::Reset() { dequantizer_.Reset(); }

Params Quantizer::Quantize(const SpeechModel& model, QuantizedTarget* aimed) {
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

  const ResidualShape shape = SearchShape(residual, weight, L);
  b[3] = shape.b3;
  b[4] = shape.b4;
  for (int i = 0; i < 4; ++i) b[5 + i] = shape.hoc[i];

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

  if (aimed != nullptr) {
    // What the search took the decoder to rebuild.
    aimed->harmonics = L;
    aimed->gamma = gamma;
    for (int l = 1; l <= L; ++l) {
      aimed->log2_magnitude[l] =
          shape.x[l - 1] - shape.x_mean + kRho * (pred[l] - pred_mean) + gamma - half_log2_l;
      aimed->voiced[l] = voiced[l];
    }
  }

  // Closed loop: the decoder's own reconstruction becomes the state.
  ModelParams next{};
  dequantizer_.Decode(b, next);
  return b;
}

}  // namespace corvimesh::opendmr
