// What turns the frames of one kind of stream into speech for the player:
// decoding a frame, concealing a lost one. Implementations: AMBE+2 frames
// (ambe_voice.h) and Opus packets (opus_voice.h).
//
// Threads: used by the player's task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "playout/jitter_buffer.h"

namespace corvimesh::playout {

class Voice {
 public:
  virtual ~Voice() = default;

  // Samples of one frame.
  virtual std::size_t FrameSamples() const = 0;
  // A new call: nothing of the last talker's state carries over.
  virtual void Reset() = 0;
  // One received frame into `out` (FrameSamples long); false when it cannot
  // be decoded, and then the caller conceals it.
  virtual bool Decode(std::span<const std::uint8_t> frame, std::span<std::int16_t> out) = 0;
  // A frame that did not arrive; `next` is the one after it when it is at
  // hand. Never digital silence: after a few losses the speech fades to a
  // faint noise.
  virtual void Conceal(const Payload* next, std::span<std::int16_t> out) = 0;
  // The same for a lost frame whose first buffered successor, `next`, is
  // `nextIn` frames on (the gap between is lost too). Voices that can
  // rebuild a whole gap at once from its successor override this.
  virtual void ConcealGap(const Payload* next, std::uint64_t nextIn, std::span<std::int16_t> out) {
    Conceal(nextIn == 1 ? next : nullptr, out);
  }
};

// True when a frame of speech is quiet enough to drop unheard.
bool IsQuiet(std::span<const std::int16_t> samples);

// Fills `out` with a faint noise, far below speech: what a muted frame plays,
// so that a call never has a hole of digital silence.
void FaintNoise(std::span<std::int16_t> out, std::uint32_t& state);

}  // namespace corvimesh::playout
