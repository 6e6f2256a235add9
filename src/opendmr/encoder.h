// The speech encoder behind opendmr_encode: analysis, then closed-loop
// quantisation into b0..b8. Kept apart from the C interface so that checks
// can look at what each frame aimed at.
//
// One encoder per thread at a time; allocates nothing per frame.
#pragma once

#include <cstdint>

#include "opendmr/analysis.h"
#include "opendmr/frame.h"
#include "opendmr/quantize.h"

namespace corvimesh::opendmr {

inline constexpr int kDefaultGainDb = 6;
inline constexpr int kMinGainDb = -20;
inline constexpr int kMaxGainDb = 20;
// Silent frames run through a new encoder so that its first real frame
// meets primed analysis and decoder state.
inline constexpr int kWarmupFrames = 10;

// 10^(dB/20): the exponent in float, the power in double, narrowed to float.
float GainFactor(int gain_db);

class SpeechEncoder {
 public:
  explicit SpeechEncoder(float gain_factor);

  // One frame of 160 samples to b0..b8. `aimed`, if given, receives the
  // reconstruction the quantiser aimed at.
  Params EncodeParams(const int16_t* samples, QuantizedTarget* aimed = nullptr);

  void set_gain_factor(float factor) { gain_factor_ = factor; }
  float gain_factor() const { return gain_factor_; }
  const Quantizer& quantizer() const { return quantizer_; }

 private:
  SpeechAnalyzer analyzer_;
  Quantizer quantizer_;
  SpeechModel model_;
  float gain_factor_;
};

}  // namespace corvimesh::opendmr

struct opendmr_encoder;

namespace corvimesh::opendmr {

// The stored gain and the factor in use (for checks).
int EncoderGainDb(const opendmr_encoder* encoder);
float EncoderGainFactor(const opendmr_encoder* encoder);
// The encoder's engine, null after a failed reset.
SpeechEncoder* EncoderEngine(opendmr_encoder* encoder);

}  // namespace corvimesh::opendmr
