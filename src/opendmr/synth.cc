#include "opendmr/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opendmr/tables.h"

namespace corvimesh::opendmr {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * kPi;
constexpr int N = kBlockSamples;
constexpr int kNoise = 256;
constexpr int kNoiseBits = 8;
// Block samples 0..kPrevEnd-1 hear the previous frame, kCurStart..N-1 the
// current one (the synthesis window's support).
constexpr int kPrevEnd = 105;
constexpr int kCurStart = 56;
// The current frame's noise sample m plays at block sample m + kNoiseOffset.
constexpr int kNoiseOffset = N - kNoise / 2;
// Mean power of an unvoiced band per squared magnitude: a little below
// voiced speech, which measured clearer than an equal level.
constexpr float kUnvoicedPower = 1.2f;
// Harmonics past the model's last run up to this frequency (3.92 kHz), each
// kTopBandFade of the one below, starting from the last two's mean power.
constexpr float kTopBandEdge = 0.98f * kPi;
constexpr float kTopBandFade = 0.8f;
// Harmonics voiced in two frames whose fundamentals differ by less than this
// share glide from one to the other instead of cross-fading.
constexpr float kGlideRange = 0.3f;
// Overall trim (+0.9 dB) centring the output level on the reference
// receiver's.
constexpr float kOutputTrim = 1.1091754f;
constexpr int kPhasors = 1024;
constexpr uint32_t kInitialSeed = 0x2545F491u;

struct Tables {
  float prev_window[N];  // w_s(n)
  float cur_window[N];   // w_s(n - N)
  float prev_noise[N];   // constant-power cross-fade of the noise
  float cur_noise[N];
  std::complex<float> twiddle[kNoise / 2];  // e^{+i 2 pi k / 256}
  uint8_t bit_reverse[kNoise];
  std::complex<float> phasor[kPhasors];
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t{};
    for (int n = 0; n < N; ++n) {
      const float a = kSynthesisWindow[n + 160];
      const float b = kSynthesisWindow[n];
      t.prev_window[n] = a;
      t.cur_window[n] = b;
      const float norm = std::sqrt(a * a + b * b);
      t.prev_noise[n] = norm > 0.0f ? a / norm : 0.0f;
      t.cur_noise[n] = norm > 0.0f ? b / norm : 0.0f;
    }
    for (int k = 0; k < kNoise / 2; ++k) {
      t.twiddle[k] = std::polar(1.0f, static_cast<float>(2.0 * std::numbers::pi * k / kNoise));
    }
    for (int i = 0; i < kNoise; ++i) {
      int r = 0;
      for (int b = 0; b < kNoiseBits; ++b) r |= ((i >> b) & 1) << (kNoiseBits - 1 - b);
      t.bit_reverse[i] = static_cast<uint8_t>(r);
    }
    for (int i = 0; i < kPhasors; ++i) {
      t.phasor[i] = std::polar(1.0f, static_cast<float>(2.0 * std::numbers::pi * i / kPhasors));
    }
    return t;
  }();
  return t;
}

// In-place inverse DFT without scaling: x[m] = sum_k X[k] e^{+i 2 pi k m / 256}.
void inverseFft(std::array<std::complex<float>, kNoise>& x, const Tables& t) {
  for (int i = 0; i < kNoise; ++i) {
    const int r = t.bit_reverse[i];
    if (r > i) std::swap(x[i], x[r]);
  }
  for (int half = 1, step = kNoise / 2; half < kNoise; half *= 2, step /= 2) {
    for (int start = 0; start < kNoise; start += 2 * half) {
      for (int j = 0; j < half; ++j) {
        const std::complex<float> w = t.twiddle[j * step];
        const std::complex<float> odd = x[start + j + half];
        const std::complex<float> v(w.real() * odd.real() - w.imag() * odd.imag(),
                                    w.real() * odd.imag() + w.imag() * odd.real());
        const std::complex<float> even = x[start + j];
        x[start + j] = even + v;
        x[start + j + half] = even - v;
      }
    }
  }
}

float wrapPhase(float phase) { return phase - kTwoPi * std::floor((phase + kPi) / kTwoPi); }

// Adds amp * cos(phase + omega * i) to acc[i] for i = 0..count-1.
void addOscillator(float* acc, int count, float amp, float phase, float omega) {
  float re = amp * std::cos(phase);
  float im = amp * std::sin(phase);
  const float c = std::cos(omega);
  const float s = std::sin(omega);
  for (int i = 0; i < count; ++i) {
    acc[i] += re;
    const float next = re * c - im * s;
    im = re * s + im * c;
    re = next;
  }
}

}  // namespace

void Synthesizer::Reset() {
  const ModelParams initial = InitialModelParams();
  prev_ = Played{.w0 = initial.w0, .harmonics = initial.harmonics};
  prev_phase_.fill(0.0f);
  // Harmonics start spread in phase (a quadratic law) rather than aligned:
  // the spread persists as the phases run on, keeping the waveform's peaks
  // low, so the 16-bit limit clips far less of loud voiced speech.
  for (int l = 0; l < kPlayedSlots; ++l) {
    psi_[l] = wrapPhase(kPi * static_cast<float>(l * l) / 12.0f);
  }
  prev_noise_.fill(0.0f);
  seed_ = kInitialSeed;
}

uint32_t Synthesizer::nextRandom() {
  seed_ = seed_ * 1664525u + 1013904223u;
  return seed_;
}

void Synthesizer::Render(const ModelParams& model, const std::array<float, kHarmonicSlots>& magnitude,
                         float out[kBlockSamples]) {
  Played frame;
  frame.w0 = model.w0;
  frame.harmonics = model.harmonics;
  std::copy(model.voiced.begin(), model.voiced.end(), frame.voiced.begin());
  std::copy(magnitude.begin(), magnitude.end(), frame.magnitude.begin());
  const int L = model.harmonics;
  if (L >= 2) {
    const int top = std::min(kPlayedSlots - 1, static_cast<int>(kTopBandEdge / model.w0));
    float m = std::sqrt(0.5f * (magnitude[L] * magnitude[L] + magnitude[L - 1] * magnitude[L - 1]));
    for (int l = L + 1; l <= top; ++l) {
      m *= kTopBandFade;
      frame.magnitude[l] = m;
      frame.voiced[l] = model.voiced[L];
    }
    frame.harmonics = std::max(L, top);
  }

  std::fill(out, out + N, 0.0f);
  renderVoiced(frame, out);
  renderUnvoiced(frame, out);
  for (int n = 0; n < N; ++n) out[n] *= kOutputTrim;

  prev_ = frame;
}

void Synthesizer::renderVoiced(const Played& frame, float out[kBlockSamples]) {
  const Tables& t = tables();
  const int L = frame.harmonics;
  const float w0 = frame.w0;
  const auto& magnitude = frame.magnitude;
  const float pw0 = prev_.w0;

  // Phases: each harmonic runs on at the mean of the two fundamentals; above
  // the lowest quarter, a random part grows with the share of unvoiced
  // harmonics, so noisy frames do not buzz.
  int unvoiced = 0;
  for (int l = 1; l <= L; ++l) unvoiced += frame.voiced[l] ? 0 : 1;
  const float spread = static_cast<float>(unvoiced) / static_cast<float>(L);
  std::array<float, kPlayedSlots> phase;
  phase[0] = 0.0f;
  const float advance = (pw0 + w0) * static_cast<float>(N) / 2.0f;
  for (int l = 1; l < kPlayedSlots; ++l) {
    psi_[l] = wrapPhase(psi_[l] + advance * static_cast<float>(l));
    phase[l] = psi_[l];
    if (l > L / 4) {
      const float r = static_cast<float>(nextRandom() >> 8) * (kTwoPi / 16777216.0f) - kPi;
      phase[l] = wrapPhase(phase[l] + spread * r);
    }
  }

  float prev_sum[kPrevEnd] = {};
  float cur_sum[N - kCurStart] = {};
  const bool steady = std::fabs(w0 - pw0) < kGlideRange * w0;
  const int top = std::max(L, prev_.harmonics);
  for (int l = 1; l <= top; ++l) {
    const bool pv = l <= prev_.harmonics && prev_.voiced[l] && prev_.magnitude[l] != 0.0f;
    const bool cv = l <= L && frame.voiced[l] && magnitude[l] != 0.0f;
    const float fl = static_cast<float>(l);
    if (pv && cv && steady) {
      // One oscillator gliding from the previous frame's frequency and phase
      // to the current ones, amplitude interpolated linearly.
      const float dphi = phase[l] - prev_phase_[l] - advance * fl;
      const float domega = wrapPhase(dphi) / static_cast<float>(N);
      const float a = fl * pw0 + domega;
      const float b = fl * (w0 - pw0) / (2.0f * static_cast<float>(N));
      // theta(n) = phi(-1) + a n + b n^2; its step from n to n+1 is a + b (2n + 1).
      std::complex<float> z = std::polar(1.0f, prev_phase_[l]);
      std::complex<float> step = std::polar(1.0f, a + b);
      const std::complex<float> chirp = std::polar(1.0f, 2.0f * b);
      const float m0 = prev_.magnitude[l];
      const float dm = (magnitude[l] - m0) / static_cast<float>(N);
      for (int n = 0; n < N; ++n) {
        out[n] += (m0 + dm * static_cast<float>(n)) * z.real();
        z *= step;
        step *= chirp;
      }
      continue;
    }
    if (pv) addOscillator(prev_sum, kPrevEnd, prev_.magnitude[l], prev_phase_[l], fl * pw0);
    if (cv) {
      const float start = phase[l] + fl * w0 * static_cast<float>(kCurStart - N);
      addOscillator(cur_sum, N - kCurStart, magnitude[l], wrapPhase(start), fl * w0);
    }
  }
  for (int n = 0; n < kPrevEnd; ++n) out[n] += t.prev_window[n] * prev_sum[n];
  for (int n = kCurStart; n < N; ++n) out[n] += t.cur_window[n] * cur_sum[n - kCurStart];

  prev_phase_ = phase;
}

void Synthesizer::renderUnvoiced(const Played& frame, float out[kBlockSamples]) {
  const Tables& t = tables();
  const float bins_per_radian = static_cast<float>(kNoise) / kTwoPi;
  spectrum_.fill(0.0f);
  bool any = false;
  for (int l = 1; l <= frame.harmonics; ++l) {
    const float m = frame.magnitude[l];
    if (frame.voiced[l] || m == 0.0f) continue;
    const float fl = static_cast<float>(l);
    const int lo = std::clamp(static_cast<int>(std::ceil((fl - 0.5f) * frame.w0 * bins_per_radian)), 1, kNoise / 2);
    const int hi = std::clamp(static_cast<int>(std::ceil((fl + 0.5f) * frame.w0 * bins_per_radian)), 1, kNoise / 2);
    if (hi <= lo) continue;
    // Equal amplitudes on the band's bins, random phases: the band carries
    // exactly its share of power, every frame.
    const float amp = std::sqrt(2.0f * kUnvoicedPower * m * m / static_cast<float>(hi - lo));
    for (int k = lo; k < hi; ++k) spectrum_[k] = amp * t.phasor[nextRandom() >> (32 - 10)];
    any = true;
  }
  std::array<float, kNoise> cur{};
  if (any) {
    inverseFft(spectrum_, t);
    for (int m = 0; m < kNoise; ++m) cur[m] = spectrum_[m].real();
  }
  for (int n = 0; n < kPrevEnd; ++n) out[n] += t.prev_noise[n] * prev_noise_[n + kNoise / 2];
  for (int n = kCurStart; n < N; ++n) out[n] += t.cur_noise[n] * cur[n - kNoiseOffset];
  prev_noise_ = cur;
}

}  // namespace corvimesh::opendmr
