#include "dmrfec/bptc.h"

#include <algorithm>

#include "dmrfec/bits.h"
#include "dmrfec/hamming.h"
#include "dmrfec/reed_solomon.h"

namespace corvimesh::dmrfec {
namespace {

constexpr std::array<int, 196> MakeIndex181() {
  std::array<int, 196> t{};
  for (int i = 0; i < 196; ++i) t[i] = (i * 181) % 196;
  return t;
}

constexpr std::array<int, 196> kBptcIndex181 = MakeIndex181();

}  // namespace

BptcBits encode19696(std::span<const std::uint8_t, 12> data) {
  // Three reserved zero bits lead the 96 data bits: 99 bits, 9 rows of 11.
  std::array<std::uint8_t, 99> info{};
  bytesToBits(data, std::span(info).subspan(3));

  BptcBits block{};
  for (int r = 0; r < 9; ++r) {
    std::uint8_t* row = &block[15 * r + 1];
    std::copy_n(&info[11 * r], 11, row);
    const auto p = hamming15113(std::span<const std::uint8_t, 11>(row, 11));
    std::copy(p.begin(), p.end(), row + 11);
  }
  for (int c = 0; c < 15; ++c) {
    std::array<std::uint8_t, 9> col{};
    for (int r = 0; r < 9; ++r) col[r] = block[15 * r + 1 + c];
    const auto p = hamming1393(col);
    for (int k = 0; k < 4; ++k) block[15 * (9 + k) + 1 + c] = p[k];
  }
  return block;
}

BptcBits interleave19696(const BptcBits& bits) {
  BptcBits out{};
  for (int i = 0; i < 196; ++i) out[kBptcIndex181[i]] = bits[i];
  return out;
}

BptcBits encodeFullLC(const LinkControl& lc, std::span<const std::uint8_t, 3> mask) {
  const auto sum = rsEncodeMasked(lc, mask);
  std::array<std::uint8_t, 12> data{};
  std::copy(lc.begin(), lc.end(), data.begin());
  std::copy(sum.begin(), sum.end(), data.begin() + 9);
  return interleave19696(encode19696(data));
}

BptcBits EncodeHeaderLC(const LinkControl& lc) { return encodeFullLC(lc, kRsStartMask); }

BptcBits EncodeTerminatorLC(const LinkControl& lc) { return encodeFullLC(lc, kRsEndMask); }

}  // namespace corvimesh::dmrfec
