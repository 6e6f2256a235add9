#include "playout/voice.h"

#include <cmath>

namespace corvimesh::playout {
namespace {

// About -50 dBFS: silence between words in the decoders' output stays below.
constexpr double kQuietRms = 100.0;
// About -70 dBFS peak.
constexpr int kNoisePeak = 10;

}  // namespace

bool IsQuiet(std::span<const std::int16_t> samples) {
  if (samples.empty()) return true;
  double sum = 0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size())) < kQuietRms;
}

void FaintNoise(std::span<std::int16_t> out, std::uint32_t& state) {
  if (state == 0) state = 1;
  for (std::int16_t& s : out) {
    // xorshift32: cheap, and any sequence will do.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    s = static_cast<std::int16_t>(static_cast<int>(state % (2 * kNoisePeak + 1)) - kNoisePeak);
  }
}

}  // namespace corvimesh::playout
