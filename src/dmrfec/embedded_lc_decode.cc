#include "dmrfec/embedded_lc_decode.h"

#include <algorithm>

#include "dmrfec/bits.h"
#include "dmrfec/hamming.h"

namespace corvimesh::dmrfec {
namespace {

using Row = std::array<std::uint8_t, 16>;

bool RowHolds(const Row& row) {
  const auto p = hamming16114(std::span<const std::uint8_t, 11>(row.data(), 11));
  return std::equal(p.begin(), p.end(), row.begin() + 11);
}

// Hamming(16,11,4) mends one wrong bit and sees two.
bool MendRow(Row& row) {
  if (RowHolds(row)) return true;
  for (auto& bit : row) {
    bit ^= 1;
    if (RowHolds(row)) return true;
    bit ^= 1;
  }
  return false;
}

}  // namespace

std::optional<LinkControl> DecodeEmbeddedLC(const std::array<EmbeddedFragment, 4>& fragments) {
  // The fragments carry the 8x16 matrix column by column.
  std::array<Row, 8> m{};
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 4; ++j) {
      for (int r = 0; r < 8; ++r) m[r][4 * k + j] = fragments[k][8 * j + r] & 1;
    }
  }
  for (int r = 0; r < 7; ++r) {
    if (!MendRow(m[r])) return std::nullopt;
  }
  // The column parity row has no code of its own: one wrong bit there is
  // one column off, anything more means the rows were mended wrongly.
  int columnsOff = 0;
  for (int col = 0; col < 16; ++col) {
    std::uint8_t x = 0;
    for (int r = 0; r < 8; ++r) x ^= m[r][col];
    columnsOff += x;
  }
  if (columnsOff > 1) return std::nullopt;

  // The checksum bits close rows 2 to 6; the rest is the LC.
  std::array<std::uint8_t, 72> lcBits{};
  std::array<std::uint8_t, 5> csum{};
  int dst = 0, c = 0;
  for (int i = 0; i < 77; ++i) {
    const std::uint8_t bit = m[i / 11][i % 11];
    if (c < 5 && i == 32 + 11 * c) {
      csum[c++] = bit;
    } else {
      lcBits[dst++] = bit;
    }
  }
  LinkControl lc{};
  bitsToBytes(lcBits, lc);
  if (crcCsum5(lc) != csum) return std::nullopt;
  return lc;
}

}  // namespace corvimesh::dmrfec
