#include "opendmr/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "opendmr/dequantize.h"
#include "opendmr/tables.h"

namespace corvimesh::opendmr {

namespace {

constexpr double kPi = std::numbers::pi;
// Harmonics are fitted up to 0.9254 of Nyquist, where the decoder stops.
constexpr int kTopBin = 118;
// Below this mean square (input units) a frame is treated as silence.
constexpr float kSilencePower = 4.0f;
// Pitch indices whose period lies this close to the tracker's estimate
// compete in the harmonic fit.
constexpr float kPitchSearchSpan = 1.5f;
constexpr float kLowpassCutoffHz = 1000.0f;
// Share of the spectrum's energy below the chosen pitch's first harmonic
// band that sends the search on to multiples of the period, up to this one.
constexpr float kLowEnergyShare = 0.25f;
constexpr int kMaxPeriodMultiple = 6;

}  // namespace

SpeechAnalyzer::SpeechAnalyzer() {
  // Low-pass for the pitch tracker: windowed sinc, unity gain at DC.
  const int half = kLowpassTaps / 2;
  double fc = kLowpassCutoffHz / 8000.0;
  double sum = 0;
  std::array<double, kLowpassTaps> taps{};
  for (int i = 0; i < kLowpassTaps; ++i) {
    int n = i - half;
    double sinc = n == 0 ? 2 * fc : std::sin(2 * kPi * fc * n) / (kPi * n);
    double w = 0.54 + 0.46 * std::cos(kPi * n / (half + 1));
    taps[i] = sinc * w;
    sum += taps[i];
  }
  for (int i = 0; i < kLowpassTaps; ++i) lowpass_taps_[i] = static_cast<float>(taps[i] / sum);

  const int n = 2 * kHalfSpectral + 1;
  double power = 0;
  for (int i = 0; i < n; ++i) {
    double w = 0.54 - 0.46 * std::cos(2 * kPi * (i + 1) / (n + 1));
    window_[i] = static_cast<float>(w);
    power += w * w;
  }
  window_power_ = static_cast<float>(power * kFftSize);
  // The window's transform (real: the window is symmetric about the FFT
  // origin), finely sampled so harmonics between bins can be fitted.
  for (size_t t = 0; t < window_table_.size(); ++t) {
    double offset = static_cast<double>(t) / kWindowTableSteps;
    double acc = 0;
    for (int i = 0; i < n; ++i) acc += window_[i] * std::cos(2 * kPi * offset * (i - kHalfSpectral) / kFftSize);
    window_table_[t] = t + 1 < window_table_.size() ? static_cast<float>(acc) : 0.0f;
  }
  for (int k = 0; k < kFftSize / 2; ++k) {
    twiddle_[k] = std::polar(1.0f, static_cast<float>(-2 * kPi * k / kFftSize));
  }
  for (int i = 0; i < kFftSize; ++i) {
    int r = 0;
    for (int b = 1, v = i; b < kFftSize; b <<= 1, v >>= 1) r = (r << 1) | (v & 1);
    bit_reverse_[i] = static_cast<uint16_t>(r);
  }
  Reset();
}

void SpeechAnalyzer::Reset() {
  speech_.fill(0);
  lowpass_.fill(0);
  dc_in_ = 0;
  dc_out_ = 0;
  tracker_.Reset();
  prev_voiced_.fill(0);
  energy_max_ = 0;
}

float SpeechAnalyzer::WindowAt(float offset_bins) const {
  float x = std::fabs(offset_bins) * kWindowTableSteps;
  if (x >= kWindowTableSpan * kWindowTableSteps) return 0.0f;
  int i = static_cast<int>(x);
  float frac = x - static_cast<float>(i);
  return window_table_[i] + frac * (window_table_[i + 1] - window_table_[i]);
}

void SpeechAnalyzer::Spectrum() {
  // The windowed segment with its centre at the FFT origin, so the window's
  // own transform stays real.
  std::array<std::complex<float>, kFftSize> x{};
  for (int i = -kHalfSpectral; i <= kHalfSpectral; ++i) {
    x[(i + kFftSize) % kFftSize] = speech_[kCentre + i] * window_[i + kHalfSpectral];
  }
  for (int i = 0; i < kFftSize; ++i) spectrum_[bit_reverse_[i]] = x[i];
  for (int len = 2; len <= kFftSize; len <<= 1) {
    int half = len / 2;
    int step = kFftSize / len;
    for (int start = 0; start < kFftSize; start += len) {
      for (int k = 0; k < half; ++k) {
        std::complex<float> t = twiddle_[k * step] * spectrum_[start + k + half];
        spectrum_[start + k + half] = spectrum_[start + k] - t;
        spectrum_[start + k] += t;
      }
    }
  }
}

SpeechAnalyzer::Fit SpeechAnalyzer::FitHarmonic(float bin_spacing, int l, int top_bin) const {
  float centre = bin_spacing * static_cast<float>(l);
  int lo = std::max(1, static_cast<int>(std::ceil(centre - 0.5f * bin_spacing)));
  int hi = std::min(top_bin, static_cast<int>(std::ceil(centre + 0.5f * bin_spacing)) - 1);
  float re = 0, im = 0, den = 0, energy = 0;
  for (int k = lo; k <= hi; ++k) {
    float w = WindowAt(static_cast<float>(k) - centre);
    re += spectrum_[k].real() * w;
    im += spectrum_[k].imag() * w;
    den += w * w;
    energy += std::norm(spectrum_[k]);
  }
  float explained = den > 0 ? std::min(energy, (re * re + im * im) / den) : 0.0f;
  return {energy, explained};
}

float SpeechAnalyzer::EnergyBelowFirstHarmonic(int b0) const {
  int lo = static_cast<int>(std::ceil(0.5f * kAmbeW0table[b0] * kFftSize));
  float energy = 0;
  for (int k = 1; k < lo; ++k) energy += std::norm(spectrum_[k]);
  return energy;
}

float SpeechAnalyzer::PitchError(int b0) const {
  float spacing = kAmbeW0table[b0] * kFftSize;
  int count = static_cast<int>(static_cast<float>(kTopBin) / spacing + 0.5f);
  // Bins below the first harmonic's band count as unexplained: the model
  // cannot play them, and a high pitch must not win by leaving them out.
  float error = EnergyBelowFirstHarmonic(b0);
  for (int l = 1; l <= count; ++l) {
    Fit f = FitHarmonic(spacing, l, kTopBin);
    error += f.energy - f.explained;
  }
  return error;
}

int SpeechAnalyzer::BestPitchNear(float period, float* error) const {
  int best = -1;
  float best_error = 0;
  float best_gap = 1e9f;
  int nearest = 0;
  for (int b0 = 0; b0 < 120; ++b0) {
    float gap = std::fabs(1.0f / kAmbeW0table[b0] - period);
    if (gap < best_gap) {
      best_gap = gap;
      nearest = b0;
    }
    if (gap > kPitchSearchSpan) continue;
    float e = PitchError(b0);
    if (best < 0 || e < best_error) {
      best = b0;
      best_error = e;
    }
  }
  // The estimate lies between grid points wider apart than the span.
  if (best < 0) {
    best = nearest;
    best_error = PitchError(best);
  }
  *error = best_error;
  return best;
}

int SpeechAnalyzer::ChoosePitch(float period, float total) const {
  // Every pitch index near the estimate is scored by how much of the
  // spectrum its harmonics explain; all share one band of bins.
  float error = 0;
  int best = BestPitchNear(period, &error);
  // A period of two or three pitch cycles fits about as well as the true
  // one (its extra harmonics fall in the valleys) and, once tracked, would
  // stay: prefer the highest pitch that explains the spectrum as well, give
  // or take 1% of its energy.
  for (int div = 3; div >= 2; --div) {
    float sub = period / static_cast<float>(div);
    if (sub < 1.0f / kAmbeW0table[0] - 1.0f) continue;
    float sub_error = 0;
    int b0 = BestPitchNear(sub, &sub_error);
    if (sub_error <= error + 0.01f * total) return b0;
  }
  // Much of the energy under the first harmonic (a low voice or murmur the
  // tracker locked onto a harmonic of): a multiple of the period, whose
  // harmonics reach down there, may explain the spectrum better.
  if (EnergyBelowFirstHarmonic(best) > kLowEnergyShare * total) {
    for (int mult = 2; mult <= kMaxPeriodMultiple; ++mult) {
      float longer = period * static_cast<float>(mult);
      if (longer > 1.0f / kAmbeW0table[119] + 1.0f) break;
      float longer_error = 0;
      int b0 = BestPitchNear(longer, &longer_error);
      if (longer_error < error) {
        error = longer_error;
        best = b0;
      }
    }
  }
  return best;
}

void SpeechAnalyzer::Analyze(const float* samples, SpeechModel& model) {
  std::memmove(speech_.data(), speech_.data() + kSpeechFrame, (kBuffer - kSpeechFrame) * sizeof(float));
  std::memmove(lowpass_.data(), lowpass_.data() + kSpeechFrame, (kBuffer - kSpeechFrame) * sizeof(float));
  for (int i = 0; i < kSpeechFrame; ++i) {
    // DC blocker, pole at 0.99 (about 13 Hz).
    float out = samples[i] - dc_in_ + 0.99f * dc_out_;
    dc_in_ = samples[i];
    dc_out_ = out;
    speech_[kBuffer - kSpeechFrame + i] = out;
  }
  for (int i = kBuffer - kSpeechFrame; i < kBuffer; ++i) {
    float acc = 0;
    for (int t = 0; t < kLowpassTaps; ++t) acc += lowpass_taps_[t] * speech_[i - t];
    lowpass_[i] = acc;
  }

  // The low-pass delays by half its length; centre the tracker on the same
  // instant as the spectrum.
  float period = tracker_.Track(lowpass_.data() + kCentre + kLowpassTaps / 2);
  Spectrum();

  float low = 0, high = 0;
  for (int k = 0; k < kFftSize / 4; ++k) low += std::norm(spectrum_[k]);
  for (int k = kFftSize / 4; k < kFftSize / 2; ++k) high += std::norm(spectrum_[k]);
  float total = low + high;
  float mean_square = 2.0f * total / window_power_;

  float fit_total = 0;
  for (int k = 1; k <= kTopBin; ++k) fit_total += std::norm(spectrum_[k]);
  int b0 = ChoosePitch(period, fit_total);
  tracker_.Follow(1.0f / kAmbeW0table[b0]);
  model.b0 = b0;
  model.f0 = kAmbeW0table[b0];
  model.harmonics = kAmbeLtable[b0];
  model.silent = mean_square < kSilencePower;
  model.amplitude.fill(0);
  model.column_voiced.fill(0);

  float spacing = model.f0 * kFftSize;
  std::array<float, kVoicingColumns> col_energy{};
  std::array<float, kVoicingColumns> col_error{};
  for (int l = 1; l <= model.harmonics; ++l) {
    Fit f = FitHarmonic(spacing, l, kFftSize / 2 - 1);
    model.amplitude[l] = 2.0f * std::sqrt(f.energy / window_power_);
    int col = VoicingColumn(l, model.f0);
    col_energy[col] += f.energy;
    col_error[col] += f.energy - f.explained;
  }
  if (model.silent) {
    prev_voiced_.fill(0);
    return;
  }

  // Thresholds relax for quiet frames and for frames whose energy sits high.
  if (total > energy_max_) {
    energy_max_ = 0.5f * (energy_max_ + total);
  } else {
    energy_max_ = 0.99f * energy_max_ + 0.01f * total;
  }
  float factor = (total + 0.0025f * energy_max_) / (total + 0.01f * energy_max_);
  if (low < 5.0f * high) factor *= std::sqrt(low / (5.0f * high));
  bool aperiodic = tracker_.error() > 0.55f;
  for (int j = 0; j < kVoicingColumns; ++j) {
    if (col_energy[j] <= 0 || (aperiodic && j > 0)) continue;
    float x = static_cast<float>((j + 0.5) * kPi / 8.0 / 3.0);
    float threshold = prev_voiced_[j] ? 0.5625f - 0.1741f * x : 0.45f - 0.1393f * x;
    model.column_voiced[j] = col_error[j] / col_energy[j] < threshold * factor ? 1 : 0;
  }
  prev_voiced_ = model.column_voiced;
}

}  // namespace corvimesh::opendmr
