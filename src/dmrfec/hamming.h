// Hamming check bits of the DMR block codes. Data and check bits are bit
// lists (one byte per bit); the check bits follow the data in the codeword.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvimesh::dmrfec {

// (15,11,3): rows of the BPTC(196,96) block.
std::array<std::uint8_t, 4> hamming15113(std::span<const std::uint8_t, 11> d);

// (13,9,3): columns of the BPTC(196,96) block.
std::array<std::uint8_t, 4> hamming1393(std::span<const std::uint8_t, 9> d);

// (16,11,4): rows of the embedded LC matrix.
std::array<std::uint8_t, 5> hamming16114(std::span<const std::uint8_t, 11> d);

}  // namespace corvimesh::dmrfec
