// Big-endian reads and writes: every integer on our wires is in network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvimesh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// REQUIRES: b.size() >= the width read.
inline std::uint16_t GetU16(ByteView b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }
inline std::uint32_t GetU24(ByteView b) { return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2]; }
inline std::uint32_t GetU32(ByteView b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
inline std::uint64_t GetU64(ByteView b) { return (std::uint64_t{GetU32(b)} << 32) | GetU32(b.subspan(4)); }

inline void PutU16(std::span<std::uint8_t> b, std::uint16_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
inline void PutU24(std::span<std::uint8_t> b, std::uint32_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 16);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v);
}
inline void PutU32(std::span<std::uint8_t> b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
  PutU16(b.subspan(2), static_cast<std::uint16_t>(v));
}
inline void PutU64(std::span<std::uint8_t> b, std::uint64_t v) {
  PutU32(b, static_cast<std::uint32_t>(v >> 32));
  PutU32(b.subspan(4), static_cast<std::uint32_t>(v));
}

// Appending forms for building messages.
inline void AppendU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void AppendU32(Bytes& out, std::uint32_t v) {
  AppendU16(out, static_cast<std::uint16_t>(v >> 16));
  AppendU16(out, static_cast<std::uint16_t>(v));
}

}  // namespace corvimesh
