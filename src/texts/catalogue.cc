#include "texts/catalogue.h"

#include <array>
#include <atomic>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "texts/catalogue_files.h"

namespace corvimesh {
namespace {

constexpr std::array kLanguages = {Language::kRomanian, Language::kEnglish};

std::atomic<Language> current{kDefaultLanguage};

using Table = std::unordered_map<std::string, std::string>;

std::string FileName(Language lang) { return std::string(LanguageCode(lang)) + ".json"; }

// A file that does not parse gives an empty table: every text then shows
// its Romanian or, failing that, its id, and the catalogue test fails.
Table Load(Language lang) {
  Table table;
  const std::string json(CatalogueJson(lang));
  const auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return table;
  for (const auto& [id, text] : parsed.items()) {
    if (text.is_string()) table.emplace(id, text.get<std::string>());
  }
  return table;
}

const Table& TableOf(Language lang) {
  // Loaded once, on first use; never changed after.
  static const std::array<Table, kLanguages.size()> tables = [] {
    std::array<Table, kLanguages.size()> t;
    for (std::size_t i = 0; i < kLanguages.size(); ++i) t[i] = Load(kLanguages[i]);
    return t;
  }();
  return tables[static_cast<std::size_t>(lang)];
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `tmpl` with each {name} replaced by the part of that name.
std::string Fill(std::string_view tmpl, const UserText& text, Language lang) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    while (close < tmpl.size() && NameChar(tmpl[close])) ++close;
    out.append(tmpl.substr(i, open - i));
    if (close < tmpl.size() && tmpl[close] == '}' && close > open + 1) {
      const std::string_view name = tmpl.substr(open + 1, close - open - 1);
      const TextPart* part = nullptr;
      for (const TextPart& p : text.parts()) {
        if (p.name == name) part = &p;
      }
      if (part != nullptr) {
        out += Render(part->value, lang);
      } else {
        out.append(tmpl.substr(open, close - open + 1));
      }
      i = close + 1;
    } else {
      out += '{';
      i = open + 1;
    }
  }
  out.append(tmpl.substr(std::min(i, tmpl.size())));
  return out;
}

}  // namespace

std::span<const Language> Languages() { return kLanguages; }

std::string_view LanguageCode(Language lang) { return lang == Language::kEnglish ? "en" : "ro"; }

std::optional<Language> ParseLanguage(std::string_view code) {
  for (Language lang : kLanguages) {
    if (LanguageCode(lang) == code) return lang;
  }
  return std::nullopt;
}

Language CurrentLanguage() { return current.load(std::memory_order_relaxed); }

void SetCurrentLanguage(Language lang) { current.store(lang, std::memory_order_relaxed); }

std::optional<std::string_view> Template(Language lang, std::string_view id) {
  const Table& table = TableOf(lang);
  auto it = table.find(std::string(id));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string Render(const UserText& text, Language lang) {
  if (text.IsVerbatim()) return text.words();
  auto tmpl = Template(lang, text.id());
  if (!tmpl) tmpl = Template(kDefaultLanguage, text.id());
  if (!tmpl) return text.id();
  return Fill(*tmpl, text, lang);
}

std::string Render(const UserText& text) { return Render(text, CurrentLanguage()); }

std::string_view CatalogueJson(Language lang) {
  const std::string name = FileName(lang);
  for (const texts::CatalogueFile& f : texts::CatalogueFiles()) {
    if (f.name == name) return f.content;
  }
  return "{}";
}

}  // namespace corvimesh
