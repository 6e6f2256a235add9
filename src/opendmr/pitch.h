// Initial pitch estimate of the encoder's analysis: a normalised
// periodicity error E(P) over periods of 21..122 samples in half-sample
// steps, tracked from frame to frame. The result only narrows the search;
// the quantised pitch is chosen afterwards by fitting harmonics to the
// spectrum (see analysis.h).
//
// One tracker per encoder; not thread-safe.
#pragma once

#include <array>

namespace corvimesh::opendmr {

class PitchTracker {
 public:
  // The tracker reads kHalfWindow samples on each side of the centre.
  static constexpr int kHalfWindow = 140;
  static constexpr float kMinPeriod = 21.0f;
  static constexpr float kMaxPeriod = 122.0f;

  PitchTracker();

  // Estimates the period (samples) of the low-passed speech around
  // `centre[0]`; centre[-kHalfWindow .. kHalfWindow] must be readable.
  float Track(const float* centre);

  // E(P) of the last estimate: near 0 for periodic speech, near 1 for noise.
  float error() const { return last_error_; }

  // Continues tracking from `period` when the final choice differs from the
  // estimate (a multiple of the pitch was found instead of the pitch).
  void Follow(float period);

  void Reset();

 private:
  static constexpr int kCandidates = 203;  // 21, 21.5, ... 122
  static constexpr int kMaxLag = 150;

  float ErrorAt(float period) const;

  std::array<float, 2 * kHalfWindow + 1> window_sq_{};  // w^2, with sum w^2 = 1
  float sum_w4_ = 0;
  std::array<float, kMaxLag + 2> corr_{};
  std::array<float, kCandidates> err_{};
  float energy_ = 0;
  float prev_period_ = 100;
  float prev_err1_ = 0;
  float prev_err2_ = 0;
  float last_error_ = 1;
};

}  // namespace corvimesh::opendmr
