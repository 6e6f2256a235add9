#include "playout/opus_voice.h"

#include <algorithm>

namespace corvimesh::playout {
namespace {

// Opus packets last at most 120 ms; a longer gap is concealed frame by frame.
constexpr std::uint64_t kMaxGapFrames = 6;

// Copies `pcm` into `out`, padding a short result with the faint noise.
void Place(std::span<const std::int16_t> pcm, std::span<std::int16_t> out, std::uint32_t& noise) {
  const std::size_t n = std::min(pcm.size(), out.size());
  std::copy_n(pcm.begin(), n, out.begin());
  if (n < out.size()) FaintNoise(out.subspan(n), noise);
}

bool AllZero(std::span<const std::int16_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::int16_t v) { return v == 0; });
}

}  // namespace

void OpusVoice::Reset() {
  decoder_.ResetState();
  pending_.clear();
  pendingAt_ = 0;
}

bool OpusVoice::TakePending(std::span<std::int16_t> out) {
  if (pendingAt_ >= pending_.size()) return false;
  Place(std::span(pending_).subspan(pendingAt_), out, noise_);
  pendingAt_ += out.size();
  // Concealment that has faded to nothing would be a hole of silence.
  if (AllZero(out)) FaintNoise(out, noise_);
  return true;
}

bool OpusVoice::Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) {
  if (frame.empty()) return TakePending(out);
  pending_.clear();
  pendingAt_ = 0;
  auto pcm = decoder_.Decode(frame, static_cast<int>(kMaxGapFrames * frameSamples_));
  if (!pcm || pcm->empty()) return false;
  pending_ = std::move(*pcm);
  return TakePending(out);
}

void OpusVoice::ConcealGap(const Payload* next, std::uint64_t nextIn, std::span<std::int16_t> out) {
  if (TakePending(out)) return;
  pending_.clear();
  pendingAt_ = 0;
  Result<std::vector<std::int16_t>> pcm = Fail(vocoder::kErrOpus);
  if (next != nullptr && !next->empty() && nextIn >= 1 && nextIn <= kMaxGapFrames) {
    // FEC rebuilds at most one frame of the next packet's length, and only
    // when asked for at least that much; libopus conceals the rest of the
    // gap before it.
    const int gap = static_cast<int>(nextIn * frameSamples_);
    auto fecFrame = vocoder::OpusFrameSamples(*next, decoder_.sampleRate());
    if (fecFrame && *fecFrame <= gap) {
      pcm = decoder_.DecodeFec(*next, gap);
      if (pcm) ++fecRecovered_;
    }
  }
  if (!pcm) pcm = decoder_.Decode({}, static_cast<int>(frameSamples_));
  if (!pcm) {
    FaintNoise(out, noise_);
    return;
  }
  pending_ = std::move(*pcm);
  (void)TakePending(out);
}

}  // namespace corvimesh::playout
