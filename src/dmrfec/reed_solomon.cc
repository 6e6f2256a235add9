#include "dmrfec/reed_solomon.h"

namespace corvimesh::dmrfec {
namespace {

struct Tables {
  std::array<std::uint32_t, 512> exp{};
  std::array<std::uint32_t, 256> log{};
};

constexpr Tables MakeTables() {
  Tables t;
  std::uint32_t x = 1;
  for (int i = 0; i < 511; ++i) {
    t.exp[i] = x;
    if (i < 255) t.log[x] = static_cast<std::uint32_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  t.exp[511] = 0;
  return t;
}

constexpr Tables kTables = MakeTables();
constexpr std::array<std::uint32_t, 3> rsPoly{64, 56, 14};  // g0, g1, g2; g3 = 1

}  // namespace

std::uint32_t rsLogMult(std::uint32_t a, std::uint32_t b) {
  if (a == 0 || b == 0) return 0;
  return kTables.exp[kTables.log[a & 0xFF] + kTables.log[b & 0xFF]];
}

std::array<std::uint8_t, 3> rsEncode(std::span<const std::uint8_t, 9> msg) {
  std::uint32_t r0 = 0, r1 = 0, r2 = 0;
  for (std::uint8_t m : msg) {
    const std::uint32_t f = m ^ r2;
    r2 = r1 ^ rsLogMult(rsPoly[2], f);
    r1 = r0 ^ rsLogMult(rsPoly[1], f);
    r0 = rsLogMult(rsPoly[0], f);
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
