// The receive side of embedded LC and the talker alias it carries.
#include "hbp/talker_alias.h"

#include <gtest/gtest.h>

#include <random>

#include "dmrfec/embedded_lc.h"
#include "dmrfec/embedded_lc_decode.h"
#include "hbp/alias_bursts.h"

namespace corvimesh::hbp {
namespace {

using test::AliasLCs;
using test::Bits16;
using test::Bits7;
using test::Bits8;

TEST(EmbeddedLcTest, DecodesWhatTheEncoderSendsAndMendsOneBitPerRow) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    dmrfec::LinkControl lc{};
    for (auto& b : lc) b = static_cast<std::uint8_t>(rng());
    auto fragments = dmrfec::EncodeEmbeddedLC(lc);
    EXPECT_EQ(dmrfec::DecodeEmbeddedLC(fragments), lc);

    // One bit off in a row is mended; bit 8*j + r of fragment k is row r.
    auto one = fragments;
    one[rng() % 4][rng() % 32] ^= 1;
    EXPECT_EQ(dmrfec::DecodeEmbeddedLC(one), lc) << n;

    // Two bits off in the same row cannot be told from another LC.
    auto two = fragments;
    const int k = static_cast<int>(rng() % 4), row = static_cast<int>(rng() % 7);
    two[k][row] ^= 1;       // column 4k of the row
    two[k][8 + row] ^= 1;   // column 4k+1
    EXPECT_EQ(dmrfec::DecodeEmbeddedLC(two), std::nullopt) << n;
  }
}

struct AliasCase {
  const char* what;
  AliasFormat format;
  int length;
  std::vector<std::uint8_t> bits;
  std::string want;
};

TEST(TalkerAliasTest, FormatsBecomeUtf8Text) {
  const std::vector<AliasCase> cases = {
      {"7-bit, header only", kAlias7Bit, 6, Bits7("YO3XYZ"), "YO3XYZ"},
      {"7-bit, all blocks", kAlias7Bit, 31, Bits7("YO3XYZ Ion Popescu Bucuresti 12"), "YO3XYZ Ion Popescu Bucuresti 12"},
      {"7-bit, trailing blanks dropped", kAlias7Bit, 10, Bits7("YO3XYZ    "), "YO3XYZ"},
      {"ISO-8859-1", kAliasIso8859, 13, Bits8("DL1ABC J\xFCrgen"), "DL1ABC Jürgen"},
      {"UTF-8", kAliasUtf8, 14, Bits8("YO3XYZ \xC8\x98tefan"), "YO3XYZ Ștefan"},
      {"UTF-16 with a surrogate pair", kAliasUtf16, 11, Bits16(u"YO3 \u0218tef \U0001F4FB"), "YO3 Ștef 📻"},
      {"control characters dropped", kAlias7Bit, 8, Bits7("YO3\x07XYZ\x01"), "YO3XYZ"},
      {"length beyond what fits", kAliasIso8859, 31, Bits8(std::string(27, 'A')), std::string(27, 'A')},
  };
  for (const auto& c : cases) {
    TalkerAliasReader r;
    const auto lcs = AliasLCs(c.format, c.length, c.bits);
    bool changed = false;
    for (const auto& lc : lcs) changed = r.Feed(lc);
    EXPECT_TRUE(changed) << c.what;
    EXPECT_EQ(r.Text(), c.want) << c.what;
  }
}

TEST(TalkerAliasTest, ShowsOnlyOnceEveryNeededBlockCameInAnyOrder) {
  const auto lcs = AliasLCs(kAlias7Bit, 20, Bits7("YO3XYZ Ion Popescu  "));
  ASSERT_EQ(lcs.size(), 3u);  // header and two blocks
  TalkerAliasReader r;
  EXPECT_FALSE(r.Feed(lcs[2]));
  EXPECT_FALSE(r.Feed(lcs[0]));
  EXPECT_EQ(r.Text(), "");
  EXPECT_TRUE(r.Feed(lcs[1]));
  EXPECT_EQ(r.Text(), "YO3XYZ Ion Popescu");
  EXPECT_FALSE(r.Feed(lcs[1]));  // repeats change nothing

  // A new header drops the old blocks: the new text waits for its own.
  const auto next = AliasLCs(kAlias7Bit, 20, Bits7("YO9AAA Maria Ionescu"));
  EXPECT_FALSE(r.Feed(next[0]));
  EXPECT_EQ(r.Text(), "YO3XYZ Ion Popescu");
  EXPECT_FALSE(r.Feed(next[1]));
  EXPECT_TRUE(r.Feed(next[2]));
  EXPECT_EQ(r.Text(), "YO9AAA Maria Ionescu");
}

TEST(TalkerAliasTest, OtherLinkControlIsIgnored) {
  auto header = AliasLCs(kAlias7Bit, 6, Bits7("YO3XYZ"))[0];
  TalkerAliasReader r;
  auto voiceLC = header;
  voiceLC[0] = 0;  // group voice
  auto vendor = header;
  vendor[1] = 0x10;  // a manufacturer's own FLCO 4
  auto protectedLC = header;
  protectedLC[0] |= 0x80;
  for (const auto& lc : {voiceLC, vendor, protectedLC}) EXPECT_FALSE(r.Feed(lc));
  EXPECT_EQ(r.Text(), "");
}

TEST(EmbeddedLcCollectorTest, GathersBurstsBToEAndDropsBrokenSets) {
  auto tx = Transmitter::New(2260001, 9, 0, kTs2, 1);
  ASSERT_TRUE(tx);
  const auto lcs = AliasLCs(kAlias7Bit, 6, Bits7("YO3XYZ"));
  const auto call = test::CallCarrying(*tx, {lcs[0], lcs[0]}, {});
  // header, A..F, A..F, terminator

  EmbeddedLcCollector whole;
  std::vector<dmrfec::LinkControl> got;
  for (const auto& v : call) {
    if (auto lc = whole.Feed(v)) got.push_back(*lc);
  }
  EXPECT_EQ(got, (std::vector<dmrfec::LinkControl>{lcs[0], lcs[0]}));

  // Burst D of the first superframe lost: only the second set comes through.
  EmbeddedLcCollector gap;
  got.clear();
  for (std::size_t i = 0; i < call.size(); ++i) {
    if (i == 4) continue;
    if (auto lc = gap.Feed(call[i])) got.push_back(*lc);
  }
  EXPECT_EQ(got, (std::vector<dmrfec::LinkControl>{lcs[0]}));
}

}  // namespace
}  // namespace corvimesh::hbp
