#include "hbp/ambe_frames.h"

#include <algorithm>

#include "dmrfec/bits.h"

namespace corvimesh::hbp {

// The 108-bit halves end mid-byte: payload byte 13 holds voice bits 104-107
// (frame 2's byte 4, high nibble) and middle bits 0-3; byte 19 holds middle
// bits 44-47 and voice bits 108-111 (frame 2's byte 4, low nibble).

AmbeTriple ExtractAmbeFrames(const BurstPayload& p) {
  AmbeTriple f{};
  std::copy_n(p.begin(), 9, f[0].begin());
  std::copy_n(p.begin() + 9, 4, f[1].begin());
  f[1][4] = static_cast<std::uint8_t>((p[13] & 0xF0) | (p[19] & 0x0F));
  std::copy_n(p.begin() + 20, 4, f[1].begin() + 5);
  std::copy_n(p.begin() + 24, 9, f[2].begin());
  return f;
}

BurstPayload InsertAmbeFrames(const AmbeTriple& f, std::span<const std::uint8_t, kMiddleBits> syncOrEmb) {
  std::array<std::uint8_t, kMiddleBits / 8> m{};
  dmrfec::bitsToBytes(syncOrEmb, m);
  BurstPayload p{};
  std::copy_n(f[0].begin(), 9, p.begin());
  std::copy_n(f[1].begin(), 4, p.begin() + 9);
  p[13] = static_cast<std::uint8_t>((f[1][4] & 0xF0) | (m[0] >> 4));
  for (int i = 0; i < 5; ++i) p[14 + i] = static_cast<std::uint8_t>((m[i] << 4) | (m[i + 1] >> 4));
  p[19] = static_cast<std::uint8_t>((m[5] << 4) | (f[1][4] & 0x0F));
  std::copy_n(f[1].begin() + 5, 4, p.begin() + 20);
  std::copy_n(f[2].begin(), 9, p.begin() + 24);
  return p;
}

}  // namespace corvimesh::hbp
