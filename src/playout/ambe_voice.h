// AMBE+2 frames (9 bytes, 20 ms, 8 kHz) for the player. A lost frame repeats
// the last good frame's speech model, fading, and after a few losses in a row
// the speech is muted (a faint noise), as a DMR decoder does on frame repeat
// and mute.
#pragma once

#include <array>
#include <cstdint>

#include "playout/voice.h"
#include "vocoder/ambe_decoder.h"

namespace corvimesh::playout {

// Repeats before muting, and each repeat's gain relative to the one before.
inline constexpr int kAmbeRepeats = 4;
inline constexpr double kAmbeRepeatFade = 0.85;

class AmbeVoice final : public Voice {
 public:
  // `decoder` must outlive the voice.
  explicit AmbeVoice(vocoder::Decoder& decoder) : decoder_(decoder) {}

  std::size_t FrameSamples() const override { return vocoder::Decoder::Block{}.size(); }
  void Reset() override;
  bool Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) override;
  void Conceal(const Payload* next, std::span<std::int16_t> out) override;

 private:
  vocoder::Decoder& decoder_;
  std::optional<vocoder::Decoder::Frame> lastGood_;
  int lost_ = 0;
  std::uint32_t noise_ = 0x2545F491;
};

}  // namespace corvimesh::playout
