// Three-to-one rate conversion between the device's 48 kHz and the 16 kHz
// link rate: a 49-tap windowed-sinc low-pass that serves as the anti-alias
// filter before decimation and as the image filter after interpolation.
//
// The filters carry their history (and the decimator its phase) from call to
// call for the life of the engine, so blocks of any length can be fed. Not
// thread-safe; the engine calls them under its lock. Processing never
// allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvimesh::audio {

inline constexpr int kDeviceRate = 48000;
inline constexpr std::size_t kTaps3 = 49;

// Hamming-windowed sinc of n taps with cut-off cutoffHz at rateHz, designed
// in doubles and normalised to unity gain at 0 Hz.
std::vector<float> makeLowpass(std::size_t n, double cutoffHz, double rateHz);

// Above 32767.0 gives 32767, below -32768.0 gives -32768, else truncation
// toward zero.
std::int16_t clamp16(float v);

// RMS of the samples as fractions of full scale (-32768 gives 1.0); 0 when
// there are none.
double rms(std::span<const std::int16_t> samples);
// Adds the squares of the samples (as fractions of full scale) to sum, in
// order: rms in pieces, for a level over several blocks.
double addSquares(double sum, std::span<const std::int16_t> samples);

// 48 kHz -> 16 kHz: one output on every third input ever given.
class Decimator3 {
 public:
  // Writes the outputs that fall due (at most in.size() / 3 + 1) to out and
  // returns how many; out must hold them.
  std::size_t process(std::span<const std::int16_t> in, std::span<std::int16_t> out);

  std::array<float, kTaps3> taps{};
  std::array<float, kTaps3> hist{};  // newest first
  int phase = 0;
};

// 16 kHz -> 48 kHz: three outputs per input; the taps carry a gain of 3 that
// makes up for the two zeros stuffed in after each sample.
class Interpolator3 {
 public:
  // Writes 3 * in.size() samples to out, which must hold them.
  void process(std::span<const std::int16_t> in, std::span<std::int16_t> out);

  std::array<float, kTaps3> taps{};
  std::array<float, kTaps3> hist{};  // newest first
};

// Taps of makeLowpass(49, 7200, 48000), zeroed history, phase 0.
Decimator3 newDecimator3();
// The same taps, each multiplied by 3, and a zeroed history.
Interpolator3 newInterpolator3();

}  // namespace corvimesh::audio
