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

// The 16-bit output stage: float speech times kOutputGain, kept under the
// limit by a gain that drops within a block whose peak would pass it and
// recovers over seconds, instead of clipping: loud talkers (and frames coded
// hot) play undistorted. Speech that never reaches the limit passes
// unchanged.
class OutputLimiter {
 public:
  static constexpr float kCeiling = 30000.0f;

  void Process(const float in[kBlockSamples], int16_t out[kBlockSamples]);
  void Reset() { gain_ = 1.0f; }
  float gain() const { return gain_; }

 private:
  float gain_ = 1.0f;
};

// Uncorrectable frames in a row that repeat the last model; the next one
// mutes.
inline constexpr int kMaxRepeats = 3;

class SpeechDecoder {
 public:
  void Reset() {
    dequantizer_.Reset();
    synth_.Reset();
    limiter_.Reset();
    repeats_ = 0;
  }

  // Float samples of the calls below to 16 bits through the limiter.
  void ToPcm(const float in[kBlockSamples], int16_t out[kBlockSamples]) { limiter_.Process(in, out); }

  // One received frame to 160 samples in the float scale: error correction,
  // then the frame is played, or the last model repeated when C0 could not
  // be corrected (its errors also spoil C1's descrambling); after
  // kMaxRepeats such frames in a row the speech is muted and the state
  // starts over.
  FrameClass DecodeFrame(const uint8_t frame[kFrameBytes], float out[kBlockSamples]);

  // One frame's parameter bits, taken as received. Erasure and tone frames
  // play silence and start the state over.
  FrameClass DecodeBits(const uint8_t d[kParamBits], float out[kBlockSamples]);

  // The last model once more, its phases running on: for a frame that was
  // lost or could not be corrected.
  void Repeat(float out[kBlockSamples]);

 private:
  void play(const ModelParams& model, float out[kBlockSamples]);

  Dequantizer dequantizer_;
  Synthesizer synth_;
  OutputLimiter limiter_;
  int repeats_ = 0;  // uncorrectable frames in a row
};

}  // namespace corvimesh::opendmr

struct opendmr_decoder {
  corvimesh::opendmr::SpeechDecoder speech;
};
