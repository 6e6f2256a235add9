// Where the three 72-bit AMBE+2 frames of a voice burst lie in its 264-bit
// payload: voice bits 0-107, the 48-bit middle field (sync or embedded
// signalling), voice bits 108-215. Frames are the channel bits exactly as
// they stand in the burst, first bit in the top bit of byte 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvimesh::hbp {

inline constexpr std::size_t kAmbeFrameSize = 9;
inline constexpr std::size_t kPayloadSize = 33;
inline constexpr std::size_t kMiddleBits = 48;

using AmbeFrame = std::array<std::uint8_t, kAmbeFrameSize>;
using AmbeTriple = std::array<AmbeFrame, 3>;
using BurstPayload = std::array<std::uint8_t, kPayloadSize>;

AmbeTriple ExtractAmbeFrames(const BurstPayload& payload);

// `syncOrEmb` holds one bit per entry; any non-zero entry is a 1.
BurstPayload InsertAmbeFrames(const AmbeTriple& frames, std::span<const std::uint8_t, kMiddleBits> syncOrEmb);

}  // namespace corvimesh::hbp
