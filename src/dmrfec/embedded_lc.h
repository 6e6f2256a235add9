// Embedded link control: the LC spread over voice bursts B to E of every
// superframe, so that a radio joining mid-call learns who is talking.
#pragma once

#include <array>
#include <cstdint>

#include "dmrfec/bptc.h"

namespace corvimesh::dmrfec {

using EmbeddedFragment = std::array<std::uint8_t, 32>;  // one byte per bit

// The four 32-bit fragments for bursts B, C, D and E.
std::array<EmbeddedFragment, 4> EncodeEmbeddedLC(const LinkControl& lc);

// The 5-bit checksum (sum of the bytes mod 31), most significant bit first.
std::array<std::uint8_t, 5> crcCsum5(const LinkControl& lc);

}  // namespace corvimesh::dmrfec
