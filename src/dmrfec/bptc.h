// BPTC(196,96): the block that carries a full link control (9 LC bytes and
// their masked RS checksum) in the voice LC header and the terminator.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvimesh::dmrfec {

using LinkControl = std::array<std::uint8_t, 9>;
using BptcBits = std::array<std::uint8_t, 196>;  // one byte per bit

// The 196 information bits of a voice LC header burst (mask kRsStartMask).
BptcBits EncodeHeaderLC(const LinkControl& lc);

// The 196 information bits of a terminator burst (mask kRsEndMask).
BptcBits EncodeTerminatorLC(const LinkControl& lc);

// Building blocks of the two above.

// 12 bytes (LC + masked checksum) to the block, not interleaved: position 0
// is 0, then 13 rows of 15 bits (9 Hamming(15,11) rows, 4 column-check rows).
BptcBits encode19696(std::span<const std::uint8_t, 12> data);

// Output position (i * 181) mod 196 receives input bit i.
BptcBits interleave19696(const BptcBits& bits);

BptcBits encodeFullLC(const LinkControl& lc, std::span<const std::uint8_t, 3> mask);

}  // namespace corvimesh::dmrfec
