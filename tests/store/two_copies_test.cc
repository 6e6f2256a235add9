// Two running copies of the program on one configuration folder, and files
// edited by hand in another code page.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/test_env.h"
#include "store/store.h"

namespace corvimesh::store {
namespace {

using corvimesh::testing::ScopedEnv;
using corvimesh::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

class TwoCopiesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> Open() {
    auto s = Store::OpenIn(dir_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string file() const { return dir_ + "/" + std::string(kFileName); }

  std::vector<std::string> ProfileIDs(const Store& s) {
    std::vector<std::string> ids;
    for (const Profile& p : s.Snapshot().Profiles) ids.push_back(p.ID);
    return ids;
  }

  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  TempDir tmp_;
  std::string dir_ = tmp_.path() + "/Corvimesh";
};

// Each copy changes what the other does not know of: neither loses the
// other's edit, a deletion stays deleted, and each copy sees the merged data.
TEST_F(TwoCopiesTest, EditsOfBothCopiesSurvive) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SaveProfile({.ID = "pa", .Name = "A", .Secret = "sa"}));
  ASSERT_TRUE(b->SaveProfile({.ID = "pb", .Name = "B", .Secret = "sb"}));
  ASSERT_TRUE(a->SaveTalkgroup({"2262", "București"}));
  ASSERT_TRUE(b->SaveSettings({.Callsign = "YO3B"}));
  ASSERT_TRUE(a->DeleteProfile("pb"));
  ASSERT_TRUE(b->SaveTalkgroup({"2263", "Cluj"}));

  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_THAT(ProfileIDs(*c), ElementsAre("pa"));
  EXPECT_EQ(c->GetProfile("pa")->Secret, "sa");
  EXPECT_EQ(c->GetSettings().Callsign, "YO3B");
  const auto tgs = c->Snapshot().Talkgroups;
  EXPECT_EQ(tgs[tgs.size() - 2].Name, "București");
  EXPECT_EQ(tgs.back().Name, "Cluj");
  EXPECT_EQ(b->Snapshot(), c->Snapshot());
}

// Both copies saving at once: every save lands, and no temporary file is
// shared or left behind.
TEST_F(TwoCopiesTest, SimultaneousSavesAllLand) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  constexpr int kRounds = 20;
  std::vector<std::string> want;
  auto writer = [&](Store& s, const std::string& tag) {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(s.SaveProfile({.ID = tag + std::to_string(i), .Secret = "x"}));
  };
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kRounds; ++i) want.push_back(tag + std::to_string(i));
  }
  {
    std::jthread ta([&] { writer(*a, "a"); });
    std::jthread tb([&] { writer(*b, "b"); });
  }
  EXPECT_THAT(ProfileIDs(*Open()), UnorderedElementsAreArray(want));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A name typed in Latin-2 ("Brașov" with ş as the single byte 0xBA) reads
// with U+FFFD in its place; the file is neither set aside nor rewritten.
TEST_F(TwoCopiesTest, ForeignCodePageByteReadsAsReplacement) {
  fs::create_directories(dir_);
  const std::string text =
      "{\"profiles\": [{\"id\": \"p1\", \"name\": \"Bra\xBAov\", \"mode\": \"ANALOG\", \"port\": 5300}]}";
  std::ofstream(file(), std::ios::binary) << text;
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(file() + std::string(kCorruptSuffix)));
  EXPECT_EQ(s->GetProfile("p1")->Name, "Bra\xEF\xBF\xBDov");
  std::stringstream now;
  now << std::ifstream(file(), std::ios::binary).rdbuf();
  EXPECT_EQ(now.str(), text);
}

}  // namespace
}  // namespace corvimesh::store
