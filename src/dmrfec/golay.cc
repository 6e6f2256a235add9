#include "dmrfec/golay.h"

#include <array>

namespace corvimesh::dmrfec {
namespace {

// g(x) = x^11 + x^10 + x^6 + x^5 + x^4 + x^2 + 1
constexpr std::uint32_t kGenerator = 0xC75;

constexpr std::uint32_t Codeword(std::uint32_t b) {
  std::uint32_t rem = b << 11;
  for (int bit = 18; bit >= 11; --bit) {
    if (rem & (1u << bit)) rem ^= kGenerator << (bit - 11);
  }
  std::uint32_t word = (b << 12) | (rem << 1);
  std::uint32_t ones = 0;
  for (std::uint32_t w = word; w != 0; w >>= 1) ones += w & 1;
  return word | (ones & 1);
}

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) t[b] = Codeword(b);
  return t;
}

constexpr std::array<std::uint32_t, 256> kGolayEncode2087 = MakeTable();

}  // namespace

std::uint32_t GolayEncode2087(std::uint8_t b) { return kGolayEncode2087[b]; }

}  // namespace corvimesh::dmrfec
