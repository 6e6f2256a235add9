// RS(12,9) over GF(2^8) (polynomial 0x11D, generator 2): the checksum of a
// full link control, masked by what the block carries.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvimesh::dmrfec {

// Checksum masks: voice LC header and terminator with LC.
inline constexpr std::array<std::uint8_t, 3> kRsStartMask{0x96, 0x96, 0x96};
inline constexpr std::array<std::uint8_t, 3> kRsEndMask{0x99, 0x99, 0x99};

// Product of two field elements.
std::uint32_t rsLogMult(std::uint32_t a, std::uint32_t b);

// The 3 checksum bytes that follow the 9 message bytes.
std::array<std::uint8_t, 3> rsEncode(std::span<const std::uint8_t, 9> msg);

// rsEncode with each byte XORed with the mask byte at its place.
std::array<std::uint8_t, 3> rsEncodeMasked(std::span<const std::uint8_t, 9> msg,
                                           std::span<const std::uint8_t, 3> mask);

}  // namespace corvimesh::dmrfec
