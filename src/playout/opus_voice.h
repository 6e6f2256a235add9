// Opus packets for the player, on a grid of 20 ms frames. A packet of 40 or
// 60 ms takes two or three frames of the buffer: the packet itself, then
// empty continuation frames that play the rest of its samples.
//
// A lost packet is rebuilt from the in-band FEC data of the next one when
// that is at hand (for the whole gap at once: FEC must be asked for the
// lost duration, not a part of it), otherwise by the decoder's packet-loss
// concealment; when that has faded out, a faint noise keeps the call from
// falling into digital silence.
#pragma once

#include <cstdint>
#include <vector>

#include "playout/voice.h"
#include "vocoder/opus_codec.h"

namespace corvimesh::playout {

class OpusVoice final : public Voice {
 public:
  // `decoder` must outlive the voice; `frameSamples` is one 20 ms frame at
  // its rate.
  OpusVoice(vocoder::OpusDecoder& decoder, std::size_t frameSamples)
      : decoder_(decoder), frameSamples_(frameSamples) {}

  std::size_t FrameSamples() const override { return frameSamples_; }
  void Reset() override;
  // A packet, or an empty continuation frame of the packet before it.
  bool Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) override;
  void Conceal(const Payload* next, std::span<std::int16_t> out) override { ConcealGap(next, 1, out); }
  void ConcealGap(const Payload* next, std::uint64_t nextIn, std::span<std::int16_t> out) override;

  std::uint64_t FecRecovered() const { return fecRecovered_; }

 private:
  // Plays the next frame of `pending_`; false when nothing is pending.
  bool TakePending(std::span<std::int16_t> out);

  vocoder::OpusDecoder& decoder_;
  const std::size_t frameSamples_;
  // Decoded samples not played yet: the rest of a long packet or of a gap.
  std::vector<std::int16_t> pending_;
  std::size_t pendingAt_ = 0;
  std::uint32_t noise_ = 0x9E3779B9;
  std::uint64_t fecRecovered_ = 0;
};

}  // namespace corvimesh::playout
