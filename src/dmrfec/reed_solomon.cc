#include "dmrfec/reed_solomon.h"

namespace corvimesh::dmrfec {
namespace {

// Powers of the generator 2 over 0x11D; doubled in length so that a sum of
// two logarithms needs no reduction (entry 511 is never reached).
constexpr std::array<std::uint32_t, 512> MakeExp() {
  std::array<std::uint32_t, 512> t{};
  std::uint32_t x = 1;
  for (int i = 0; i < 511; ++i) {
    t[i] = x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return t;
}

constexpr std::array<std::uint32_t, 512> kRsExpTable = MakeExp();

constexpr std::array<std::uint32_t, 256> MakeLog() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 255; ++i) t[kRsExpTable[i]] = i;
  return t;
}

constexpr std::array<std::uint32_t, 256> kRsLogTable = MakeLog();

// g(x) = x^3 + 14x^2 + 56x + 64 = (x + a)(x + a^2)(x + a^3), lowest first.
constexpr std::array<std::uint32_t, 12> kRsPoly{64, 56, 14, 1};

}  // namespace

std::uint32_t rsLogMult(std::uint32_t a, std::uint32_t b) {
  if (a == 0 || b == 0) return 0;
  return kRsExpTable[kRsLogTable[a & 0xFF] + kRsLogTable[b & 0xFF]];
}

std::array<std::uint8_t, 3> rsEncode(std::span<const std::uint8_t, 9> msg) {
  std::uint32_t r0 = 0, r1 = 0, r2 = 0;
  for (std::uint8_t m : msg) {
    const std::uint32_t f = m ^ r2;
    r2 = r1 ^ rsLogMult(kRsPoly[2], f);
    r1 = r0 ^ rsLogMult(kRsPoly[1], f);
    r0 = rsLogMult(kRsPoly[0], f);
  }
  return {static_cast<std::uint8_t>(r2), static_cast<std::uint8_t>(r1), static_cast<std::uint8_t>(r0)};
}

std::array<std::uint8_t, 3> rsEncodeMasked(std::span<const std::uint8_t, 9> msg,
                                           std::span<const std::uint8_t, 3> mask) {
  auto sum = rsEncode(msg);
  for (int i = 0; i < 3; ++i) sum[i] ^= mask[i];
  return sum;
}

}  // namespace corvimesh::dmrfec
