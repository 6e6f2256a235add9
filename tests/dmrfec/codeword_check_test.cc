// The encoders against the independent decoder: every block must be a valid
// codeword of its code and give back the data it was built from.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string_view>
#include <vector>

#include "dmrfec/bptc.h"
#include "dmrfec/codeword_check.h"
#include "dmrfec/embedded_lc.h"
#include "dmrfec/golay.h"
#include "dmrfec/qr.h"
#include "dmrfec/reed_solomon.h"

namespace corvimesh::dmrfec {
namespace {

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
  const Kind kinds[] = {{"header", EncodeHeaderLC, check::kHeaderMask},
                        {"terminator", EncodeTerminatorLC, check::kTerminatorMask}};
  for (const auto& lc : SampleLCs()) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.name);
      auto back = check::DecodeFullLC(k.encode(lc), k.mask);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, lc);
    }
  }
}

TEST(CodewordCheckTest, WrongMaskOrFlippedBitFails) {
  // Guards the check itself: a header read with the terminator's mask, or
  // with one bit flipped, must not pass.
  const LinkControl lc{0, 0, 0, 0, 0, 9, 0, 0, 1};
  EXPECT_FALSE(check::DecodeFullLC(EncodeHeaderLC(lc), check::kTerminatorMask));
  for (int bit : {0, 17, 195}) {
    auto air = EncodeHeaderLC(lc);
    air[bit] ^= 1;
    EXPECT_FALSE(check::DecodeFullLC(air, check::kHeaderMask)) << bit;
  }
  auto frags = EncodeEmbeddedLC(lc);
  frags[2][5] ^= 1;
  EXPECT_FALSE(check::DecodeEmbeddedLC(frags));
}

TEST(CodewordCheckTest, EmbeddedLCReassembles) {
  for (const auto& lc : SampleLCs()) {
    auto back = check::DecodeEmbeddedLC(EncodeEmbeddedLC(lc));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, lc);
  }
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
    EXPECT_TRUE(check::IsGolay2087(w)) << b;
  }
  EXPECT_GE(MinDistance(256, [](int b) { return GolayEncode2087(static_cast<std::uint8_t>(b)); }), 7);
}

TEST(CodewordCheckTest, QRSyndromeAndDistance) {
  for (int v = 0; v < 128; ++v) {
    const std::uint32_t w = QREncode1676(static_cast<std::uint8_t>(v));
    EXPECT_EQ(w >> 9, static_cast<std::uint32_t>(v));
    EXPECT_TRUE(check::IsQR1676(w)) << v;
  }
  EXPECT_GE(MinDistance(128, [](int v) { return std::uint32_t{QREncode1676(static_cast<std::uint8_t>(v))}; }), 6);
}

}  // namespace
}  // namespace corvimesh::dmrfec
