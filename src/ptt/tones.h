// The short tones that tell the user, through their own speaker only, that
// the link has started sending and that the transmission has ended.
#pragma once

#include <cstdint>
#include <vector>

namespace corvimesh::ptt {

enum class Tone {
  kStart,  // one rising beep
  kEnd,    // two falling beeps
};

// The tone at `sampleRate` (8000 or 16000, the link's rate), about 0.1 s,
// at -20 dBFS with soft edges so that it does not click.
std::vector<std::int16_t> MakeTone(Tone tone, int sampleRate);

}  // namespace corvimesh::ptt
