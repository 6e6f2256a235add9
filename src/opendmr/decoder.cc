#include "opendmr/decoder.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "opendmr/opendmr.h"

namespace corvimesh::opendmr {
namespace {

// Strength at which the enhancement's per-harmonic weights are played: the
// full weights sharpen formants, which lowers the spectral distance to the
// original speech a little but costs clearly more intelligibility than it
// gains.
constexpr float kEnhancementStrength = 0.15f;

}  // namespace

FrameClass SpeechDecoder::DecodeBits(const uint8_t d[kParamBits], float out[kBlockSamples]) {
  ModelParams model;
  const FrameClass cls = dequantizer_.Decode(GatherParams(d), model);
  if (cls == FrameClass::kErasure || cls == FrameClass::kTone) {
    std::fill(out, out + kBlockSamples, 0.0f);
    synth_.Reset();
    return cls;
  }
  std::array<float, kHarmonicSlots> enhanced;
  EnhanceMagnitudes(model, kEnhancementStrength, enhanced);
  synth_.Render(model, enhanced, out);
  return cls;
}

}  // namespace corvimesh::opendmr

using corvimesh::opendmr::kBlockSamples;
using corvimesh::opendmr::kParamBits;

extern "C" opendmr_decoder* opendmr_decoder_create(void) { return new (std::nothrow) opendmr_decoder(); }

extern "C" void opendmr_decoder_destroy(opendmr_decoder* decoder) { delete decoder; }

extern "C" void opendmr_decoder_reset(opendmr_decoder* decoder) {
  if (decoder != nullptr) decoder->speech.Reset();
}

extern "C" int opendmr_decode(opendmr_decoder* decoder, const unsigned char frame[9], short samples[160],
                              int* errors) {
  if (decoder == nullptr || frame == nullptr || samples == nullptr) return 0;
  uint8_t d[kParamBits];
  // Corrected-bit counts are deliberately unused: a frame is always played.
  (void)corvimesh::opendmr::decode_ambe_frame(frame, d);
  float out[kBlockSamples];
  decoder->speech.DecodeBits(d, out);
  for (int n = 0; n < kBlockSamples; ++n) {
    samples[n] = corvimesh::opendmr::clamp16(out[n] * corvimesh::opendmr::kOutputGain);
  }
  if (errors != nullptr) *errors = 0;
  return 1;
}
