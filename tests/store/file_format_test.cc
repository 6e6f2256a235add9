#include "store/file_format.h"

#include <gtest/gtest.h>

namespace corvimesh::store {
namespace {

// The encoded form of one talkgroup name, as it stands in the file.
std::string EncodedName(const std::string& name) {
  FileData f;
  f.data.Talkgroups = {{"1", name}};
  const std::string text = EncodeFile(f);
  const std::string key = "\"name\": ";
  const std::size_t from = text.find(key) + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

TEST(FileFormatTest, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"ăâîșț ĂÂÎȘȚ €𝄞", "\"ăâîșț ĂÂÎȘȚ €𝄞\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Bytes that are not UTF-8 become U+FFFD, one per byte, so the file
      // always reads back.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(EncodedName(c.in), c.want) << c.in;
}

TEST(FileFormatTest, RoundTrips) {
  FileData f;
  f.data.Profiles = {{"a", "Ștefan <b>", "DMR", "h", -1, "2260001", "prot1:xyz", "226", ""},
                     {"b", "\x01\"\\", "ANALOG", "r", 65535, "YO3X", "", "", "10.0.0.1"}};
  f.data.Profiles[0].DmrOptions = "TS2=91;VOICE=0";
  f.data.Profiles[0].StaticTalkgroup = true;
  f.data.Talkgroups = {{"226", "România & co"}};
  f.data.Settings = {"YO3X", "2260001", "07", "m:62031", "", true};
  auto back = DecodeFile(EncodeFile(f));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->data, f.data);

  FileData empty;
  empty.profilesReadAsArray = true;
  back = DecodeFile(EncodeFile(empty));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->profilesReadAsArray);
  EXPECT_FALSE(back->talkgroupsReadAsArray);
}

TEST(FileFormatTest, DecodeAcceptsOnlyTheRightTypes) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"null", true},
      {" {\"profiles\": null, \"settings\": null} \n", true},
      {"{\"profiles\": [null, {\"port\": -5}]}", true},
      {"{\"x\": {\"deep\": [[[{\"port\": \"text is fine here\"}]]], \"f\": 1e300}}", true},
      {"{\"settings\": {\"pttToggle\": false, \"PTTTOGGLE\": true}}", true},
      {"", false},
      {"{", false},
      {"{}}", false},
      {"{} {}", false},
      {"[]", false},
      {"\"text\"", false},
      {"{\"profiles\": {}}", false},
      {"{\"profiles\": [1]}", false},
      {"{\"profiles\": [{\"port\": \"62031\"}]}", false},
      {"{\"profiles\": [{\"port\": 1.5}]}", false},
      {"{\"profiles\": [{\"port\": 1e3}]}", false},
      {"{\"profiles\": [{\"port\": 2147483648}]}", false},
      {"{\"profiles\": [{\"port\": 18446744073709551615}]}", false},
      {"{\"profiles\": [{\"id\": 5}]}", false},
      {"{\"talkgroups\": [{\"name\": []}]}", false},
      {"{\"settings\": []}", false},
      {"{\"settings\": {\"pttToggle\": \"true\"}}", false},
      {"{\"settings\": {\"callsign\": true}}", false},
      {"{\"settings\": {\"callsign\": \"\xff\"}}", true},  // read as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFile(c.text).has_value(), c.ok) << c.text;
}

TEST(FileFormatTest, DecodeMatchesKeysWithoutCaseAndReadsNullAsNothing) {
  auto f = DecodeFile(R"({"Profiles": [{"ID": "a", "Port": 9, "STARTTALKGROUP": "226", "localhost": "l"}, null],
                         "TalkGroups": [], "settings": {"DmrMaster": null, "dmrmaster": "m"}})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->data.Profiles,
            (std::vector<Profile>{{.ID = "a", .Port = 9, .StartTG = "226", .LocalHost = "l"}, Profile{}}));
  EXPECT_TRUE(f->data.Talkgroups.empty());
  EXPECT_TRUE(f->talkgroupsReadAsArray);
  EXPECT_EQ(f->data.Settings.DmrMaster, "m");
}

}  // namespace
}  // namespace corvimesh::store
