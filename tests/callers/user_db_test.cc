// The DMR user list: what of the CSV is read and what is skipped.
#include "callers/user_db.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvimesh::callers {
namespace {

struct Want {
  std::uint32_t id;
  std::optional<Caller> caller;
};

TEST(UserDbTest, ReadsTheListsRowsAndSkipsTheBadOnes) {
  const std::string csv =
      "\xEF\xBB\xBFRADIO_ID,CALLSIGN,FIRST_NAME,LAST_NAME,CITY,STATE,COUNTRY\r\n"
      "2260001,YO3XYZ,Ion,Popescu,Bucuresti,,Romania\r\n"
      "2260002, YO3ABC ,\"Maria, Ana\",\"Io\"\"nescu\",Cluj,,Romania\r\n"
      "2260003,,Fara,Indicativ,,,\n"          // no callsign
      "abc,YO3BAD,Bad,Id,,,\n"                // not a number
      "0,YO3ZERO,Zero,,,,\n"                  // 0 is nobody
      "4294967296,YO3BIG,Too,Big,,,\n"        // beyond 32 bits
      "2260004,YO3DEF\n"                      // short row: no name
      "2260001,YO3DUP,Dup,,,,\n"              // a repeated ID: the first counts
      "\"3100001\",\"W1AW\",\"Hiram\",\"Maxim\",\"Newington\",\"CT\",\"United States\"\n"
      "\n"
      "2260005,YO3MUL,\"Multi\nLine\",,,,\n";
  auto db = UserDb::Parse(csv);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->Size(), 5u);
  const std::vector<Want> cases = {
      {2260001, Caller{"YO3XYZ", "Ion"}},   {2260002, Caller{"YO3ABC", "Maria, Ana"}},
      {2260003, std::nullopt},              {2260004, Caller{"YO3DEF", ""}},
      {3100001, Caller{"W1AW", "Hiram"}},   {2260005, Caller{"YO3MUL", "Multi\nLine"}},
      {1, std::nullopt},                    {4294967295u, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db->Lookup(c.id), c.caller) << c.id;
  }
}

TEST(UserDbTest, ColumnsAreFoundByTheirNames) {
  auto db = UserDb::Parse("country,first_name,callsign,radio_id\nRomania,Ion,YO3XYZ,2260001\n");
  ASSERT_TRUE(db);
  const auto c = db->Lookup(2260001);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->callsign, "YO3XYZ");
  EXPECT_EQ(c->name, "Ion");
}

// Fields are counted, not C strings: a NUL in a row refuses that row
// (nothing reads back truncated or shifted), and the rows around it stay.
TEST(UserDbTest, RowsWithANulOrAnOverlongFieldAreSkippedWhole) {
  using namespace std::string_literals;
  const std::string csv = "RADIO_ID,CALLSIGN,FIRST_NAME\n"
                          "4,YO3AAA,Ana\n"
                          "5,\0X,Ion\n"s
                          "6,YO3CCC,Io\0n\n"s
                          "7,\"YO3\0Q\",Dan\n"s
                          "8,YO3DDD," + std::string(kMaxUserField + 1, 'n') + "\n"
                          "9,YO3EEE," + std::string(kMaxUserField, 'n') + "\n";
  auto db = UserDb::Parse(csv);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->Lookup(4), (Caller{"YO3AAA", "Ana"}));
  for (std::uint32_t id : {5u, 6u, 7u, 8u}) EXPECT_EQ(db->Lookup(id), std::nullopt) << id;
  EXPECT_EQ(db->Lookup(9), (Caller{"YO3EEE", std::string(kMaxUserField, 'n')}));
}

// Rows of many fields keep only the columns read: a header or a row of
// thousands of commas, quoted or not, reads like any other row.
TEST(UserDbTest, ManyFieldsCostNothingAndKeepTheirColumns) {
  const std::string commas(100000, ',');
  const std::string csv = "RADIO_ID,CALLSIGN,FIRST_NAME" + commas + "\n" +
                          "1,YO3AAA,Ana" + commas + "\n" +
                          "2,\"YO3,BBB\",\"B\"\"" + commas + "\"" + commas + "\n" + commas + "\n" +
                          "\"" + commas + "\n";  // a quote never closed: the rest is one field
  auto db = UserDb::Parse(csv);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->Size(), 1u);
  EXPECT_EQ(db->Lookup(1), (Caller{"YO3AAA", "Ana"}));
  EXPECT_EQ(db->Lookup(2), std::nullopt);  // its name is over the longest kept
  EXPECT_LT(db->MemoryBytes(), 64u);

  // One ID repeated: one row is kept, and only its text.
  std::string repeated = "RADIO_ID,CALLSIGN\n";
  for (int i = 0; i < 10000; ++i) repeated += "7,YO3R" + std::to_string(i % 10) + "\n";
  auto once = UserDb::Parse(repeated);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->Lookup(7), (Caller{"YO3R0", ""}));
  EXPECT_LT(once->MemoryBytes(), 64u);
}

TEST(UserDbTest, TextWithoutTheKeyColumnsIsNoList) {
  for (std::string_view text : {"", "<html><body>Not found</body></html>\n", "ID,NAME\n1,x\n"}) {
    auto db = UserDb::Parse(text);
    ASSERT_FALSE(db) << text;
    EXPECT_TRUE(db.error().Is(kErrNotUserList));
  }
}

}  // namespace
}  // namespace corvimesh::callers
