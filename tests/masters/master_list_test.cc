// The master list: the public copy, the user's own file beside it, and
// downloads from a local HTTPS server with a test CA.
#include "masters/master_list.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "callers/download.h"
#include "callers/https_server.h"
#include "test_dir.h"

namespace corvimesh::masters {
namespace {

using namespace std::chrono_literals;
using callers::testing::HttpsServer;
using callers::testing::ServeList;

constexpr auto kWait = 10s;

const std::string kOldPublic =
    "# old copy\n"
    "BM_Romania_2261\t2261\t2261.master.brandmeister.network\tpassw0rd\t62031\n"
    "TGIF_Network\t31665\ttgif.network\tpassw0rd\t62031\n";
const std::string kNewPublic =
    "BM_Romania_2261\t2261\t2261.master.brandmeister.network\tpassw0rd\t62031\n"
    "BM_Germany_2621\t2621\t2621.master.brandmeister.network\tpassw0rd\t62031\n"
    "FreeDMR_Romania\t2262\tfreedmr.example.ro\tpassw0rd\t62031\n"
    "broken line\n";
const std::string kOwn =
    "# my own\n"
    "Acasa_Hotspot\t1\t192.168.1.20\tsecret\t62031\n"
    "TGIF_Network\t31665\ttgif.example.org\tmine\t62032\n"
    "Acasa_Greseala\t1\t192.168.1.20\tsecret\n";

using corvimesh::testing::ReadFile;
using corvimesh::testing::WriteFile;

std::vector<std::string> Names(const std::vector<MasterHost>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.Name + (h.Own ? " (own)" : ""));
  return out;
}

class MasterListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvimesh::testing::FreshTestDir("corvimesh-masters");
    std::filesystem::create_directories(dir_ / "conf");
    server_ = ServeList(dir_.string(), "/DMR_Hosts.txt", kNewPublic, "text/plain", "/gone.txt");
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path Conf() const { return dir_ / "conf"; }
  std::unique_ptr<MasterList> Open(const std::string& path, std::string caFile = "") {
    MasterListOptions o;
    o.url = server_->Url(path);
    o.caFile = caFile.empty() ? server_->CaFile() : caFile;
    return MasterList::Open(Conf().string(), o);
  }

  std::filesystem::path dir_;
  std::unique_ptr<HttpsServer> server_;
};

// The user's entries come first and win over public ones of the same name;
// lines set aside are shown per file.
TEST_F(MasterListTest, TheUsersOwnEntriesComeFirst) {
  auto none = Open("/DMR_Hosts.txt");
  EXPECT_TRUE(none->List().empty());
  EXPECT_EQ(none->Info().copyDate, "");

  WriteFile(Conf() / kMasterListFile, kOldPublic);
  WriteFile(Conf() / kOwnMasterListFile, kOwn);
  auto list = Open("/DMR_Hosts.txt");
  const auto hosts = list->List();
  EXPECT_EQ(Names(hosts), (std::vector<std::string>{"Acasa_Hotspot (own)", "TGIF_Network (own)", "BM_Romania_2261"}));
  EXPECT_EQ(hosts[1].Address, "tgif.example.org");
  const MasterListInfo info = list->Info();
  EXPECT_EQ(info.count, 3u);
  EXPECT_EQ(info.ownCount, 2u);
  EXPECT_NE(info.copyDate, "");
  ASSERT_EQ(info.rejected.size(), 1u);
  EXPECT_EQ(info.rejected[0].file, kOwnMasterListFile);
  EXPECT_EQ(info.rejected[0].count, 1u);
  EXPECT_EQ(info.rejected[0].lines[0].Line, 4u);

  // An edit while the program runs is seen at the next look.
  WriteFile(Conf() / kOwnMasterListFile, "Birou_Hotspot\t1\t10.0.0.5\tx\t62031\n");
  std::filesystem::last_write_time(Conf() / kOwnMasterListFile,
                                   std::filesystem::last_write_time(Conf() / kOwnMasterListFile) + 2s);
  EXPECT_EQ(Names(list->List()),
            (std::vector<std::string>{"Birou_Hotspot (own)", "BM_Romania_2261", "TGIF_Network"}));
  EXPECT_TRUE(list->Info().rejected.empty());
}

TEST_F(MasterListTest, ADownloadReplacesThePublicCopy) {
  WriteFile(Conf() / kMasterListFile, kOldPublic);
  WriteFile(Conf() / kOwnMasterListFile, kOwn);
  auto list = Open("/DMR_Hosts.txt");
  ASSERT_TRUE(list->StartDownload());
  ASSERT_TRUE(list->WaitIdle(kWait));
  const MasterListInfo info = list->Info();
  EXPECT_EQ(info.error, "");
  EXPECT_GT(info.received, 0);
  EXPECT_EQ(Names(list->List()), (std::vector<std::string>{"Acasa_Hotspot (own)", "TGIF_Network (own)",
                                                           "BM_Romania_2261", "BM_Germany_2621", "FreeDMR_Romania"}));
  EXPECT_EQ(ReadFile(Conf() / kMasterListFile), kNewPublic);
  ASSERT_EQ(info.rejected.size(), 2u);
  EXPECT_EQ(info.rejected[1].file, kMasterListFile);
  EXPECT_EQ(info.rejected[1].lines[0].Line, 4u);
  // The user's file is never touched.
  EXPECT_EQ(ReadFile(Conf() / kOwnMasterListFile), kOwn);
  // Read again at the next start.
  list.reset();
  EXPECT_EQ(Open("/DMR_Hosts.txt")->Info().count, 5u);
}

TEST_F(MasterListTest, AFailedDownloadKeepsTheOldCopy) {
  WriteFile(Conf() / kMasterListFile, kOldPublic);
  struct Case {
    const char* what;
    std::string path;
    std::string caFile;  // empty: the server's own CA
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"server not trusted", "/DMR_Hosts.txt", callers::testing::WriteStrangerCa(dir_.string()),
       callers::kErrUntrustedServer.message()},
      {"not found", "/gone.txt", "", "descărcare eșuată: serverul a răspuns 404"},
      {"not a list", "/page.html", "", kErrNotMasterList.message()},
  };
  for (const auto& c : cases) {
    auto list = Open(c.path, c.caFile);
    ASSERT_TRUE(list->StartDownload()) << c.what;
    ASSERT_TRUE(list->WaitIdle(kWait)) << c.what;
    EXPECT_EQ(list->Info().error, c.wantError) << c.what;
    EXPECT_EQ(Names(list->List()), (std::vector<std::string>{"BM_Romania_2261", "TGIF_Network"})) << c.what;
    EXPECT_EQ(ReadFile(Conf() / kMasterListFile), kOldPublic) << c.what;
  }
}

}  // namespace
}  // namespace corvimesh::masters
