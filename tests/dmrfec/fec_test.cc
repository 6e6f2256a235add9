// Worked values of the encoders: the bytes a DMR radio expects to see.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dmrfec/bits.h"
#include "dmrfec/bptc.h"
#include "dmrfec/embedded_lc.h"
#include "dmrfec/golay.h"
#include "dmrfec/hamming.h"
#include "dmrfec/qr.h"
#include "dmrfec/reed_solomon.h"

namespace corvimesh::dmrfec {
namespace {

// Group call to talkgroup 9 from DMR ID 1.
const LinkControl kLC{0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x01};

TEST(BitsTest, PackAndUnpack) {
  EXPECT_EQ(BytesToBits(Bytes{0xA5}), (Bits{1, 0, 1, 0, 0, 1, 0, 1}));
  // Non-zero entries count as 1; a partial last byte is zero-filled.
  EXPECT_EQ(BitsToBytes(Bits{1, 0, 7, 0, 0, 0, 0, 1, 1, 1}), (Bytes{0xA1, 0xC0}));
  const Bytes round{0x00, 0xFF, 0x3C, 0x81};
  EXPECT_EQ(BitsToBytes(BytesToBits(round)), round);
}

TEST(ReedSolomonTest, Checksums) {
  struct Case {
    LinkControl msg;
    std::array<std::uint8_t, 3> mask;
    std::array<std::uint8_t, 3> want;
  };
  const std::array<std::uint8_t, 3> none{0, 0, 0};
  const Case cases[] = {
      {kLC, none, {0x46, 0xD7, 0xC4}},
      {kLC, kRsStartMask, {0xD0, 0x41, 0x52}},
      {kLC, kRsEndMask, {0xDF, 0x4E, 0x5D}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, none, {0xBC, 0x70, 0x1F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rsEncodeMasked(c.msg, c.mask), c.want);
  }
  EXPECT_EQ(rsEncode(kLC), (std::array<std::uint8_t, 3>{0x46, 0xD7, 0xC4}));
}

TEST(ReedSolomonTest, LogMultiply) {
  EXPECT_EQ(rsLogMult(0, 5), 0u);
  EXPECT_EQ(rsLogMult(7, 0), 0u);
  EXPECT_EQ(rsLogMult(2, 128), 0x1Du);  // wraps through the field polynomial
  EXPECT_EQ(rsLogMult(1, 0xAB), 0xABu);
}

TEST(BptcTest, HeaderAndTerminatorBlocks) {
  struct Case {
    const char* name;
    BptcBits bits;
    Bytes want;
  };
  const Case cases[] = {
      {"header", EncodeHeaderLC(kLC), {0x00, 0x20, 0x08, 0x08, 0x02, 0x38, 0x15, 0x00, 0x2C, 0xA0, 0x14, 0x60, 0x83,
                                       0x00, 0x11, 0x00, 0x14, 0x00, 0x3C, 0x01, 0x3C, 0x11, 0xE8, 0x06, 0xF0}},
      {"terminator", EncodeTerminatorLC(kLC), {0x00, 0x4F, 0x08, 0xDC, 0x02, 0x88, 0x15, 0x78, 0x2C, 0xD0, 0x14, 0xC0, 0x92,
                                               0x40, 0x22, 0x80, 0x62, 0x00, 0xF8, 0x01, 0xBC, 0x10, 0x78, 0x05, 0xC0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitsToBytes(c.bits), c.want) << c.name;
  }
}

TEST(EmbeddedLCTest, Fragments) {
  const auto frags = EncodeEmbeddedLC(kLC);
  const Bytes want[4] = {{0x00, 0x00, 0x09, 0x00}, {0x00, 0x09, 0x00, 0x00}, {0x00, 0x03, 0x14, 0x00},
                         {0x0A, 0x17, 0x1D, 0x17}};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(BitsToBytes(frags[k]), want[k]) << "fragment " << k;
}

TEST(EmbeddedLCTest, Checksum) {
  EXPECT_EQ(crcCsum5(kLC), (std::array<std::uint8_t, 5>{0, 1, 0, 1, 0}));
  // Sums that are multiples of 31 (31, 2294) give 0.
  EXPECT_EQ(crcCsum5({31, 0, 0, 0, 0, 0, 0, 0, 0}), (std::array<std::uint8_t, 5>{}));
  EXPECT_EQ(crcCsum5({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF - 1}), (std::array<std::uint8_t, 5>{}));
}

TEST(SmallCodesTest, WorkedCodewords) {
  EXPECT_EQ(GolayEncode2087(0x11), 0x11B8Cu);  // colour code 1, voice LC header
  EXPECT_EQ(GolayEncode2087(0x12), 0x12A59u);  // colour code 1, terminator
  EXPECT_EQ(GolayEncode2087(0x00), 0u);
  struct Case {
    std::uint8_t v;
    std::uint16_t want;
  };
  const Case qr[] = {{8, 0x11E2}, {9, 0x1391}, {10, 0x1507}, {11, 0x1774}, {0, 0}, {0x88, 0x11E2}};
  for (const auto& c : qr) EXPECT_EQ(QREncode1676(c.v), c.want) << int(c.v);
}

TEST(HammingTest, SingleDataBitGivesWeightFourCodeword) {
  for (int i = 0; i < 11; ++i) {
    std::array<std::uint8_t, 11> d{};
    d[i] = 1;
    const auto p = hamming16114(d);
    EXPECT_GE(std::accumulate(p.begin(), p.end(), 0), 3) << "bit " << i;
  }
}

}  // namespace
}  // namespace corvimesh::dmrfec
