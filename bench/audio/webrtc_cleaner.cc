#include "webrtc_cleaner.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace corvimesh::audio {
namespace {

class WebRtcCleaner final : public MicCleaner {
 public:
  WebRtcCleaner() { Reset(); }
  bool ok() const { return apm_ != nullptr; }

  void Reset() override {
    apm_.reset(webrtc::AudioProcessing::Create());
    if (!apm_) return;
    apm_->high_pass_filter()->Enable(true);
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm_->noise_suppression()->Enable(true);
    apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm_->gain_control()->set_target_level_dbfs(9);
    apm_->gain_control()->set_compression_gain_db(9);
    apm_->gain_control()->enable_limiter(true);
    apm_->gain_control()->Enable(true);
    frame_.sample_rate_hz_ = kRate;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = kFrame;
  }

 private:
  void CleanFrame(std::span<std::int16_t, kFrame> frame) override {
    std::copy(frame.begin(), frame.end(), frame_.data_);
    if (apm_->ProcessStream(&frame_) == webrtc::AudioProcessing::kNoError) {
      std::copy(frame_.data_, frame_.data_ + kFrame, frame.begin());
    }
  }

  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::AudioFrame frame_;
};

}  // namespace

std::unique_ptr<MicCleaner> NewWebRtcCleaner() {
  auto c = std::make_unique<WebRtcCleaner>();
  if (!c->ok()) return nullptr;
  return c;
}

}  // namespace corvimesh::audio
