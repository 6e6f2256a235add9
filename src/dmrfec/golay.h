// Golay(20,8,7): the slot type code of data bursts (colour code and data type).
#pragma once

#include <cstdint>

namespace corvimesh::dmrfec {

// The 20-bit codeword of `b`, first bit in bit 19: b, 11 remainder bits
// of b(x)·x^11 mod g(x), one even-parity bit.
std::uint32_t GolayEncode2087(std::uint8_t b);

}  // namespace corvimesh::dmrfec
