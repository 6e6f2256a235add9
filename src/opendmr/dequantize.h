// Parameter reconstruction of the half-rate vocoder: b0..b8 and the previous
// frame's model give this frame's model (pitch, harmonic count, voicing,
// log2 magnitudes with prediction from the previous frame, gain).
//
// Receivers rebuild the model this way, so the arithmetic follows the
// standard's equations in 32-bit floats, step by step. The encoder runs the
// same code in closed loop to know what a receiver will rebuild.
//
// Everything here is a pure function of its arguments (apart from
// Dequantizer, which holds one model); nothing allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "opendmr/frame.h"

namespace corvimesh::opendmr {

// Model arrays are indexed by harmonic l = 1..56; index 0 is spare.
inline constexpr int kHarmonicSlots = 57;

// What b0 says the frame is.
enum class FrameClass {
  kVoice,    // b0 0..119
  kErasure,  // b0 120..123
  kSilence,  // b0 124..125: w0 = 2*pi/32, L = 14, all unvoiced, rest decoded
  kTone,     // b0 126..127
};

FrameClass ClassOfPitchIndex(int b0);

// One frame's model.
struct ModelParams {
  float w0 = 0;        // fundamental, radians per sample
  int harmonics = 0;   // L
  float gamma = 0;     // log2 gain state, predicted from by the next frame
  std::array<uint8_t, kHarmonicSlots> voiced{};          // 1 voiced
  std::array<float, kHarmonicSlots> log2_magnitude{};    // the prediction state
  std::array<float, kHarmonicSlots> magnitude{};         // 2^log2, unvoiced ones x 0.2046/sqrt(w0)
};

// Weight of the previous frame's log2 magnitudes in the prediction (rho).
inline constexpr float kRho = 0.65f;
// An unvoiced harmonic's magnitude is scaled by this over sqrt(w0).
inline constexpr float kUnvoicedMagnitudeScale = 0.2046f;

// The 500 Hz voicing column of harmonic l at fundamental f0 (cycles per
// sample); the encoder decides voicing on the same columns.
inline int VoicingColumn(int l, float f0) { return std::min(7, static_cast<int>(static_cast<float>(l) * 16.0f * f0)); }

// The model a receiver starts from, and falls back to after an erasure or
// tone frame: w0 0.09378, L 30, gain and magnitudes 0, all unvoiced.
ModelParams InitialModelParams();

// The previous frame's log2 magnitudes resampled onto `harmonics` harmonics
// (P_l, l = 1..harmonics, in pred[l]), with the edge rules: lambda(-1)_0 =
// lambda(-1)_1 and entries above L(-1) equal lambda(-1)_L(-1).
void PredictLog2Magnitudes(const ModelParams& prev, int harmonics, std::array<float, kHarmonicSlots>& pred);

// Reconstructs the model of b against `prev` into `out`. Voice and silence
// frames give the decoded model; erasure and tone frames give
// InitialModelParams() (the receiver plays silence and starts over).
FrameClass Dequantize(const Params& b, const ModelParams& prev, ModelParams& out);

// Spectral amplitude enhancement of the linear magnitudes (what the
// synthesiser plays): weights from the frame's own spectrum, raised to
// `strength` (1 is the receivers' full enhancement), energy kept.
void EnhanceMagnitudes(const ModelParams& model, float strength, std::array<float, kHarmonicSlots>& enhanced);

// The receiver's running reconstruction: one model carried across frames.
class Dequantizer {
 public:
  Dequantizer() : previous_(InitialModelParams()) {}

  // Decodes b against the previous model and keeps the result as the new
  // previous model; `out` receives it.
  FrameClass Decode(const Params& b, ModelParams& out) {
    const FrameClass cls = Dequantize(b, previous_, out);
    previous_ = out;
    return cls;
  }

  void Reset() { previous_ = InitialModelParams(); }
  const ModelParams& previous() const { return previous_; }
  void set_previous(const ModelParams& model) { previous_ = model; }

 private:
  ModelParams previous_;
};

}  // namespace corvimesh::opendmr
