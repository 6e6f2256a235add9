#include "base/log.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvimesh {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log file never grows past its bound, keeps one older copy, and loses
// no line across a rotation.
TEST(LogFileTest, RotatesAtTheBoundKeepingOneOlderCopy) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvimesh-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "corvimesh.log";
  {
    // An earlier run's file is appended to, and counts toward the bound.
    std::ofstream(path, std::ios::binary) << std::string(900, 'o') << '\n';
  }
  constexpr std::size_t kBound = 4096;
  LogToFile(path.string(), kBound);
  const std::string pad(100, 'x');
  for (int i = 0; i < 100; ++i) LogStderr("line " + std::to_string(i) + " " + pad);
  LogToFile("");  // back to standard error

  const std::string current = Slurp(path);
  const std::string older = Slurp(dir / "corvimesh.log.1");
  EXPECT_LE(current.size(), kBound);
  EXPECT_LE(older.size(), kBound);
  EXPECT_GT(older.size(), kBound - 200);
  EXPECT_NE(current.find(" line 99 "), std::string::npos);
  // The lines continue from the older copy into the current file.
  const auto first = current.find(" line ");
  ASSERT_NE(first, std::string::npos);
  const int firstInCurrent = std::stoi(current.substr(first + 6));
  EXPECT_NE(older.find(" line " + std::to_string(firstInCurrent - 1) + " "), std::string::npos);
  EXPECT_EQ(older.find(std::string(900, 'o')), std::string::npos) << "the old text went two rotations ago";

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvimesh
