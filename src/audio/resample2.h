// Two-to-one rate conversion between 16 kHz and 8 kHz for the DMR audio
// path, over one fixed 31-tap low-pass table that keeps the telephone band.
//
// Both filters are plain values; the all-zero record is ready for use and
// the state runs on from call to call (blocks of any length can be fed).
// Not safe for concurrent use of one record; the engine calls them under its
// own lock. The span overloads never allocate, for the sound callback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvimesh::audio {

inline constexpr std::size_t kLowpassLen = 31;

// Symmetric, adding up to 1.0; at 16 kHz flat to 2 kHz, -3 dB near 3.4 kHz,
// at least 56 dB down from 4.5 kHz.
inline constexpr std::array<float, kLowpassLen> kLowpassTaps = {
    0.00119764f,  0.00165259f,  -0.00132828f, -0.00422467f, 0.00104868f,  0.00984471f,
    0.0021961f,   -0.0185716f,  -0.01211235f, 0.02920963f,  0.03458174f,  -0.03956337f,
    -0.08603318f, 0.04711608f,  0.31050843f,  0.4489557f,   0.31050843f,  0.04711608f,
    -0.08603318f, -0.03956337f, 0.03458174f,  0.02920963f,  -0.01211235f, -0.0185716f,
    0.0021961f,   0.00984471f,  0.00104868f,  -0.00422467f, -0.00132828f, 0.00165259f,
    0.00119764f,
};

// Above 32767.0 gives 32767, below -32768.0 gives -32768, else truncation
// toward zero: samples clip, never wrap.
std::int16_t clampToInt16(float v);

// 8 kHz -> 16 kHz: exactly two outputs per input.
struct Upsampler {
  std::array<float, kLowpassLen> hist{};  // newest first

  std::vector<std::int16_t> Process(std::span<const std::int16_t> in);
  // Writes 2 * in.size() samples to out, which must hold them.
  void Process(std::span<const std::int16_t> in, std::span<std::int16_t> out);

 private:
  std::int16_t step(float v);
};

// 16 kHz -> 8 kHz: one output on every second input ever given.
struct Downsampler {
  std::array<float, kLowpassLen> hist{};  // newest first
  int phase = 0;

  std::vector<std::int16_t> Process(std::span<const std::int16_t> in);
  // Writes the outputs that fall due (at most in.size() / 2 + 1) to out and
  // returns how many; out must hold them.
  std::size_t Process(std::span<const std::int16_t> in, std::span<std::int16_t> out);
};

}  // namespace corvimesh::audio
