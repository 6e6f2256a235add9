#include "dmrfec/embedded_lc.h"

#include <algorithm>

#include "dmrfec/bits.h"
#include "dmrfec/hamming.h"

namespace corvimesh::dmrfec {

std::array<std::uint8_t, 5> crcCsum5(const LinkControl& lc) {
  unsigned sum = 0;
  for (std::uint8_t b : lc) sum += b;
  sum %= 31;
  std::array<std::uint8_t, 5> out{};
  for (int i = 0; i < 5; ++i) out[i] = (sum >> (4 - i)) & 1;
  return out;
}

std::array<EmbeddedFragment, 4> EncodeEmbeddedLC(const LinkControl& lc) {
  std::array<std::uint8_t, 72> lcBits{};
  bytesToBits(lc, lcBits);
  const auto csum = crcCsum5(lc);

  // 7 rows of 11: the checksum bits sit at the end of rows 2 to 6, which is
  // where inserting them at 32, 43, 54, 65, 76 of the growing list puts them.
  std::array<std::uint8_t, 77> data{};
  int src = 0, c = 0;
  for (int i = 0; i < 77; ++i) {
    if (c < 5 && i == 32 + 11 * c) {
      data[i] = csum[c++];
    } else {
      data[i] = lcBits[src++];
    }
  }

  std::array<std::array<std::uint8_t, 16>, 8> m{};
  for (int r = 0; r < 7; ++r) {
    std::copy_n(&data[11 * r], 11, m[r].begin());
    const auto p = hamming16114(std::span<const std::uint8_t, 11>(m[r].data(), 11));
    std::copy(p.begin(), p.end(), m[r].begin() + 11);
  }
  for (int col = 0; col < 16; ++col) {
    std::uint8_t x = 0;
    for (int r = 0; r < 7; ++r) x ^= m[r][col];
    m[7][col] = x;
  }

  std::array<EmbeddedFragment, 4> out{};
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 4; ++j) {
      for (int r = 0; r < 8; ++r) out[k][8 * j + r] = m[r][4 * k + j];
    }
  }
  return out;
}

}  // namespace corvimesh::dmrfec
