#include "platform/config_move.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/config_dir.h"
#include "platform/test_env.h"

namespace corvimesh::platform {
namespace {

namespace fs = std::filesystem;
using corvimesh::testing::ScopedEnv;
using corvimesh::testing::TempDir;

// Every file under `dir` (relative path -> contents and mode); a folder
// appears as "name/" with its mode.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string rel = fs::relative(e.path(), dir).string();
    const std::string mode = std::to_string(st.st_mode & 0777);
    if (e.is_directory()) {
      out[rel + "/"] = mode;
    } else {
      std::ifstream in(e.path());
      out[rel] = mode + ":" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// What an older version leaves: the configuration, its key, the DMR ID list
// and a reflector certificate.
void MakeOldFolder(const std::string& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  Write(dir + "/corvimesh.json", R"({"profiles": null})");
  Write(dir + "/corvimesh.key", "0123abcd");
  Write(dir + "/user.csv", "RADIO_ID,CALLSIGN\n2260001,YO3XYZ\n", 0644);
  Write(dir + "/certificate/YO3XYZ.crt", "-----BEGIN CERTIFICATE-----\n");
  ::chmod((dir + "/certificate").c_str(), 0700);
}

TEST(ConfigMoveTest, MovesEverythingOnceByRenameOrCopy) {
  for (const MoveBy by : {MoveBy::kRename, MoveBy::kCopy}) {
    SCOPED_TRACE(by == MoveBy::kRename ? "rename" : "copy");
    TempDir home;
    const std::string from = home.path() + "/.corvimesh", to = home.path() + "/.config/corvimesh";
    MakeOldFolder(from);
    const auto before = Tree(from);
    auto moved = MoveConfigDir(from, to, by);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(Tree(to), before);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_FALSE(fs::exists(to + std::string(kMovingSuffix)));
    auto again = MoveConfigDir(from, to, by);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(Tree(to), before);
  }
}

TEST(ConfigMoveTest, StartMovesTheOldFolderWithALogLine) {
  TempDir home;
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", home.path());
  MakeOldFolder(home.path() + "/.corvimesh");
  const SettledConfigDir got = SettleConfigDir();
  EXPECT_EQ(got.dir, home.path() + "/.config/corvimesh");
  EXPECT_EQ(got.note, "config: moved " + home.path() + "/.corvimesh to " + got.dir);
  EXPECT_TRUE(fs::exists(got.dir + "/corvimesh.json"));
  EXPECT_EQ(SettleConfigDir().note, "");
}

// A copy cut short, at either of the two points where the move is not one
// step, is finished by the next start and loses nothing.
TEST(ConfigMoveTest, AnInterruptedMoveIsFinishedNextTime) {
  struct Case {
    const char* name;
    // What the interrupted run left besides the whole old folder.
    void (*left)(const std::string& from, const std::string& to);
  };
  const Case cases[] = {
      {"half a copy",
       [](const std::string&, const std::string& to) {
         Write(to + std::string(kMovingSuffix) + "/corvimesh.json", R"({"prof)");
       }},
      {"a whole copy, the old folder not yet removed",
       [](const std::string& from, const std::string& to) {
         fs::create_directories(fs::path(to).parent_path());
         fs::copy(from, to, fs::copy_options::recursive);
         Write(to + "/" + std::string(kMovedFromFile), from);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string from = home.path() + "/.corvimesh", to = home.path() + "/.config/corvimesh";
    MakeOldFolder(from);
    const auto before = Tree(from);
    c.left(from, to);
    auto moved = MoveConfigDir(from, to, MoveBy::kCopy);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(Tree(to), before);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_FALSE(fs::exists(to + std::string(kMovingSuffix)));
  }
}

TEST(ConfigMoveTest, AMoveThatFailsLeavesTheOldFolderInUse) {
  TempDir home;
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", home.path());
  const std::string from = home.path() + "/.corvimesh";
  MakeOldFolder(from);
  const auto before = Tree(from);
  Write(home.path() + "/.config", "a file where the folder would go");
  const SettledConfigDir got = SettleConfigDir();
  EXPECT_EQ(got.dir, from);
  EXPECT_NE(got.note.find("could not move"), std::string::npos) << got.note;
  EXPECT_EQ(Tree(from), before);
}

TEST(ConfigMoveTest, WithBothFoldersTheNewOneIsUsedAndTheOldOneKept) {
  TempDir home;
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", home.path() + "/conf");
  ScopedEnv h("HOME", home.path());
  const std::string from = home.path() + "/.corvimesh", to = home.path() + "/conf/corvimesh";
  MakeOldFolder(from);
  Write(to + "/corvimesh.json", R"({"profiles": []})");
  const auto oldTree = Tree(from), newTree = Tree(to);
  const SettledConfigDir got = SettleConfigDir();
  EXPECT_EQ(got.dir, to);
  EXPECT_EQ(got.note, "config: " + from + " exists as well and is left as it is; using " + to);
  EXPECT_EQ(Tree(from), oldTree);
  EXPECT_EQ(Tree(to), newTree);

  // An empty new folder (made by hand, say) is no configuration: the old
  // one moves in.
  TempDir other;
  const std::string from2 = other.path() + "/.corvimesh", to2 = other.path() + "/.config/corvimesh";
  MakeOldFolder(from2);
  fs::create_directories(to2);
  auto moved = MoveConfigDir(from2, to2);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_TRUE(fs::exists(to2 + "/certificate/YO3XYZ.crt"));
}

}  // namespace
}  // namespace corvimesh::platform
