#include "audio/resample2.h"

#include <algorithm>

namespace corvimesh::audio {
namespace {

void shift(std::array<float, kLowpassLen>& hist, float v) {
  std::copy_backward(hist.begin(), hist.end() - 1, hist.end());
  hist[0] = v;
}

// In order of increasing i, in 32-bit floats: the rounding is part of the
// filter's defined output.
float filter(const std::array<float, kLowpassLen>& hist) {
  float acc = 0;
  for (std::size_t i = 0; i < kLowpassLen; ++i) acc += hist[i] * kLowpassTaps[i];
  return acc;
}

}  // namespace

std::int16_t clampToInt16(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

std::int16_t Upsampler::step(float v) {
  shift(hist, v);
  return clampToInt16(filter(hist));
}

void Upsampler::Process(std::span<const std::int16_t> in, std::span<std::int16_t> out) {
  std::size_t o = 0;
  for (std::int16_t s : in) {
    float x = s;
    // Doubling makes up for the zero stuffed in between.
    out[o++] = step(x + x);
    out[o++] = step(0);
  }
}

std::vector<std::int16_t> Upsampler::Process(std::span<const std::int16_t> in) {
  std::vector<std::int16_t> out(in.size() * 2);
  Process(in, out);
  return out;
}

std::size_t Downsampler::Process(std::span<const std::int16_t> in, std::span<std::int16_t> out) {
  std::size_t o = 0;
  for (std::int16_t s : in) {
    shift(hist, static_cast<float>(s));
    if (++phase < 2) continue;
    phase = 0;
    out[o++] = clampToInt16(filter(hist));
  }
  return o;
}

std::vector<std::int16_t> Downsampler::Process(std::span<const std::int16_t> in) {
  std::vector<std::int16_t> out(in.size() / 2 + 1);
  out.resize(Process(in, out));
  return out;
}

}  // namespace corvimesh::audio
