// Voice-operated push-to-talk: speech on the microphone presses, and the
// press ends once the level has stayed below the threshold for the hang
// time (so the pauses between words do not cut the transmission).
//
// The detector is fed levels, each the RMS of a short stretch of microphone
// signal (0..1 of full scale), with the stretch's length. It presses once
// the level has stayed at or above the threshold for kVoxAttack: long
// enough that a click or a cough of noise does not start a transmission,
// short enough that the first syllable is not lost.
//
// Deterministic and not thread-safe: one feeder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/button_event.h"

namespace corvimesh::ptt {

inline constexpr double kDefaultVoxThresholdDb = -35;
inline constexpr std::chrono::milliseconds kDefaultVoxHang{1000};
inline constexpr std::chrono::milliseconds kVoxAttack{20};
// The settings' bounds.
inline constexpr double kMinVoxThresholdDb = -60;
inline constexpr double kMaxVoxThresholdDb = -5;
inline constexpr std::chrono::milliseconds kMinVoxHang{200};
inline constexpr std::chrono::milliseconds kMaxVoxHang{5000};

struct VoxSettings {
  double thresholdDb = kDefaultVoxThresholdDb;  // dBFS of the RMS level
  std::chrono::milliseconds hang = kDefaultVoxHang;
};

// 20·log10(rms); very low for silence.
double LevelDb(double rms);
// RMS of 16-bit samples, 0..1 of full scale.
double SampleRms(std::span<const std::int16_t> samples);

class VoxDetector {
 public:
  explicit VoxDetector(VoxSettings settings);

  // One stretch of signal; returns kPress or kRelease when that changes.
  std::optional<platform::ButtonEdge> Feed(double rms, std::chrono::microseconds length);
  bool Active() const { return active_; }
  // Forgets the signal so far; an active detector becomes inactive without
  // reporting it (the caller ends the transmission itself).
  void Reset();

 private:
  VoxSettings settings_;
  bool active_ = false;
  std::chrono::microseconds above_{0};  // how long the level has been at or over the threshold
  std::chrono::microseconds below_{0};  // how long under it, while active
};

}  // namespace corvimesh::ptt
