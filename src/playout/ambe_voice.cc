#include "playout/ambe_voice.h"

#include <algorithm>
#include <cmath>

namespace corvimesh::playout {

void AmbeVoice::Reset() {
  decoder_.Reset();
  lastGood_.reset();
  lost_ = 0;
}

bool AmbeVoice::Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) {
  vocoder::Decoder::Frame f{};
  if (frame.size() != f.size()) return false;
  std::copy(frame.begin(), frame.end(), f.begin());
  auto decoded = decoder_.Decode(f);
  if (!decoded) return false;
  std::copy(decoded->samples.begin(), decoded->samples.end(), out.begin());
  lastGood_ = f;
  lost_ = 0;
  return true;
}

void AmbeVoice::Conceal(const Payload* /*next*/, std::span<std::int16_t> out) {
  ++lost_;
  if (lastGood_ && lost_ <= kAmbeRepeats) {
    // The decoder plays its last model (pitch, spectrum) again with the
    // synthesis phase carried on, so the repeat joins on.
    if (auto repeated = decoder_.Repeat()) {
      const double gain = std::pow(kAmbeRepeatFade, lost_);
      std::transform(repeated->begin(), repeated->end(), out.begin(),
                     [gain](std::int16_t s) { return static_cast<std::int16_t>(std::lround(s * gain)); });
      return;
    }
  }
  FaintNoise(out, noise_);
}

}  // namespace corvimesh::playout
