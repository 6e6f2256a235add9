#include "callers/user_db.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/config_dir.h"

namespace corvimesh::callers {
namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return up(x) == up(y);
  });
}

// Reads one CSV record from `text` at `pos` and moves `pos` past its line
// end. Fields are views into the text; only a line with quotes is copied
// into `quoted` (a quoted field may hold commas, doubled quotes and line
// ends), which the views then point into.
void NextRecord(std::string_view text, std::size_t& pos, std::vector<std::string_view>& fields,
                std::vector<std::string>& quoted) {
  fields.clear();
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view line = text.substr(pos, end - pos);
  if (line.find('"') == std::string_view::npos) {
    pos = end + 1;
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = line.find(',', from);
      fields.push_back(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (comma == std::string_view::npos) return;
      from = comma + 1;
    }
  }

  std::size_t count = 0;
  auto field = [&]() -> std::string& {
    if (count == quoted.size()) quoted.emplace_back();
    std::string& f = quoted[count++];
    f.clear();
    return f;
  };
  std::string* cur = &field();
  bool inQuotes = false;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (inQuotes) {
      if (c != '"') {
        cur->push_back(c);
      } else if (pos < text.size() && text[pos] == '"') {
        cur->push_back('"');
        ++pos;
      } else {
        inQuotes = false;
      }
    } else if (c == '"') {
      inQuotes = true;
    } else if (c == ',') {
      cur = &field();
    } else if (c == '\n') {
      break;
    } else {
      cur->push_back(c);
    }
  }
  for (std::size_t i = 0; i < count; ++i) fields.push_back(quoted[i]);
}

std::optional<std::uint32_t> ParseID(std::string_view s) {
  s = Trim(s);
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

Result<UserDb> UserDb::Parse(std::string_view csv) {
  if (csv.size() > kMaxUserListBytes) return Fail(kErrUserListTooBig);
  if (csv.starts_with("\xEF\xBB\xBF")) csv.remove_prefix(3);

  std::vector<std::string_view> fields;
  std::vector<std::string> quoted;
  std::size_t pos = 0;
  NextRecord(csv, pos, fields, quoted);
  const std::size_t count = fields.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t idCol = kNone, callCol = kNone, nameCol = kNone;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view h = Trim(fields[i]);
    if (SameName(h, "RADIO_ID")) idCol = i;
    if (SameName(h, "CALLSIGN")) callCol = i;
    if (SameName(h, "FIRST_NAME")) nameCol = i;
  }
  if (idCol == kNone || callCol == kNone) return Fail(kErrNotUserList);

  UserDb db;
  // Rough sizes of the real list, to spare most regrowth.
  db.index_.reserve(csv.size() / 48);
  db.pool_.reserve(csv.size() / 3);
  while (pos < csv.size()) {
    NextRecord(csv, pos, fields, quoted);
    const std::size_t count = fields.size();
    if (count <= std::max(idCol, callCol)) continue;
    const auto id = ParseID(fields[idCol]);
    const std::string_view call = Trim(fields[callCol]);
    if (!id || call.empty()) continue;
    const std::string_view name = nameCol < count ? Trim(fields[nameCol]) : std::string_view{};
    db.index_.push_back(Row{*id, static_cast<std::uint32_t>(db.pool_.size())});
    db.pool_.append(call);
    db.pool_.push_back('\0');
    db.pool_.append(name);
    db.pool_.push_back('\0');
  }
  // RadioID sends the list in ID order: then there is nothing to sort.
  if (!std::ranges::is_sorted(db.index_, {}, &Row::id)) std::ranges::stable_sort(db.index_, {}, &Row::id);
  const auto dup = std::ranges::unique(db.index_, {}, &Row::id);
  db.index_.erase(dup.begin(), dup.end());
  db.index_.shrink_to_fit();
  db.pool_.shrink_to_fit();
  return db;
}

Result<UserDb> UserDb::Load(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxUserListBytes) return Fail(Wrap(path + ": ", kErrUserListTooBig));
  auto text = platform::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto db = Parse(*text);
  if (!db) return Fail(Wrap(path + ": ", db.error()));
  return db;
}

std::optional<Caller> UserDb::Lookup(std::uint32_t id) const {
  const auto it = std::ranges::lower_bound(index_, id, {}, &Row::id);
  if (it == index_.end() || it->id != id) return std::nullopt;
  const char* p = pool_.data() + it->offset;
  Caller c;
  c.callsign = p;
  c.name = p + c.callsign.size() + 1;
  return c;
}

}  // namespace corvimesh::callers
