// Opus packets of one 20 ms frame for the player. A lost packet is rebuilt
// from the in-band FEC data of the next one when that is at hand, otherwise
// by the decoder's packet-loss concealment; when that has faded out, a faint
// noise keeps the call from falling into digital silence.
#pragma once

#include <cstdint>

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
  bool Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) override;
  void Conceal(const Payload* next, std::span<std::int16_t> out) override;

  std::uint64_t FecRecovered() const { return fecRecovered_; }

 private:
  vocoder::OpusDecoder& decoder_;
  const std::size_t frameSamples_;
  std::uint32_t noise_ = 0x9E3779B9;
  std::uint64_t fecRecovered_ = 0;
};

}  // namespace corvimesh::playout
