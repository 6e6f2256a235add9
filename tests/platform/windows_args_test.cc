#include "platform/windows_args.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/windows_text.h"
#endif

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvimesh::platform {
namespace {

// Windows splits a command line by the C runtime's rules: backslashes are
// literal except before a quote, where they pair up.
TEST(WindowsArgsTest, QuotesEachArgumentAsOne) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"a\\b", "a\\b"},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"http://x/\" --foo", "\"http://x/\\\" --foo\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArgument(c.arg), c.want) << c.arg;
}

#ifdef _WIN32
// The system's own splitter gives back exactly what was joined.
TEST(WindowsArgsTest, SystemSplitsJoinedLineBack) {
  const std::vector<std::string> args = {"C:\\Edge\\msedge.exe", "--app=http://127.0.0.1:5/\" --evil",
                                         "--user-data-dir=C:\\Users\\Ștefan\\App Data\\", "", "a\\\\\"b"};
  const std::string line = JoinCommandLine({args[0], args[1], args[2], args[3], args[4]});
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(Utf8ToWide(line).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size())) << line;
  for (int i = 0; i < argc; ++i) EXPECT_EQ(WideToUtf8(argv[i]), args[i]) << line;
  ::LocalFree(argv);
}
#endif

TEST(WindowsArgsTest, HandlerTakesOnlyPlainWebAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:43210/", true},
      {"http://[::1]:43210/", true},
      {"https://example.org/a?b=c&d=%20#x", true},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"http://x/ --y", false},
      {"http://x/\"y", false},
      {"http://x/\ty", false},
      {"http://x/\\y", false},
      {"http://x/ș", false},
      {"HTTP://x/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainWebAddress(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace corvimesh::platform
