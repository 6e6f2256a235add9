// The decoder behind opendmr_decode: frame bits, parameter reconstruction
// and synthesis, with the state carried from frame to frame.
#pragma once

#include <cstdint>

#include "opendmr/dequantize.h"
#include "opendmr/frame.h"
#include "opendmr/synth.h"

namespace corvimesh::opendmr {

// Float samples are scaled by this before the 16-bit limit.
inline constexpr float kOutputGain = 7.0f;

// Float to 16 bits: clipped, never wrapped; truncated toward zero.
inline int16_t clamp16(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  if (!(v == v)) return 0;
  return static_cast<int16_t>(v);
}

class SpeechDecoder {
 public:
  void Reset() {
    dequantizer_.Reset();
    synth_.Reset();
  }

  // One frame's parameter bits to 160 samples in the float scale. Erasure
  // and tone frames play silence and start the state over.
  FrameClass DecodeBits(const uint8_t d[kParamBits], float out[kBlockSamples]);

 private:
  Dequantizer dequantizer_;
  Synthesizer synth_;
};

}  // namespace corvimesh::opendmr

struct opendmr_decoder {
  corvimesh::opendmr::SpeechDecoder speech;
};
