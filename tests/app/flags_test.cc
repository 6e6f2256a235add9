#include "app/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvimesh::app {
namespace {

struct Case {
  std::vector<std::string_view> args;
  std::string addr;
  bool browser;
};

TEST(FlagsTest, AcceptsGoStyleOptions) {
  const Case cases[] = {
      {{}, "127.0.0.1:0", false},
      {{"-addr", "127.0.0.1:8080"}, "127.0.0.1:8080", false},
      {{"--addr", "[::1]:9"}, "[::1]:9", false},
      {{"-addr=:80"}, ":80", false},
      {{"--addr="}, "", false},
      {{"-addr", "-browser"}, "-browser", false},  // a value may start with a dash
      {{"-browser"}, "127.0.0.1:0", true},
      {{"--browser=true", "-addr=a:1"}, "a:1", true},
      {{"-browser", "-browser=false"}, "127.0.0.1:0", false},
      {{"-browser=0"}, "127.0.0.1:0", false},
      {{"-browser=T"}, "127.0.0.1:0", true},
      {{"-addr=a:1", "-addr=b:2"}, "b:2", false},
      // Options end at the first other argument and after "--".
      {{"-browser", "false", "-bogus"}, "127.0.0.1:0", true},
      {{"--", "-browser"}, "127.0.0.1:0", false},
      {{"-", "-browser"}, "127.0.0.1:0", false},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseCommandLine(c.args);
    const auto* opts = std::get_if<Options>(&parsed);
    ASSERT_NE(opts, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(opts->addr, c.addr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(opts->browser, c.browser) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagsTest, RejectsMalformedCommandLines) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-browser", "--addr"}, "flag needs an argument: -addr"},
      {{"-browser=yes"}, "invalid boolean value \"yes\" for -browser: parse error"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-Addr=x"}, "flag provided but not defined: -Addr"},
  };
  for (const auto& [args, want] : cases) {
    const auto parsed = ParseCommandLine(args);
    const auto* bad = std::get_if<BadCommandLine>(&parsed);
    ASSERT_NE(bad, nullptr) << want;
    EXPECT_EQ(bad->message, want);
  }
}

TEST(FlagsTest, HelpVersionAndUsage) {
  for (auto h : {"-h", "--help", "-help", "-h=1"}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(ParseCommandLine({"-browser", h}))) << h;
  }
  for (auto v : {"-version", "--version"}) {
    EXPECT_TRUE(std::holds_alternative<VersionRequested>(ParseCommandLine({"-browser", v}))) << v;
  }
  const std::string usage = Usage("corvimesh-desktop");
  EXPECT_EQ(usage,
            "Usage of corvimesh-desktop:\n"
            "  -addr string\n"
            "    \tunde ascultă interfața (0 = port liber ales automat) (default \"127.0.0.1:0\")\n"
            "  -browser\n"
            "    \tdeschide în browser în loc de fereastră proprie (default false)\n"
            "  -version\n"
            "    \tarată versiunea programului și iese\n");
}

}  // namespace
}  // namespace corvimesh::app
