#include "app/running_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvimesh::app {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUrl[] = "http://127.0.0.1:4321/";
const std::string kByHand = fmt::format("Deschide de mână adresa:\n{}", kUrl);

// The box says where the interface is in every case, and blames only what
// failed.
TEST(RunningTextTest, SaysWhatFailedAndWhereTheInterfaceIs) {
  const Error noDisplay("nu există un ecran (DISPLAY)");
  const Error noEngine("libwebkit2gtk-4.1.so.0: cannot open shared object file");
  const Status opened;
  const Status failed = Fail("xdg-open nu găsește niciun browser");
  struct Case {
    const char* name;
    RunningFacts facts;
    ::testing::Matcher<std::string> want;
  };
  const Case cases[] = {
      {"browser mode, opened", {.url = kUrl, .browser = opened},
       ::testing::Eq(fmt::format("Interfața s-a deschis în browser:\n{}\n\nApasă OK ca să oprești Corvimesh.", kUrl))},
      {"browser mode, not opened", {.url = kUrl, .browser = failed},
       AllOf(HasSubstr("Nu am putut deschide browserul: xdg-open nu găsește niciun browser.\n"),
             HasSubstr(kByHand), Not(HasSubstr("s-a deschis în browser")))},
      {"no display, opened", {.url = kUrl, .window = noDisplay, .browser = opened, .noDisplay = true},
       AllOf(HasSubstr("Nu pot deschide o fereastră: nu există un ecran (DISPLAY).\n"),
             HasSubstr(fmt::format("Am deschis interfața în browser:\n{}", kUrl)), Not(HasSubstr("WebKitGTK")),
             Not(HasSubstr("WebView2")))},
      {"no display, not opened", {.url = kUrl, .window = noDisplay, .browser = failed, .noDisplay = true},
       AllOf(HasSubstr("nu există un ecran (DISPLAY)"), HasSubstr("Nici browserul nu s-a deschis"),
             HasSubstr(kByHand), Not(HasSubstr("WebKitGTK")))},
      {"no engine, not opened", {.url = kUrl, .window = noEngine, .browser = failed},
       AllOf(HasSubstr("iar browserul nu s-a deschis"), HasSubstr(kByHand),
             HasSubstr("Ca s-o ai ca fereastră separată"))},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(RunningText(c.facts), AllOf(c.want, EndsWith("\n\nApasă OK ca să oprești Corvimesh."))) << c.name;
  }
}

}  // namespace
}  // namespace corvimesh::app
