#include "masters/host_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "texts/catalogue.h"

namespace corvimesh::masters {
namespace {

std::string Fixture() {
  std::ifstream in(CORVIMESH_MASTERS_FIXTURE, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines as they come in the public list and in users' own files: every good
// line is read, every bad one set aside on its own with its number.
TEST(HostListTest, ReadsTheGoodLinesAndSetsTheBadOnesAsideOneByOne) {
  const std::string text = Fixture();
  ASSERT_FALSE(text.empty()) << CORVIMESH_MASTERS_FIXTURE;
  const HostList list = ParseHostList(text);

  std::vector<std::string> names;
  for (const auto& h : list.Hosts) names.push_back(h.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"BM_Romania_2261", "BM_Germany_2621", "BM_United_Kingdom_2341",
                                             "TGIF_Network", "TGIF_Commented", "FreeDMR_Romania", "FreeDMR_Ireland",
                                             "DMR+_IPSC2-Romania", "SystemX", "TGIF_Windows_CRLF"}));
  EXPECT_EQ(list.Hosts[0], (MasterHost{.Name = "BM_Romania_2261", .Network = "BM", .Id = 2261,
                                       .Address = "2261.master.brandmeister.network", .Password = "passw0rd",
                                       .Port = 62031}));
  EXPECT_EQ(list.Hosts[6], (MasterHost{.Name = "FreeDMR_Ireland", .Network = "FreeDMR", .Id = 27201,
                                       .Address = "89.101.112.131", .Password = "passw0rd", .Port = 62031}));
  EXPECT_EQ(list.Hosts[7].Network, "DMR+");
  EXPECT_EQ(list.Hosts[7].Port, 55555);
  EXPECT_EQ(list.Hosts[8].Network, "");
  EXPECT_EQ(list.Hosts[8].Address, "2001:db8::1");
  EXPECT_EQ(list.Hosts[9].Port, 62031);  // the CR of a Windows line end is not part of it

  const std::vector<std::pair<std::size_t, std::string>> want = {
      {11, "câmpuri: 4 în loc de 5 (nume, ID, adresă, parolă, port)"},
      {15, "câmpuri: 6 în loc de 5 (nume, ID, adresă, parolă, port)"},
      {20, "ID-ul „FD22” nu este un număr"},
      {25, "portul „655360” nu este între 1 și 65535"},
      {26, "adresa „adn,example.org” nu este un nume de calculator sau o adresă IP"},
      {27, "conține caractere nepermise (doar litere și cifre fără diacritice, semne și spații)"},
  };
  std::vector<std::pair<std::size_t, std::string>> rejected;
  for (const auto& r : list.Rejected) rejected.emplace_back(r.Line, Render(r.Reason, Language::kRomanian));
  EXPECT_EQ(rejected, want);
  EXPECT_EQ(list.RejectedCount, want.size());
}

TEST(HostListTest, OddInputNeverSinksTheRest) {
  const std::string good = "TGIF_Network 31665 tgif.network passw0rd 62031";
  struct Case {
    std::string text;
    std::size_t hosts;
    std::size_t rejected;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"\xEF\xBB\xBF" + good, 1, 0},                                // byte order mark
      {good + "\n" + std::string(600, 'x') + "\n" + good, 2, 1},    // an endless line
      {good + "\nA 1 h p 0\nA 1 h p -5\nA 1 h p +5\nA -1 h p 5\nA 4294967296 h p 5", 1, 5},
      {std::string("A 1 h p 5\0", 10) + "\n" + good, 1, 1},         // a NUL byte
      {"A 1 -h p 5\nA 1 .h p 5\nA 1 " + std::string(254, 'h') + " p 5", 0, 3},
      {"_A 1 h p 5", 1, 0},
  };
  for (const auto& c : cases) {
    const HostList list = ParseHostList(c.text);
    EXPECT_EQ(list.Hosts.size(), c.hosts) << c.text.substr(0, 60);
    EXPECT_EQ(list.RejectedCount, c.rejected) << c.text.substr(0, 60);
  }
  EXPECT_EQ(ParseHostList("_A 1 h p 5").Hosts[0].Network, "");

  // Thousands of bad lines: all counted, a few kept to show.
  std::string bad;
  for (int i = 0; i < 5000; ++i) bad += "x\n";
  const HostList many = ParseHostList(bad + good);
  EXPECT_EQ(many.Hosts.size(), 1u);
  EXPECT_EQ(many.RejectedCount, 5000u);
  EXPECT_EQ(many.Rejected.size(), kMaxRejectedShown);
}

}  // namespace
}  // namespace corvimesh::masters
