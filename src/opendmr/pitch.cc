#include "opendmr/pitch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvimesh::opendmr {

namespace {

// Look-back tracking accepts the neighbour of the last period at once when
// the last three frames together are this periodic.
constexpr float kTrackAccept = 0.48f;

float PeriodOf(int candidate) { return PitchTracker::kMinPeriod + 0.5f * static_cast<float>(candidate); }

int CandidateOf(float period) {
  int i = static_cast<int>(std::lround((period - PitchTracker::kMinPeriod) * 2.0f));
  return std::clamp(i, 0, 202);
}

}  // namespace

PitchTracker::PitchTracker() {
  double sum = 0;
  const int n = 2 * kHalfWindow + 1;
  std::array<double, 2 * kHalfWindow + 1> w{};
  for (int i = 0; i < n; ++i) {
    w[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * (i + 1) / (n + 1));
    sum += w[i] * w[i];
  }
  double w4 = 0;
  for (int i = 0; i < n; ++i) {
    double sq = w[i] * w[i] / sum;
    window_sq_[i] = static_cast<float>(sq);
    w4 += sq * sq;
  }
  sum_w4_ = static_cast<float>(w4);
}

void PitchTracker::Reset() {
  prev_period_ = 100;
  prev_err1_ = 0;
  prev_err2_ = 0;
  last_error_ = 1;
}

void PitchTracker::Follow(float period) {
  if (std::fabs(period - prev_period_) > 0.25f * prev_period_) prev_period_ = std::clamp(period, kMinPeriod, kMaxPeriod);
}

float PitchTracker::ErrorAt(float period) const {
  if (energy_ <= 0) return 1.0f;
  float sum = corr_[0];
  for (float lag = period; lag <= static_cast<float>(kMaxLag); lag += period) {
    int i = static_cast<int>(lag);
    float frac = lag - static_cast<float>(i);
    sum += 2.0f * (corr_[i] + frac * (corr_[i + 1] - corr_[i]));
  }
  float e = (energy_ - period * sum) / (energy_ * (1.0f - period * sum_w4_));
  return std::clamp(e, 0.0f, 1.0f);
}

float PitchTracker::Track(const float* centre) {
  const int n = 2 * kHalfWindow + 1;
  const float* s = centre - kHalfWindow;
  std::array<float, 2 * kHalfWindow + 1 + kMaxLag + 1> sw{};
  double energy = 0;
  for (int i = 0; i < n; ++i) {
    sw[i] = s[i] * window_sq_[i];
    energy += static_cast<double>(s[i]) * sw[i];
  }
  energy_ = static_cast<float>(energy);
  // Too quiet to tell: keep the track and call it aperiodic.
  if (energy_ < 1e-3f) {
    last_error_ = 1.0f;
    prev_err2_ = prev_err1_;
    prev_err1_ = 1.0f;
    return prev_period_;
  }
  for (int lag = 0; lag <= kMaxLag; ++lag) {
    float acc = 0;
    for (int i = 0; i + lag < n; ++i) acc += sw[i] * sw[i + lag];
    corr_[lag] = acc;
  }
  corr_[kMaxLag + 1] = corr_[kMaxLag];
  for (int c = 0; c < kCandidates; ++c) err_[c] = ErrorAt(PeriodOf(c));

  // Look-back: the best period near the last one.
  int lo = CandidateOf(0.8f * prev_period_);
  int hi = CandidateOf(1.2f * prev_period_);
  int back = lo;
  for (int c = lo; c <= hi; ++c) {
    if (err_[c] < err_[back]) back = c;
  }
  float back_score = err_[back] + prev_err1_ + prev_err2_;

  int best = back;
  if (back_score > kTrackAccept) {
    // Best period overall, then prefer a sub-multiple that is nearly as good:
    // a period of two or three pitch cycles fits periodic speech as well.
    int fwd = 0;
    for (int c = 1; c < kCandidates; ++c) {
      if (err_[c] < err_[fwd]) fwd = c;
    }
    float p_fwd = PeriodOf(fwd);
    for (int div = 5; div >= 2; --div) {
      float sub = p_fwd / static_cast<float>(div);
      if (sub < kMinPeriod) continue;
      int c = CandidateOf(sub);
      int c_best = c;
      for (int k = std::max(0, c - 1); k <= std::min(kCandidates - 1, c + 1); ++k) {
        if (err_[k] < err_[c_best]) c_best = k;
      }
      float es = err_[c_best];
      float ef = err_[fwd];
      if ((es <= 0.28f && es <= 1.7f * ef) || (es <= 0.13f && es <= 3.5f * ef) || es <= 0.02f) {
        fwd = c_best;
        break;
      }
    }
    if (back_score > 3.0f * err_[fwd]) best = fwd;
  }

  float period = PeriodOf(best);
  last_error_ = err_[best];
  prev_err2_ = prev_err1_;
  prev_err1_ = last_error_;
  prev_period_ = period;
  return period;
}

}  // namespace corvimesh::opendmr
