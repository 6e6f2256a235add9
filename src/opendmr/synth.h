// Speech synthesis of the half-rate vocoder: each 20 ms block crosses from
// the previous frame's model (centred on the block's first sample) to the
// current one (centred just past its last sample).
//
// Voiced harmonics are sinusoids whose phases run on across frames;
// harmonics voiced in both frames, with fundamentals within 30 % of each
// other, glide in frequency and amplitude instead of cross-fading, so vowels
// stay clean. Unvoiced bands are noise shaped in the frequency domain
// (random phases, the band's energy set exactly), overlapped between frames
// at constant power. The model stops at 3.7 kHz; a few harmonics past its
// last, fading, carry that band's voicing and envelope on towards 4 kHz.
//
// Output is in the reference float scale (the caller applies its own gain).
// One synthesiser per decoder; not thread-safe; allocates nothing.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "opendmr/dequantize.h"

namespace corvimesh::opendmr {

inline constexpr int kBlockSamples = 160;

class Synthesizer {
 public:
  Synthesizer() { Reset(); }

  // Back to silence, with the initial phases and noise generator.
  void Reset();

  // One block from the previous model to `model`, whose magnitudes to play
  // (after enhancement) are `magnitude[1..L]`.
  void Render(const ModelParams& model, const std::array<float, kHarmonicSlots>& magnitude,
              float out[kBlockSamples]);

 private:
  static constexpr int kNoiseSize = 256;
  // The model's harmonics and those carried on past them (at most 60).
  static constexpr int kPlayedSlots = 64;

  // One frame as played: index l = 1..harmonics.
  struct Played {
    float w0 = 0;
    int harmonics = 0;
    std::array<uint8_t, kPlayedSlots> voiced{};
    std::array<float, kPlayedSlots> magnitude{};
  };

  uint32_t nextRandom();
  void renderVoiced(const Played& frame, float out[kBlockSamples]);
  void renderUnvoiced(const Played& frame, float out[kBlockSamples]);

  // The previous frame as it was played.
  Played prev_;
  std::array<float, kPlayedSlots> prev_phase_;  // phi_l(-1)
  std::array<float, kPlayedSlots> psi_;         // running phase of each harmonic

  // The previous frame's noise segment: its sample m plays at block sample
  // m - 128 of this block.
  std::array<float, kNoiseSize> prev_noise_;
  std::array<std::complex<float>, kNoiseSize> spectrum_;
  uint32_t seed_;
};

}  // namespace corvimesh::opendmr
