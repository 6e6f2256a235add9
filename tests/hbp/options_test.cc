#include "hbp/options.h"

#include <gtest/gtest.h>

#include "hbp/messages.h"

namespace corvimesh::hbp {
namespace {

TEST(OptionsTest, MessageIsTagIdAndText) {
  const Bytes want = {'R', 'P', 'T', 'O', 0x00, 0x12, 0xD6, 0x87, 'T', 'S', '2', '=', '9', '1'};
  EXPECT_EQ(OptionsMessage(1234567, "TS2=91"), want);
  EXPECT_EQ(OptionsMessage(1234567, "").size(), 8u);
}

// Items as the master splits them: those without exactly one '=' dropped.
TEST(OptionsTest, ParseKeepsWhatTheMasterKeeps) {
  const auto p = ParseOptions("TS2=91,235;;DIAL=0; ;VOICE;A=B=C;LANG=en_GB;");
  EXPECT_EQ(p.Items, (std::vector<OptionItem>{{"TS2", "91,235"}, {"DIAL", "0"}, {"LANG", "en_GB"}}));
  EXPECT_EQ(p.Dropped, (std::vector<std::string>{"VOICE", "A=B=C"}));
}

TEST(OptionsTest, StaticTalkgroupsAsTheMasterReadsThem) {
  struct Case {
    const char* text;
    Slot slot;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"TS2=91", kTs2, {91}},
      {"TS2=91,235, 2260", kTs2, {91, 235, 2260}},
      {"TS2_STATIC=91;TS1=9", kTs2, {91}},
      {"TS2_STATIC=91;TS1=9", kTs1, {9}},
      {"TS2_STATIC=91;TS2=235", kTs2, {235}},        // TS2 wins over TS2_STATIC
      {"TS2=91;TS2=235", kTs2, {235}},               // the last one counts
      {"TS2_1=91;TS2_2=235;TS2_3=226", kTs2, {91, 235, 226}},
      {"TS2_1=91", kTs2, {}},                        // read only with TS2_2 there
      {"TS2_2=235", kTs2, {}},                       // the master fails without TS2_1
      {"TS1_1=9", kTs1, {9}},
      {"TS2=91,x", kTs2, {}},                        // an unreadable one spoils all
      {"TS2=", kTs2, {}},
      {"DIAL=91", kTs2, {}},
      {"", kTs2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StaticTalkgroups(c.text, c.slot), c.want) << c.text << " slot " << int(c.slot);
}

TEST(OptionsTest, WithStaticTalkgroupReplacesTheTs2Statics) {
  struct Case {
    const char* text;
    std::uint32_t tg;
    const char* want;
  };
  const Case cases[] = {
      {"", 91, "TS2=91"},
      {"DIAL=0;VOICE=0", 91, "DIAL=0;VOICE=0;TS2=91"},
      {"TS2=235;DIAL=0", 91, "DIAL=0;TS2=91"},
      {"TS2_STATIC=1;TS2_1=2;TS2_2=3;TS1=9", 91, "TS1=9;TS2=91"},
      {"TS2=235;TIMER=10", 0, "TIMER=10"},
      {"VOICE;;TS2=1", 91, "VOICE;TS2=91"},  // what the master drops stays the user's
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithStaticTalkgroup(c.text, c.tg), c.want) << c.text;
    if (c.tg != 0) {
      EXPECT_EQ(StaticTalkgroups(WithStaticTalkgroup(c.text, c.tg), kTs2), std::vector<std::uint32_t>{c.tg});
    }
  }
}

TEST(OptionsTest, CheckRefusesWhatAMasterCannotRead) {
  EXPECT_TRUE(CheckOptions("TS2=91;DIAL=0;LANG=en_GB"));
  EXPECT_TRUE(CheckOptions(""));
  EXPECT_TRUE(CheckOptions("A=" + std::string(kMaxOptionsLength - 2, 'a')));
  auto tooLong = CheckOptions("A=" + std::string(kMaxOptionsLength - 1, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Is(kErrOptionsTooLong));
  for (const std::string& bad : {std::string("TS2=91\n"), std::string("TS2=9\0", 6), std::string("LANG=ro_RO;Ș")}) {
    auto s = CheckOptions(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Is(kErrOptionsCharacters));
  }
  // A comma for a semicolon: the master would drop the whole item.
  auto comma = CheckOptions("DIAL=0; TS2=91,VOICE=0");
  ASSERT_FALSE(comma);
  EXPECT_TRUE(comma.error().Is(kErrOptionsItem));
  EXPECT_EQ(comma.error().message(), "„TS2=91,VOICE=0” nu are forma CHEIE=VALOARE; opțiunile se despart cu „;”");
  EXPECT_FALSE(CheckOptions("VOICE"));
}

}  // namespace
}  // namespace corvimesh::hbp
