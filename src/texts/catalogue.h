// The text catalogues: one JSON file per language (src/texts/ro.json,
// en.json), an object of id -> template, compiled into the program. The
// program renders its UserTexts from them, and the page gets the same files
// (web: /catalogue.js), so that every text is written, and translated, once.
//
//   {"session.retryIn": "reconectare în {seconds} s ({reason})", ...}
//
//   SetCurrentLanguage(Language::kEnglish);   // the user's choice, in Setări
//   std::string shown = Render(err.text());    // in the current language
//
// A template names its parts as {name} (letters, digits, _); a part the text
// does not carry stays as written. An id missing from a language falls back
// to Romanian, then to the id itself (the catalogue test keeps both files
// complete).
//
// The current language is the one process-wide setting: every place that
// shows a text (the API's answers, the session's state and log, the message
// boxes) renders in it at the moment it shows it. Safe from any task.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "texts/user_text.h"

namespace corvimesh {

enum class Language { kRomanian, kEnglish };

// The program speaks Romanian unless told otherwise.
inline constexpr Language kDefaultLanguage = Language::kRomanian;

// Every language, the default first.
std::span<const Language> Languages();
// The code used in the configuration and as the page's lang attribute: "ro", "en".
std::string_view LanguageCode(Language lang);
std::optional<Language> ParseLanguage(std::string_view code);

Language CurrentLanguage();
void SetCurrentLanguage(Language lang);

// The text in `lang`, or in the current language.
std::string Render(const UserText& text, Language lang);
std::string Render(const UserText& text);

// The template of `id` in `lang` itself (no fallback), if it has one.
std::optional<std::string_view> Template(Language lang, std::string_view id);

// The catalogue file of `lang` as compiled in (a JSON object).
std::string_view CatalogueJson(Language lang);

}  // namespace corvimesh
