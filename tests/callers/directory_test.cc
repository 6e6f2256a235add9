// The DMR ID database: loading at start-up and downloads from a local HTTPS
// server with a test CA.
#include "callers/directory.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "callers/download.h"
#include "callers/https_server.h"
#include "test_dir.h"

namespace corvimesh::callers {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ServeList;

constexpr auto kWait = 10s;

const std::string kOldList = "RADIO_ID,CALLSIGN,FIRST_NAME\n2260001,YO3OLD,Vechi\n";
const std::string kNewList =
    "RADIO_ID,CALLSIGN,FIRST_NAME,LAST_NAME,CITY,STATE,COUNTRY\n"
    "2260001,YO3XYZ,Ion,Popescu,Bucuresti,,Romania\n"
    "2260002,YO3ABC,Maria,Ionescu,Cluj,,Romania\n";

using corvimesh::testing::ReadFile;
using corvimesh::testing::WriteFile;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-callers");
    std::filesystem::create_directories(dir_ / "conf");
    server_ = ServeList(dir_.string(), "/user.csv", kNewList, "text/csv", "/gone.csv");
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string ConfDir() const { return (dir_ / "conf").string(); }
  std::unique_ptr<Directory> Open(const std::string& path, std::string caFile = "") {
    DirectoryOptions o;
    o.url = server_->Url(path);
    o.caFile = caFile.empty() ? server_->CaFile() : caFile;
    return Directory::Open(ConfDir(), o);
  }

  std::filesystem::path dir_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(DirectoryTest, LoadsTheFileInTheFolderAtStart) {
  auto none = Open("/user.csv");
  EXPECT_EQ(none->Info().count, 0u);
  EXPECT_EQ(none->Info().copyDate, "");
  EXPECT_EQ(none->Lookup(2260001), std::nullopt);

  WriteFile(ConfDir() + "/user.csv", kOldList);
  auto dir = Open("/user.csv");
  EXPECT_EQ(dir->Info().count, 1u);
  EXPECT_NE(dir->Info().copyDate, "");
  EXPECT_EQ(dir->Lookup(2260001)->callsign, "YO3OLD");

  WriteFile(ConfDir() + "/user.csv", "nu e o listă\n");
  auto bad = Open("/user.csv");
  EXPECT_EQ(bad->Info().count, 0u);
  EXPECT_NE(bad->Info().error.find("RADIO_ID"), std::string::npos);
}

TEST_F(DirectoryTest, ADownloadReplacesFileAndIndex) {
  WriteFile(ConfDir() + "/user.csv", kOldList);
  auto dir = Open("/user.csv");
  ASSERT_TRUE(dir->StartDownload());
  ASSERT_TRUE(dir->WaitIdle(kWait));
  const DirectoryInfo info = dir->Info();
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.count, 2u);
  EXPECT_GT(info.received, 0);  // bytes on the wire: the server may compress
  EXPECT_EQ(dir->Lookup(2260001)->callsign, "YO3XYZ");
  EXPECT_EQ(dir->Lookup(2260002)->name, "Maria");
  EXPECT_EQ(ReadFile(ConfDir() + "/user.csv"), kNewList);
  EXPECT_FALSE(std::filesystem::exists(ConfDir() + "/user.csv.tmp"));

  // Read again at the next start.
  dir.reset();
  EXPECT_EQ(Open("/user.csv")->Info().count, 2u);
}

TEST_F(DirectoryTest, AFailedDownloadKeepsTheOldList) {
  WriteFile(ConfDir() + "/user.csv", kOldList);
  struct Case {
    const char* what;
    std::string path;
    std::string caFile;  // empty: the server's own CA
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"server not trusted", "/user.csv", testing::WriteStrangerCa(dir_.string()), kErrUntrustedServer.message()},
      {"not found", "/gone.csv", "", "descărcare eșuată: serverul a răspuns 404"},
      {"not a list", "/page.html", "", kErrNotUserList.message()},
  };
  for (const auto& c : cases) {
    auto dir = Open(c.path, c.caFile);
    ASSERT_TRUE(dir->StartDownload()) << c.what;
    ASSERT_TRUE(dir->WaitIdle(kWait)) << c.what;
    EXPECT_EQ(dir->Info().error, c.wantError) << c.what;
    EXPECT_EQ(dir->Info().count, 1u) << c.what;
    EXPECT_EQ(dir->Lookup(2260001)->callsign, "YO3OLD") << c.what;
    EXPECT_EQ(ReadFile(ConfDir() + "/user.csv"), kOldList) << c.what;
  }
}

TEST_F(DirectoryTest, OneDownloadAtATimeAndCloseStopsIt) {
  // Shared: the server's task may still be in the handler when the test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_->Routes().Get("/slow.csv", [release](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/csv", [release](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(kNewList.data(), 20);
        return true;
      }
      for (int i = 0; i < 2000 && !*release; ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  auto dir = Open("/slow.csv");
  ASSERT_TRUE(dir->StartDownload());
  auto again = dir->StartDownload();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrDownloadRunning));
  EXPECT_TRUE(dir->Info().downloading);

  const auto before = std::chrono::steady_clock::now();
  dir->Close();  // the server still holds the rest back
  *release = true;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // not the 20 s the server holds on
  EXPECT_FALSE(dir->Info().downloading);
  EXPECT_FALSE(dir->StartDownload());
  EXPECT_FALSE(std::filesystem::exists(ConfDir() + "/user.csv"));
}

}  // namespace
}  // namespace corvimesh::callers
