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

TEST(UserDbTest, TextWithoutTheKeyColumnsIsNoList) {
  for (std::string_view text : {"", "<html><body>Not found</body></html>\n", "ID,NAME\n1,x\n"}) {
    auto db = UserDb::Parse(text);
    ASSERT_FALSE(db) << text;
    EXPECT_TRUE(db.error().Is(kErrNotUserList));
  }
}

}  // namespace
}  // namespace corvimesh::callers
