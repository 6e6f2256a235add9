// What a radio reads from the bursts of a call, through the independent
// decoder of tests/dmrfec: the sync pattern, the slot type and EMB as
// codewords, the full LC of the header and terminator, and the embedded LC
// of every superframe.
//
//   auto lc = test::ReadFullLC(tx.Header());
//   if (!lc) ADD_FAILURE() << lc.error().message();
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "dmrfec/bptc.h"
#include "hbp/voice.h"

namespace corvimesh::hbp::test {

// The link control of a voice LC header or a terminator, after checking the
// data sync pattern and the slot type (colour code `colorCode`, data type
// matching the DMRD flags).
[[nodiscard]] Result<dmrfec::LinkControl> ReadFullLC(const Voice& v, std::uint8_t colorCode = 1);

// The embedded LC of each whole superframe (bursts A to F in order) among
// `bursts`, after checking the voice sync of A and the EMB of B to F.
[[nodiscard]] Result<std::vector<dmrfec::LinkControl>> ReadEmbeddedLCs(const std::vector<Voice>& bursts,
                                                                        std::uint8_t colorCode = 1);

// FLCO, destination and source of a voice LC.
struct VoiceLC {
  int flco = 0;
  std::uint32_t dst = 0;
  std::uint32_t src = 0;
};
VoiceLC Fields(const dmrfec::LinkControl& lc);

}  // namespace corvimesh::hbp::test
