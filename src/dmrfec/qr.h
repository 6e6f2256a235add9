// QR(16,7,6): the EMB code of voice bursts B to F (colour code, PI, LCSS).
#pragma once

#include <cstdint>

namespace corvimesh::dmrfec {

// The 16-bit codeword of the low 7 bits of `v`, first bit in bit 15.
std::uint16_t QREncode1676(std::uint8_t v);

}  // namespace corvimesh::dmrfec
