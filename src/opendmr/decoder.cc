#include "opendmr/decoder.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "opendmr/opendmr.h"

namespace corvimesh::opendmr {
namespace {

// Strength at which the enhancement's per-harmonic weights are played: the
// full weights sharpen formants, which lowers the spectral distance to the
// original speech a little but costs clearly more intelligibility than it
// gains.
constexpr float kEnhancementStrength = 0.15f;
// Share of the way back to unity gain the limiter goes each block (a time
// constant of about 4 s, so in effect a level for the rest of the over): a
// fast release moves each syllable's level about, which costs more
// intelligibility than the clipping it saves.
constexpr float kLimiterRelease = 0.005f;
// Samples over which a lower gain is reached when the first too-loud sample
// leaves room for it.
constexpr int kLimiterAttack = 32;

}  // namespace

void OutputLimiter::Process(const float in[kBlockSamples], int16_t out[kBlockSamples]) {
  float peak = 0.0f;
  int first = kBlockSamples;
  const float start = gain_;
  float scaled[kBlockSamples];
  for (int n = 0; n < kBlockSamples; ++n) {
    scaled[n] = in[n] * kOutputGain;
    const float a = std::fabs(scaled[n]);
    peak = std::max(peak, a);
    if (first == kBlockSamples && a * start > kCeiling) first = n;
  }
  const float wanted = peak > kCeiling ? kCeiling / peak : 1.0f;
  const float released = start + (1.0f - start) * kLimiterRelease;
  const float target = std::min(wanted, released);
  // Down before the first sample that needs it (at once if that is the
  // block's first), up gently across the whole block.
  const int ramp = target < start ? std::min(first, kLimiterAttack) : kBlockSamples;
  for (int n = 0; n < kBlockSamples; ++n) {
    const float g = n < ramp ? start + (target - start) * static_cast<float>(n + 1) / static_cast<float>(ramp) : target;
    out[n] = clamp16(scaled[n] * g);
  }
  gain_ = target;
}

FrameClass SpeechDecoder::DecodeFrame(const uint8_t frame[kFrameBytes], float out[kBlockSamples]) {
  uint8_t d[kParamBits];
  const FecCounts counts = decode_ambe_frame(frame, d);
  if (!counts.c0_uncorrectable) {
    repeats_ = 0;
    return DecodeBits(d, out);
  }
  if (++repeats_ <= kMaxRepeats) {
    Repeat(out);
    return ClassOfPitchIndex(GatherParams(d)[0]);
  }
  std::fill(out, out + kBlockSamples, 0.0f);
  Reset();
  return FrameClass::kErasure;
}

FrameClass SpeechDecoder::DecodeBits(const uint8_t d[kParamBits], float out[kBlockSamples]) {
  ModelParams model;
  const FrameClass cls = dequantizer_.Decode(GatherParams(d), model);
  if (cls == FrameClass::kErasure || cls == FrameClass::kTone) {
    std::fill(out, out + kBlockSamples, 0.0f);
    synth_.Reset();
    limiter_.Reset();
    return cls;
  }
  play(model, out);
  return cls;
}

void SpeechDecoder::Repeat(float out[kBlockSamples]) { play(dequantizer_.previous(), out); }

void SpeechDecoder::play(const ModelParams& model, float out[kBlockSamples]) {
  std::array<float, kHarmonicSlots> enhanced;
  EnhanceMagnitudes(model, kEnhancementStrength, enhanced);
  synth_.Render(model, enhanced, out);
}

}  // namespace corvimesh::opendmr

using corvimesh::opendmr::kBlockSamples;
using corvimesh::opendmr::kParamBits;

extern "C" opendmr_decoder* opendmr_decoder_create(void) { return new (std::nothrow) opendmr_decoder(); }

extern "C" void opendmr_decoder_destroy(opendmr_decoder* decoder) { delete decoder; }

extern "C" void opendmr_decoder_reset(opendmr_decoder* decoder) {
  if (decoder != nullptr) decoder->speech.Reset();
}

extern "C" int opendmr_decode(opendmr_decoder* decoder, const unsigned char frame[9], short samples[160],
                              int* errors) {
  if (decoder == nullptr || frame == nullptr || samples == nullptr) return 0;
  float out[kBlockSamples];
  decoder->speech.DecodeFrame(frame, out);
  decoder->speech.ToPcm(out, samples);
  if (errors != nullptr) *errors = 0;
  return 1;
}

extern "C" int opendmr_decode_repeat(opendmr_decoder* decoder, short samples[160]) {
  if (decoder == nullptr || samples == nullptr) return 0;
  float out[kBlockSamples];
  decoder->speech.Repeat(out);
  decoder->speech.ToPcm(out, samples);
  return 1;
}
