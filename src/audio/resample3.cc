#include "audio/resample3.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/resample2.h"

namespace corvimesh::audio {
namespace {

constexpr double kCutoff3 = 7200;

void shift(std::array<float, kTaps3>& hist, float v) {
  std::copy_backward(hist.begin(), hist.end() - 1, hist.end());
  hist[0] = v;
}

// In order of increasing i, in 32-bit floats: the rounding is part of the
// filter's defined output.
float filter(const std::array<float, kTaps3>& taps, const std::array<float, kTaps3>& hist) {
  float acc = 0;
  for (std::size_t i = 0; i < kTaps3; ++i) acc += taps[i] * hist[i];
  return acc;
}

}  // namespace

std::vector<float> makeLowpass(std::size_t n, double cutoffHz, double rateHz) {
  const double fc = cutoffHz / rateHz;
  const double mid = (static_cast<double>(n) - 1) / 2;
  const double pi = std::numbers::pi;
  std::vector<float> taps(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) - mid;
    const double ideal = x == 0 ? 2 * fc : std::sin(2 * pi * fc * x) / (pi * x);
    const double window = 0.54 - 0.46 * std::cos(2 * pi * static_cast<double>(i) / (static_cast<double>(n) - 1));
    const double tap = window * ideal;
    taps[i] = static_cast<float>(tap);
    sum += tap;
  }
  for (float& t : taps) t = static_cast<float>(static_cast<double>(t) / sum);
  return taps;
}

std::int16_t clamp16(float v) { return clampToInt16(v); }

double rms(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  return std::sqrt(addSquares(0, samples) / static_cast<double>(samples.size()));
}

double addSquares(double sum, std::span<const std::int16_t> samples) {
  for (std::int16_t s : samples) {
    const double v = s / 32768.0;
    sum += v * v;
  }
  return sum;
}

std::size_t Decimator3::process(std::span<const std::int16_t> in, std::span<std::int16_t> out) {
  std::size_t o = 0;
  for (std::int16_t s : in) {
    shift(hist, static_cast<float>(s));
    if (++phase < 3) continue;
    phase = 0;
    out[o++] = clamp16(filter(taps, hist));
  }
  return o;
}

void Interpolator3::process(std::span<const std::int16_t> in, std::span<std::int16_t> out) {
  std::size_t o = 0;
  for (std::int16_t s : in) {
    for (int k = 0; k < 3; ++k) {
      shift(hist, k == 0 ? static_cast<float>(s) : 0.0f);
      out[o++] = clamp16(filter(taps, hist));
    }
  }
}

Decimator3 newDecimator3() {
  Decimator3 d;
  const std::vector<float> taps = makeLowpass(kTaps3, kCutoff3, kDeviceRate);
  std::copy(taps.begin(), taps.end(), d.taps.begin());
  return d;
}

Interpolator3 newInterpolator3() {
  Interpolator3 p;
  const std::vector<float> taps = makeLowpass(kTaps3, kCutoff3, kDeviceRate);
  for (std::size_t i = 0; i < kTaps3; ++i) p.taps[i] = taps[i] * 3.0f;
  return p;
}

}  // namespace corvimesh::audio
