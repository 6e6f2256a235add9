#include "hbp/options.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace corvimesh::hbp {
namespace {

constexpr std::string_view kBlank = " \t";

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A talkgroup written as the master's int() reads it: digits, blanks around.
std::optional<std::uint32_t> Talkgroup(std::string_view s) {
  if (auto tg = ParseDecimal<std::uint32_t>(Trim(s, kBlank))) return *tg;
  return std::nullopt;
}

bool IsSlotStaticKey(std::string_view key, char slot) {
  const std::string plain = fmt::format("TS{}", slot);
  if (key == plain || key == plain + "_STATIC") return true;
  // The DMR+ forms TS2_1 .. TS2_9.
  return key.size() == 5 && key.starts_with(plain + "_") && key[4] >= '1' && key[4] <= '9';
}

}  // namespace

ParsedOptions ParseOptions(std::string_view text) {
  ParsedOptions out;
  for (std::string_view item : Split(text, ';')) {
    if (Trim(item, kBlank).empty()) continue;
    if (std::count(item.begin(), item.end(), '=') != 1) {
      out.Dropped.emplace_back(item);
      continue;
    }
    const auto eq = item.find('=');
    out.Items.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
  }
  return out;
}

Status CheckOptions(std::string_view text) {
  if (text.size() > kMaxOptionsLength) return Fail(kErrOptionsTooLong);
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (!printable) return Fail(kErrOptionsCharacters);
  if (auto parsed = ParseOptions(text); !parsed.Dropped.empty()) {
    return Fail(Error(Tx(kTextOptionsItem, {{"item", Trim(parsed.Dropped.front())}}), kErrOptionsItem));
  }
  return {};
}

std::string WithStaticTalkgroup(std::string_view text, std::uint32_t tg) {
  std::string out;
  for (std::string_view item : Split(text, ';')) {
    if (Trim(item, kBlank).empty()) continue;
    const std::string_view key = item.substr(0, item.find('='));
    if (item.find('=') != std::string_view::npos && IsSlotStaticKey(key, '2')) continue;
    if (!out.empty()) out += ';';
    out += item;
  }
  if (tg != 0) out += fmt::format("{}TS2={}", out.empty() ? "" : ";", tg);
  return out;
}

std::vector<std::uint32_t> StaticTalkgroups(std::string_view text, Slot slot) {
  // The last of a repeated key counts, as in the master's dictionary.
  std::map<std::string, std::string, std::less<>> keys;
  for (auto& item : ParseOptions(text).Items) keys[item.Key] = item.Value;
  const char s = slot == kTs1 ? '1' : '2';
  const std::string plain = fmt::format("TS{}", s);
  std::optional<std::string> list;
  if (auto it = keys.find(plain + "_STATIC"); it != keys.end()) list = it->second;
  if (auto it = keys.find(plain); it != keys.end()) list = it->second;
  // The DMR+ numbered form: FreeDMR reads TS1_1.. when TS1_1 is there and
  // TS2_1.. only when TS2_2 is there (and then fails without TS2_1).
  const std::string first = fmt::format("{}_{}", plain, s == '1' ? 1 : 2);
  if (keys.contains(first)) {
    auto one = keys.find(plain + "_1");
    if (one == keys.end()) return {};
    list = one->second;
    for (int n = 2; n <= 9; ++n) {
      if (auto it = keys.find(fmt::format("{}_{}", plain, n)); it != keys.end()) *list += "," + it->second;
    }
  }
  std::vector<std::uint32_t> out;
  if (!list) return out;
  for (std::string_view part : Split(*list, ',')) {
    if (Trim(part, kBlank).empty()) continue;
    // One talkgroup the master cannot read makes it give up all options.
    const auto tg = Talkgroup(part);
    if (!tg) return {};
    out.push_back(*tg);
  }
  return out;
}

}  // namespace corvimesh::hbp
