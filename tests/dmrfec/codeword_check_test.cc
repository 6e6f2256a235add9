// An independent decoder for what the encoders produce: every block must be
// a valid codeword of its code and give back the data it was built from.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string_view>
#include <vector>

#include "dmrfec/bptc.h"
#include "dmrfec/embedded_lc.h"
#include "dmrfec/golay.h"
#include "dmrfec/qr.h"
#include "dmrfec/reed_solomon.h"

namespace corvimesh::dmrfec {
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

// De-interleaves and checks a BPTC(196,96) block, then returns its 12 bytes.
std::array<std::uint8_t, 12> DecodeBptc(const BptcBits& air) {
  std::vector<std::uint8_t> block(196);
  for (int i = 0; i < 196; ++i) block[i] = air[(i * 181) % 196];
  EXPECT_EQ(block[0], 0) << "reserved position 0";
  for (int r = 0; r < 13; ++r) {
    if (r < 9) {
      std::vector<std::uint8_t> row(block.begin() + 15 * r + 1, block.begin() + 15 * r + 16);
      EXPECT_TRUE(Syndromeless(kH15113, row)) << "row " << r;
    }
  }
  for (int c = 0; c < 15; ++c) {
    std::vector<std::uint8_t> col;
    for (int r = 0; r < 13; ++r) col.push_back(block[15 * r + 1 + c]);
    EXPECT_TRUE(Syndromeless(kH1393, col)) << "column " << c;
  }
  std::vector<std::uint8_t> info;
  for (int r = 0; r < 9; ++r) info.insert(info.end(), block.begin() + 15 * r + 1, block.begin() + 15 * r + 12);
  EXPECT_EQ(info[0] | info[1] | info[2], 0) << "reserved bits";
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 96; ++i) out[i / 8] |= static_cast<std::uint8_t>(info[3 + i] << (7 - i % 8));
  return out;
}

std::vector<LinkControl> SampleLCs() {
  std::vector<LinkControl> lcs = {
      {0, 0, 0, 0, 0, 9, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x03, 0x10, 0x20, 0x00, 0x0F, 0x7A, 0x3A, 0x3A, 0x7F},
  };
  std::mt19937 rng(7);
  for (int n = 0; n < 20; ++n) {
    LinkControl lc;
    for (auto& b : lc) b = static_cast<std::uint8_t>(rng());
    lcs.push_back(lc);
  }
  return lcs;
}

TEST(CodewordCheckTest, FullLCBlocksDecode) {
  struct Kind {
    const char* name;
    BptcBits (*encode)(const LinkControl&);
    std::uint8_t mask;
  };
  const Kind kinds[] = {{"header", EncodeHeaderLC, 0x96}, {"terminator", EncodeTerminatorLC, 0x99}};
  for (const auto& lc : SampleLCs()) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.name);
      auto cw = DecodeBptc(k.encode(lc));
      EXPECT_TRUE(std::equal(lc.begin(), lc.end(), cw.begin())) << "LC bytes come back";
      for (int i = 9; i < 12; ++i) cw[i] ^= k.mask;
      EXPECT_TRUE(RsSyndromeZero(cw));
    }
  }
}

TEST(CodewordCheckTest, WrongMaskFailsSyndrome) {
  // Guards the check itself: a header read with the terminator's mask must not pass.
  auto cw = DecodeBptc(EncodeHeaderLC({0, 0, 0, 0, 0, 9, 0, 0, 1}));
  for (int i = 9; i < 12; ++i) cw[i] ^= 0x99;
  EXPECT_FALSE(RsSyndromeZero(cw));
}

TEST(CodewordCheckTest, EmbeddedLCReassembles) {
  for (const auto& lc : SampleLCs()) {
    const auto frags = EncodeEmbeddedLC(lc);
    std::uint8_t m[8][16];
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 4; ++j)
        for (int r = 0; r < 8; ++r) m[r][4 * k + j] = frags[k][8 * j + r];

    std::vector<std::uint8_t> data;
    for (int r = 0; r < 7; ++r) {
      std::vector<std::uint8_t> row(m[r], m[r] + 16);
      EXPECT_TRUE(Syndromeless(kH16114, row)) << "row " << r;
      data.insert(data.end(), m[r], m[r] + 11);
    }
    for (int c = 0; c < 16; ++c) {
      int parity = 0;
      for (int r = 0; r < 8; ++r) parity ^= m[r][c];
      EXPECT_EQ(parity, 0) << "column " << c;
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
    LinkControl back{};
    for (int i = 0; i < 72; ++i) back[i / 8] |= static_cast<std::uint8_t>(lcBits[i] << (7 - i % 8));
    EXPECT_EQ(back, lc);
    unsigned sum = 0;
    for (auto b : lc) sum += b;
    EXPECT_EQ(csum, sum % 31);
  }
}

// Remainder of a GF(2) polynomial (bit i = coefficient of x^i) by g.
std::uint32_t PolyMod(std::uint32_t v, std::uint32_t g) {
  const int deg = std::bit_width(g) - 1;
  for (int bit = std::bit_width(v) - 1; bit >= deg; --bit) {
    if (v & (1u << bit)) v ^= g << (bit - deg);
  }
  return v;
}

template <class F>
int MinDistance(int count, F code) {
  int best = 64;
  for (int a = 0; a < count; ++a)
    for (int b = a + 1; b < count; ++b) best = std::min(best, std::popcount(code(a) ^ code(b)));
  return best;
}

TEST(CodewordCheckTest, GolaySyndromeAndDistance) {
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t w = GolayEncode2087(static_cast<std::uint8_t>(b));
    EXPECT_EQ(w >> 12, static_cast<std::uint32_t>(b));
    EXPECT_EQ(PolyMod(w >> 1, 0xC75), 0u) << b;  // first 19 bits: a multiple of g(x)
    EXPECT_EQ(std::popcount(w) % 2, 0) << b;
  }
  EXPECT_GE(MinDistance(256, [](int b) { return GolayEncode2087(static_cast<std::uint8_t>(b)); }), 7);
}

TEST(CodewordCheckTest, QRSyndromeAndDistance) {
  for (int v = 0; v < 128; ++v) {
    const std::uint32_t w = QREncode1676(static_cast<std::uint8_t>(v));
    EXPECT_EQ(w >> 9, static_cast<std::uint32_t>(v));
    // Shortened QR(17,9) with generator x^8+x^5+x^4+x^3+1, then even parity.
    EXPECT_EQ(PolyMod(w >> 1, 0x139), 0u) << v;
    EXPECT_EQ(std::popcount(w) % 2, 0) << v;
  }
  EXPECT_GE(MinDistance(128, [](int v) { return std::uint32_t{QREncode1676(static_cast<std::uint8_t>(v))}; }), 6);
}

}  // namespace
}  // namespace corvimesh::dmrfec
