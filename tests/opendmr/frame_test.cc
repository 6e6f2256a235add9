#include "opendmr/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "opendmr/opendmr.h"
#include "opendmr/shared_data.h"

namespace corvimesh::opendmr {
namespace {

using Frame = std::array<uint8_t, kFrameBytes>;
using Bits = std::array<uint8_t, kParamBits>;

Frame PackParams(const Params& b) {
  Bits d{};
  SpreadParams(b, d.data());
  Frame frame{};
  EXPECT_EQ(opendmr_pack_voice_bits(d.data(), frame.data()), 1);
  return frame;
}

TEST(Frame, PacksTheExtremeParameterSets) {
  struct Case {
    Params b;
    Frame frame;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x22, 0x00, 0x02, 0x04, 0x02, 0x20, 0x40, 0x44, 0x00}},
      {{127, 31, 31, 511, 127, 31, 15, 15, 7}, {0xDD, 0xDD, 0xFF, 0xFF, 0xDF, 0xBF, 0xBB, 0xFF, 0xBB}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackParams(c.b), c.frame);
    Bits d{};
    ASSERT_EQ(opendmr_extract_voice_bits(c.frame.data(), d.data()), 1);
    EXPECT_EQ(GatherParams(d.data()), c.b);
  }
}

// Every data word in both protected code words packs to a valid code word
// and reads back unchanged, with no correction.
TEST(Frame, AllGolayDataWordsRoundTrip) {
  std::mt19937 rng(7);
  for (uint32_t u = 0; u < 4096; ++u) {
    const uint32_t c = Golay2312Encode(u);
    uint32_t corrected = c;
    ASSERT_EQ(Golay2312Correct(corrected), 0) << u;
    ASSERT_EQ(corrected, c) << u;

    Bits d{};
    for (int i = 0; i < 12; ++i) {
      d[i] = (u >> i) & 1;
      d[12 + i] = (u >> (11 - i)) & 1;
    }
    for (int i = 24; i < kParamBits; ++i) d[i] = rng() & 1;
    Frame frame{};
    pack_ambe_frame(d.data(), frame.data());
    Bits back{};
    const FecCounts counts = decode_ambe_frame(frame.data(), back.data());
    ASSERT_EQ(counts.c0, 0) << u;
    ASSERT_EQ(counts.c1, 0) << u;
    ASSERT_EQ(back, d) << u;
  }
}

// Up to three errors anywhere in a Golay word are corrected; only changed
// data bits are counted.
TEST(Frame, GolayCorrectsUpToThreeErrors) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    const uint32_t c = Golay2312Encode(rng() & 0xFFF);
    uint32_t error = 0;
    const int weight = 1 + trial % 3;
    while (std::popcount(error) < weight) error |= 1u << (rng() % 23);
    uint32_t word = c ^ error;
    EXPECT_EQ(Golay2312Correct(word), std::popcount(error & 0xFFF));
    EXPECT_EQ(word, c);
  }
}

TEST(Frame, ConvertFrameRoundTrips) {
  Frame frame = {0x5F, 0xC0, 0x22, 0x10, 0x51, 0x39, 0x25, 0x2B, 0xA3};
  const Frame original = frame;
  uint8_t bits[kFrameBits];
  ASSERT_EQ(opendmr_convert_frame(frame.data(), bits, 1), 1);
  EXPECT_EQ(bits[0], 0);  // 0x5F: 0101 1111
  EXPECT_EQ(bits[1], 1);
  EXPECT_EQ(bits[71], 1);  // 0xA3 ends in 1
  frame.fill(0xAA);
  ASSERT_EQ(opendmr_convert_frame(frame.data(), bits, 0), 1);
  EXPECT_EQ(frame, original);
}

TEST(Frame, BitFunctionsRefuseNullBuffers) {
  uint8_t frame[kFrameBytes] = {};
  uint8_t bits[kFrameBits] = {};
  EXPECT_EQ(opendmr_extract_voice_bits(nullptr, bits), 0);
  EXPECT_EQ(opendmr_extract_voice_bits(frame, nullptr), 0);
  EXPECT_EQ(opendmr_pack_voice_bits(nullptr, frame), 0);
  EXPECT_EQ(opendmr_pack_voice_bits(bits, nullptr), 0);
  EXPECT_EQ(opendmr_convert_frame(nullptr, bits, 1), 0);
  EXPECT_EQ(opendmr_convert_frame(frame, nullptr, 0), 0);
  EXPECT_STREQ(opendmr_version(), "1.0.0");
}

TEST(Frame, ReferencePackingCases) {
  auto dir = testing::VectorsDir();
  if (!dir) GTEST_SKIP() << "reference vectors absent";
  const auto lines = testing::ReadJsonLines(*dir / "pack.jsonl");
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& line : lines) {
    Params b;
    for (int k = 0; k < kParamCount; ++k) b[k] = line["b"][k].get<int>();
    const auto want = testing::HexBytes(line["hex"].get<std::string>());
    const Frame frame = PackParams(b);
    ASSERT_EQ(std::vector<uint8_t>(frame.begin(), frame.end()), want) << "case " << line["i"];
    Bits d{};
    const FecCounts counts = decode_ambe_frame(frame.data(), d.data());
    EXPECT_EQ(counts.c0 + counts.c1, 0);
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), testing::BitString(line["d"].get<std::string>()));
    EXPECT_EQ(GatherParams(d.data()), b);
  }
}

// Flipped bits in C0 or C1: the corrected bits and the counts match the
// reference receiver's, including the wrong corrections of four errors.
TEST(Frame, ReferenceBitErrorCases) {
  auto dir = testing::VectorsDir();
  if (!dir) GTEST_SKIP() << "reference vectors absent";
  const auto lines = testing::ReadJsonLines(*dir / "robust_hts1a.jsonl");
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) {
    const auto frame = testing::HexBytes(line["hex"].get<std::string>());
    Bits d{};
    const FecCounts counts = decode_ambe_frame(frame.data(), d.data());
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), testing::BitString(line["d"].get<std::string>()))
        << "case " << line["case"];
    EXPECT_EQ(counts.c0, line["errs_c0"].get<int>()) << "case " << line["case"];
    EXPECT_EQ(counts.c1, line["errs_c1"].get<int>()) << "case " << line["case"];
  }
}

}  // namespace
}  // namespace corvimesh::opendmr
