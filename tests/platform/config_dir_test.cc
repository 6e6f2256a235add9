#include "platform/config_dir.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_env.h"

namespace corvimesh::platform {
namespace {

using corvimesh::testing::ScopedEnv;
using corvimesh::testing::TempDir;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ConfigDirTest, FollowsAppDataThenXdgThenHome) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"/a/Roaming", "/x", "/home/yo", "/a/Roaming/Corvimesh"},
      {"", std::nullopt, "/home/yo", "/home/yo/.config/corvimesh"},
      {std::nullopt, std::nullopt, "/home/yo", "/home/yo/.config/corvimesh"},
      {std::nullopt, "/x/conf", "/home/yo", "/x/conf/corvimesh"},
      {std::nullopt, "", "/home/yo", "/home/yo/.config/corvimesh"},
      {std::nullopt, "relative/conf", "/home/yo", "/home/yo/.config/corvimesh"},  // ignored, as it must be
      {std::nullopt, std::nullopt, "", ".corvimesh"},
      {std::nullopt, std::nullopt, std::nullopt, ".corvimesh"},
  };
  for (const Case& c : cases) {
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(ConfigDir(), c.want) << c.appdata.value_or("(unset)") << " " << c.xdg.value_or("(unset)") << " "
                                   << c.home.value_or("(unset)");
  }
}

TEST(ConfigDirTest, MakePrivateDirCreatesParentsOwnerOnly) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b/Corvimesh";
  ASSERT_TRUE(MakePrivateDir(dir).has_value());
  EXPECT_EQ(Mode(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_TRUE(MakePrivateDir(dir).has_value()) << "an existing folder is no error";

  std::ofstream(tmp.path() + "/file") << "x";
  auto blocked = MakePrivateDir(tmp.path() + "/file/sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("not a directory"), std::string::npos) << blocked.error().message();
}

TEST(ConfigDirTest, FilesReadWholeAndWriteOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp.path() + "/f.json";
  auto missing = ReadWholeFile(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrFileNotFound));
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");

  // An older file with wider permissions is narrowed when rewritten.
  std::ofstream(path) << "old contents, longer than the new";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string big(100000, 'x');
  ASSERT_TRUE(WritePrivateFile(path, big).has_value());
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(ReadWholeFile(path).value(), big);

  ASSERT_TRUE(RenameOver(path, path + ".2").has_value());
  EXPECT_EQ(ReadWholeFile(path + ".2").value(), big);
  EXPECT_FALSE(RenameOver(path, path + ".3").has_value());
}

}  // namespace
}  // namespace corvimesh::platform
