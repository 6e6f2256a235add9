/*
 * Collects samples arriving in blocks of any length into fixed frames and runs each through the
 * Speex preprocessor for noise suppression and gain control. Process hands every full frame to
 * CleanFrame, which changes it in place, and holds a part frame for the next call, so blocks must
 * come in stream order.
 */
#include "audio/mic_cleaner.h"

#include <speex/speex_preprocess.h>

#include <algorithm>

namespace corvimesh::audio {

// The output can be longer than the input, and out must have room for it: were kFrame 160, 100
// held samples plus 250 new ones would write 320 and keep 30.
std::size_t MicCleaner::Process(std::span<const std::int16_t> in, std::span<std::int16_t> out) {
  std::size_t written = 0;
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kFrame - pendingCount_);
    std::ranges::copy(in.first(n), pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_));
    pendingCount_ += n;
    in = in.subspan(n);
    if (pendingCount_ < kFrame) break;
    CleanFrame(pending_);
    std::ranges::copy(pending_, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += kFrame;
    pendingCount_ = 0;
  }
  return written;
}

namespace {

struct StateFree {
  void operator()(SpeexPreprocessState* s) const { speex_preprocess_state_destroy(s); }
};

class SpeexCleaner final : public MicCleaner {
 public:
  explicit SpeexCleaner(const MicCleanerOptions& o) : options_(o) { Reset(); }

  bool ok() const { return state_ != nullptr; }

  void Reset() override {
    // A new state has lost the learned noise estimate and all settings, so the options are applied
    // again below.
    state_.reset(speex_preprocess_state_init(static_cast<int>(kFrame), kRate));
    if (!state_) return;
    // Suppression is a negative dB figure: -15 turns denoising on, 0 or more leaves it off.
    int denoise = options_.noiseSuppressDb < 0 ? 1 : 0;
    int suppress = options_.noiseSuppressDb;
    int agc = options_.agc ? 1 : 0;
    float level = options_.agcLevel;
    int maxGain = options_.agcMaxGainDb;
    int increment = options_.agcIncrementDb;
    int decrement = options_.agcDecrementDb;
    // Speex reads these through untyped pointers, so the AGC level must stay a float and the
    // others int.
    speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DENOISE, &denoise);
    if (denoise) speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC, &agc);
    if (agc) {
      speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
      speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain);
      speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC_INCREMENT, &increment);
      speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC_DECREMENT, &decrement);
    }
  }

 private:
  void CleanFrame(std::span<std::int16_t, kFrame> frame) override {
    if (state_) speex_preprocess_run(state_.get(), frame.data());
  }

  const MicCleanerOptions options_;
  std::unique_ptr<SpeexPreprocessState, StateFree> state_;
};

}  // namespace

std::unique_ptr<MicCleaner> NewMicCleaner(const MicCleanerOptions& options) {
  auto c = std::make_unique<SpeexCleaner>(options);
  // The constructor cannot return a failed Speex start, so it shows here as null.
  if (!c->ok()) return nullptr;
  return c;
}

}  // namespace corvimesh::audio
