// Speech analysis of the encoder: for each 20 ms frame, the model a
// half-rate decoder can play back — a pitch already on the pitch index grid
// (b0), voicing per 500 Hz column, and the amplitude of every harmonic.
//
// The analysed instant lags the newest input sample by kDelay samples; that
// is the encoder's whole algorithmic delay, kept small on purpose (the
// decoder adds none of its own beyond its frame).
//
// One analyser per encoder; not thread-safe; allocates nothing per frame.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "opendmr/pitch.h"

namespace corvimesh::opendmr {

inline constexpr int kSpeechFrame = 160;
inline constexpr int kMaxHarmonics = 56;
inline constexpr int kVoicingColumns = 8;

// The model of one frame, in input sample units (after the input gain).
struct SpeechModel {
  int b0 = 0;         // pitch index 0..119
  int harmonics = 0;  // L of b0
  float f0 = 0;       // cycles per sample, of b0
  bool silent = true;
  // Amplitude of harmonic l (index l = 1..L) as the sine of equal power.
  std::array<float, kMaxHarmonics + 1> amplitude{};
  // Voicing found per 500 Hz column (1 voiced).
  std::array<uint8_t, kVoicingColumns> column_voiced{};
};

class SpeechAnalyzer {
 public:
  static constexpr int kDelay = 160;

  SpeechAnalyzer();

  // Takes the next 160 samples (already scaled by the input gain) and
  // describes the frame centred kDelay samples before the newest of them.
  void Analyze(const float* samples, SpeechModel& model);

  void Reset();

 private:
  static constexpr int kBuffer = 480;
  static constexpr int kCentre = kBuffer - kDelay;
  static constexpr int kFftSize = 256;
  static constexpr int kHalfSpectral = 110;
  static constexpr int kLowpassTaps = 21;
  static constexpr int kWindowTableSteps = 32;  // per FFT bin
  static constexpr int kWindowTableSpan = 8;    // bins

  struct Fit {
    float energy;     // spectral energy of the harmonic's band
    float explained;  // part of it one window-shaped line explains
  };

  void Spectrum();
  float WindowAt(float offset_bins) const;
  Fit FitHarmonic(float bin_spacing, int l, int top_bin) const;
  float EnergyBelowFirstHarmonic(int b0) const;
  float PitchError(int b0) const;
  int BestPitchNear(float period, float* error) const;
  int ChoosePitch(float period, float total) const;

  std::array<float, kBuffer> speech_{};   // DC removed
  std::array<float, kBuffer> lowpass_{};  // for the pitch tracker
  float dc_in_ = 0;
  float dc_out_ = 0;
  std::array<float, kLowpassTaps> lowpass_taps_{};

  std::array<float, 2 * kHalfSpectral + 1> window_{};
  float window_power_ = 0;  // FFT size times sum of w^2
  std::array<float, kWindowTableSpan * kWindowTableSteps + 2> window_table_{};
  std::array<std::complex<float>, kFftSize> spectrum_{};
  std::array<std::complex<float>, kFftSize / 2> twiddle_{};
  std::array<uint16_t, kFftSize> bit_reverse_{};

  PitchTracker tracker_;
  std::array<uint8_t, kVoicingColumns> prev_voiced_{};
  float energy_max_ = 0;
};

}  // namespace corvimesh::opendmr
