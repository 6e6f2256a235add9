// The two catalogues against each other, and texts rendered from them.
#include "texts/catalogue.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvimesh {
namespace {

// The {name} parts a template asks for.
std::set<std::string> PartsOf(const std::string& tmpl) {
  std::set<std::string> names;
  for (std::size_t open = tmpl.find('{'); open != std::string::npos; open = tmpl.find('{', open + 1)) {
    const std::size_t close = tmpl.find('}', open);
    if (close != std::string::npos) names.insert(tmpl.substr(open + 1, close - open - 1));
  }
  return names;
}

// Every id in both, with the same parts: a text translated is translated
// whole, and no part is lost or made up in the other language.
TEST(CatalogueTest, BothLanguagesHaveTheSameIdsWithTheSameParts) {
  const auto ro = nlohmann::ordered_json::parse(CatalogueJson(Language::kRomanian));
  const auto en = nlohmann::ordered_json::parse(CatalogueJson(Language::kEnglish));
  ASSERT_TRUE(ro.is_object());
  ASSERT_TRUE(en.is_object());
  EXPECT_GT(ro.size(), 100u);
  for (const auto& [a, b, name] : {std::tuple{&ro, &en, "en"}, std::tuple{&en, &ro, "ro"}}) {
    for (const auto& [id, text] : a->items()) {
      ASSERT_TRUE(text.is_string()) << id;
      EXPECT_FALSE(text.get<std::string>().empty()) << id;
      if (!b->contains(id)) {
        ADD_FAILURE() << name << ".json has no " << id;
        continue;
      }
      EXPECT_EQ(PartsOf(text.get<std::string>()), PartsOf((*b)[id].get<std::string>())) << id;
    }
  }
}

TEST(CatalogueTest, TextsRenderInTheLanguageAskedWithTheirParts) {
  const UserText retry = Tx("session.retryInBecause", {{"seconds", 4}, {"reason", Tx("audio.deviceGone")}});
  struct Case {
    UserText text;
    Language lang;
    std::string want;
  };
  const Case cases[] = {
      // An inner text is in the language of the text around it.
      {retry, Language::kEnglish, "reconnecting in 4 s (the sound card stopped responding; waiting for it to come back)"},
      {retry, Language::kRomanian, "reconectare în 4 s (placa de sunet nu mai răspunde; aștept să revină)"},
      // Words from outside stay as they are, in a part and alone.
      {Tx("session.connectingTo", {{"host", "{host} ăî"}}), Language::kEnglish, "connecting to {host} ăî"},
      {UserText::Verbatim("Access denied"), Language::kRomanian, "Access denied"},
      // A part the text does not carry stays named; an unknown id shows itself.
      {Tx("session.connectingTo"), Language::kEnglish, "connecting to {host}"},
      {Tx("no.such.text"), Language::kEnglish, "no.such.text"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.lang), c.want);

  SetCurrentLanguage(Language::kEnglish);
  EXPECT_EQ(Render(Tx("session.talkgroupInvalid")), "invalid talkgroup");
  SetCurrentLanguage(kDefaultLanguage);
  EXPECT_EQ(Render(Tx("session.talkgroupInvalid")), "talkgroup invalid");
  EXPECT_EQ(ParseLanguage("en"), Language::kEnglish);
  EXPECT_EQ(ParseLanguage("EN"), std::nullopt);
}

// An error keeps its text's id through wrapping, so the whole chain is
// shown in the user's language; its message stays Romanian for diagnostics.
TEST(CatalogueTest, AnErrorIsShownInTheLanguageAndLoggedInRomanian) {
  const Error inner{Tx("session.noMicrophone")};
  const Error outer = Wrap(Tx("web.saveFailed"), inner);
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(outer.message(), "nu am putut salva: nu există microfon: Corvimesh poate doar să asculte");
  EXPECT_EQ(Render(outer.text(), Language::kEnglish), "could not save: no microphone: Corvimesh can only listen");
  const Error outside = Wrap(Tx("web.saveFailed"), Error("Permission denied"));
  EXPECT_EQ(Render(outside.text(), Language::kEnglish), "could not save: Permission denied");
}

}  // namespace
}  // namespace corvimesh
