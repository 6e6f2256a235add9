// The encoder's quantiser: turns the analysed model of a frame into the
// nine parameter indices b0..b8, in closed loop with the decoder. The gain
// and the prediction residual are formed against the decoder's own state
// (what it rebuilt from the indices we sent before), and after each frame
// that state is moved on by the decoder's dequantiser itself, so radios
// rebuild exactly what the search aimed at.
//
// One quantiser per encoder; not thread-safe; allocates nothing.
#pragma once

#include <array>

#include "opendmr/analysis.h"
#include "opendmr/dequantize.h"
#include "opendmr/frame.h"

namespace corvimesh::opendmr {

// What the search expects a decoder to rebuild from the chosen indices.
struct QuantizedTarget {
  int harmonics = 0;
  float gamma = 0;
  std::array<float, kMaxHarmonics + 1> log2_magnitude{};  // index l = 1..L
  std::array<uint8_t, kMaxHarmonics + 1> voiced{};
};

class Quantizer {
 public:
  // Picks b0..b8 for `model` and advances the decoder state. `aimed`, if
  // given, receives the reconstruction the search predicted.
  Params Quantize(const SpeechModel& model, QuantizedTarget* aimed = nullptr);

  // The decoder's state after the last frame (for checks).
  const ModelParams& decoded() const { return dequantizer_.previous(); }

  void Reset();

 private:
  Dequantizer dequantizer_;
};

}  // namespace corvimesh::opendmr
