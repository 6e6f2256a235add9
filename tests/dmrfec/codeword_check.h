// An independent decoder for what the encoders produce, written from the
// codes' definitions (parity-check matrices, polynomial division, GF(2^8) by
// shift and add) rather than from the encoders' tables: a block that passes
// is a valid codeword of its code, and the data comes back from it.
//
//   auto lc = check::DecodeFullLC(EncodeHeaderLC(lc), check::kHeaderMask);
//   if (!lc) ADD_FAILURE() << lc.error().message();
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "dmrfec/bptc.h"
#include "dmrfec/embedded_lc.h"

namespace corvimesh::dmrfec::check {

// The RS(12,9) checksum masks of a voice LC header and a terminator.
inline constexpr std::uint8_t kHeaderMask = 0x96;
inline constexpr std::uint8_t kTerminatorMask = 0x99;

// De-interleaves a BPTC(196,96) block, checks every row and column and the
// RS(12,9) syndrome under `mask`; the LC, or which check failed.
[[nodiscard]] Result<LinkControl> DecodeFullLC(const BptcBits& air, std::uint8_t mask);

// Reassembles the embedded LC of bursts B to E, checks the Hamming(16,11)
// rows, the column parity and the 5-bit checksum.
[[nodiscard]] Result<LinkControl> DecodeEmbeddedLC(const std::array<EmbeddedFragment, 4>& fragments);

// The 20-bit slot type and 16-bit EMB words (first bit in the top bit).
bool IsGolay2087(std::uint32_t word);
bool IsQR1676(std::uint32_t word);

}  // namespace corvimesh::dmrfec::check
