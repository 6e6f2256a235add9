#include "ptt/tones.h"

#include <cmath>
#include <numbers>

namespace corvimesh::ptt {
namespace {

constexpr double kAmplitude = 0.1 * 32767;  // -20 dBFS peak
constexpr double kRampSeconds = 0.005;

struct Beep {
  double hz;
  double seconds;
};

void Append(std::vector<std::int16_t>& out, Beep b, int rate) {
  const int n = static_cast<int>(b.seconds * rate);
  const int ramp = static_cast<int>(kRampSeconds * rate);
  for (int i = 0; i < n; ++i) {
    double gain = 1;
    if (i < ramp) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * i / ramp);
    if (n - 1 - i < ramp) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * (n - 1 - i) / ramp);
    out.push_back(static_cast<std::int16_t>(kAmplitude * gain * std::sin(2 * std::numbers::pi * b.hz * i / rate)));
  }
}

void Silence(std::vector<std::int16_t>& out, double seconds, int rate) {
  out.insert(out.end(), static_cast<std::size_t>(seconds * rate), 0);
}

}  // namespace

std::vector<std::int16_t> MakeTone(Tone tone, int sampleRate) {
  std::vector<std::int16_t> out;
  if (tone == Tone::kStart) {
    Append(out, {880, 0.08}, sampleRate);
  } else {
    Append(out, {740, 0.06}, sampleRate);
    Silence(out, 0.03, sampleRate);
    Append(out, {554, 0.07}, sampleRate);
  }
  return out;
}

}  // namespace corvimesh::ptt
