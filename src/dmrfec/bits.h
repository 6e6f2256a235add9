// Bit lists: one byte per bit (0 or 1), first bit first. The burst code
// moves bits this way because the fields it places are not byte-aligned.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_order.h"

namespace corvimesh::dmrfec {

using Bits = std::vector<std::uint8_t>;

// Each byte becomes 8 entries, most significant bit first.
Bits BytesToBits(ByteView bytes);

// The first bit goes into the most significant bit of the first byte; any
// non-zero entry counts as 1; a last partial byte is zero-filled.
Bytes BitsToBytes(std::span<const std::uint8_t> bits);

// Writes `bytes` as bits into `out` (out.size() >= 8 * bytes.size()).
void bytesToBits(ByteView bytes, std::span<std::uint8_t> out);

// Packs `bits` into `out` (out.size() >= ceil(bits.size() / 8)).
void bitsToBytes(std::span<const std::uint8_t> bits, std::span<std::uint8_t> out);

}  // namespace corvimesh::dmrfec
