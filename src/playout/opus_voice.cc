#include "playout/opus_voice.h"

#include <algorithm>

namespace corvimesh::playout {
namespace {

// Copies `pcm` into `out`, padding a short result with the faint noise.
void Place(const std::vector<std::int16_t>& pcm, std::span<std::int16_t> out, std::uint32_t& noise) {
  const std::size_t n = std::min(pcm.size(), out.size());
  std::copy_n(pcm.begin(), n, out.begin());
  if (n < out.size()) FaintNoise(out.subspan(n), noise);
}

}  // namespace

void OpusVoice::Reset() { decoder_.ResetState(); }

bool OpusVoice::Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) {
  if (frame.empty()) return false;
  auto pcm = decoder_.Decode(frame, static_cast<int>(frameSamples_));
  if (!pcm || pcm->size() != frameSamples_) return false;
  Place(*pcm, out, noise_);
  return true;
}

void OpusVoice::Conceal(const Payload* next, std::span<std::int16_t> out) {
  Result<std::vector<std::int16_t>> pcm = Fail(vocoder::kErrOpus);
  if (next != nullptr && !next->empty()) {
    pcm = decoder_.DecodeFec(*next, static_cast<int>(frameSamples_));
    if (pcm) ++fecRecovered_;
  }
  if (!pcm) pcm = decoder_.Decode({}, static_cast<int>(frameSamples_));
  if (!pcm) {
    FaintNoise(out, noise_);
    return;
  }
  Place(*pcm, out, noise_);
  // Concealment that has faded to nothing would be a hole of silence.
  if (std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; })) FaintNoise(out, noise_);
}

}  // namespace corvimesh::playout
