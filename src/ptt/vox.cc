#include "ptt/vox.h"

#include <cmath>

namespace corvimesh::ptt {

double LevelDb(double rms) { return rms > 1e-9 ? 20.0 * std::log10(rms) : -180.0; }

double SampleRms(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (auto s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
}

VoxDetector::VoxDetector(VoxSettings settings) : settings_(settings) {}

void VoxDetector::Reset() {
  active_ = false;
  above_ = below_ = {};
}

std::optional<platform::ButtonEdge> VoxDetector::Feed(double rms, std::chrono::microseconds length) {
  const bool loud = LevelDb(rms) >= settings_.thresholdDb;
  if (!active_) {
    above_ = loud ? above_ + length : std::chrono::microseconds{0};
    if (above_ < kVoxAttack) return std::nullopt;
    active_ = true;
    below_ = {};
    return platform::ButtonEdge::kPress;
  }
  below_ = loud ? std::chrono::microseconds{0} : below_ + length;
  if (below_ < settings_.hang) return std::nullopt;
  active_ = false;
  above_ = {};
  return platform::ButtonEdge::kRelease;
}

}  // namespace corvimesh::ptt
