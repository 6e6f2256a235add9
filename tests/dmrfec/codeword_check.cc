#include "dmrfec/codeword_check.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvimesh::dmrfec::check {
namespace {

// Parity-check matrices, one row per check: a 1 marks a position that takes
// part (data bits first, then the check bits). A codeword has all sums 0.
constexpr std::string_view kH15113[] = {"111101011001000", "011110101100100", "001111010110010",
                                        "111010110010001"};
constexpr std::string_view kH1393[] = {"1101011001000", "1110101100100", "1111010110010", "1010110010001"};
constexpr std::string_view kH16114[] = {"1111010110010000", "0111101011001000", "0011110101100100",
                                        "1110101100100010", "1010011011100001"};

template <std::size_t N>
bool Syndromeless(const std::string_view (&h)[N], const std::vector<std::uint8_t>& word) {
  for (auto row : h) {
    int sum = 0;
    for (std::size_t i = 0; i < row.size(); ++i) sum ^= (row[i] == '1') & word.at(i);
    if (sum != 0) return false;
  }
  return true;
}

// GF(2^8) on 0x11D by shift and add, independent of the encoder's log tables.
std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0, x = a;
  for (; b != 0; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}

// The 12-byte RS(12,9) codeword evaluated at alpha^1..alpha^3 (the roots of
// the generator); all three are zero for a valid codeword.
bool RsSyndromeZero(const std::array<std::uint8_t, 12>& cw) {
  std::uint8_t root = 1;
  for (int j = 1; j <= 3; ++j) {
    root = GfMul(root, 2);
    std::uint8_t acc = 0;
    for (std::uint8_t c : cw) acc = static_cast<std::uint8_t>(GfMul(acc, root) ^ c);  // Horner, highest power first
    if (acc != 0) return false;
  }
  return true;
}

// Remainder of a GF(2) polynomial (bit i = coefficient of x^i) by g.
std::uint32_t PolyMod(std::uint32_t v, std::uint32_t g) {
  const int deg = std::bit_width(g) - 1;
  for (int bit = std::bit_width(v) - 1; bit >= deg; --bit) {
    if (v & (1u << bit)) v ^= g << (bit - deg);
  }
  return v;
}

}  // namespace

Result<LinkControl> DecodeFullLC(const BptcBits& air, std::uint8_t mask) {
  std::vector<std::uint8_t> block(196);
  for (int i = 0; i < 196; ++i) block[i] = air[(i * 181) % 196];
  if (block[0] != 0) return Fail("BPTC: reserved position 0 set");
  for (int r = 0; r < 9; ++r) {
    std::vector<std::uint8_t> row(block.begin() + 15 * r + 1, block.begin() + 15 * r + 16);
    if (!Syndromeless(kH15113, row)) return Fail(fmt::format("BPTC: row {} fails Hamming(15,11)", r));
  }
  for (int c = 0; c < 15; ++c) {
    std::vector<std::uint8_t> col;
    for (int r = 0; r < 13; ++r) col.push_back(block[15 * r + 1 + c]);
    if (!Syndromeless(kH1393, col)) return Fail(fmt::format("BPTC: column {} fails Hamming(13,9)", c));
  }
  std::vector<std::uint8_t> info;
  for (int r = 0; r < 9; ++r) info.insert(info.end(), block.begin() + 15 * r + 1, block.begin() + 15 * r + 12);
  if ((info[0] | info[1] | info[2]) != 0) return Fail("BPTC: reserved bits set");
  std::array<std::uint8_t, 12> cw{};
  for (int i = 0; i < 96; ++i) cw[i / 8] |= static_cast<std::uint8_t>(info[3 + i] << (7 - i % 8));
  for (int i = 9; i < 12; ++i) cw[i] ^= mask;
  if (!RsSyndromeZero(cw)) return Fail(fmt::format("RS(12,9): syndrome not zero under mask {:02X}", mask));
  LinkControl lc{};
  std::copy_n(cw.begin(), lc.size(), lc.begin());
  return lc;
}

Result<LinkControl> DecodeEmbeddedLC(const std::array<EmbeddedFragment, 4>& frags) {
  std::uint8_t m[8][16];
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j)
      for (int r = 0; r < 8; ++r) m[r][4 * k + j] = frags[k][8 * j + r];

  std::vector<std::uint8_t> data;
  for (int r = 0; r < 7; ++r) {
    std::vector<std::uint8_t> row(m[r], m[r] + 16);
    if (!Syndromeless(kH16114, row)) return Fail(fmt::format("embedded LC: row {} fails Hamming(16,11)", r));
    data.insert(data.end(), m[r], m[r] + 11);
  }
  for (int c = 0; c < 16; ++c) {
    int parity = 0;
    for (int r = 0; r < 8; ++r) parity ^= m[r][c];
    if (parity != 0) return Fail(fmt::format("embedded LC: column {} parity", c));
  }
  // Rows 2..6 end with the checksum bits; the other 72 bits are the LC.
  unsigned csum = 0;
  std::vector<std::uint8_t> lcBits;
  for (int i = 0; i < 77; ++i) {
    if (i >= 22 && i % 11 == 10) {
      csum = (csum << 1) | data[i];
    } else {
      lcBits.push_back(data[i]);
    }
  }
  LinkControl lc{};
  for (int i = 0; i < 72; ++i) lc[i / 8] |= static_cast<std::uint8_t>(lcBits[i] << (7 - i % 8));
  unsigned sum = 0;
  for (auto b : lc) sum += b;
  if (csum != sum % 31) return Fail("embedded LC: checksum");
  return lc;
}

bool IsGolay2087(std::uint32_t w) {
  // The first 19 bits are a multiple of g(x), and the parity is even.
  return w < (1u << 20) && PolyMod(w >> 1, 0xC75) == 0 && std::popcount(w) % 2 == 0;
}

bool IsQR1676(std::uint32_t w) {
  // Shortened QR(17,9) with generator x^8+x^5+x^4+x^3+1, then even parity.
  return w < (1u << 16) && PolyMod(w >> 1, 0x139) == 0 && std::popcount(w) % 2 == 0;
}

}  // namespace corvimesh::dmrfec::check
