#include "callers/user_db.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/config_dir.h"

namespace corvimesh::callers {
namespace {

constexpr std::string_view kBlanks = " \t\r";


// Bytes that end a run of plain text in a field.
constexpr auto kFieldStop = [] {
  std::array<bool, 256> stop{};
  stop[static_cast<unsigned char>(',')] = stop[static_cast<unsigned char>('\n')] = true;
  stop[static_cast<unsigned char>('"')] = true;
  return stop;
}();

// Reads one CSV record from `text` at `pos` field by field and moves `pos`
// past its line end; a quoted field may hold commas, doubled quotes and
// line ends. `keep(i)` says where field i is to be decoded (a string of the
// caller's), or nullptr to skip it; `take(i, text)` gets each kept field, a
// view into the text when it has no quotes, else into its string, valid
// until that string is used again. A decoded field stops growing past
// kMaxUserField + 1 bytes: longer is too long whatever follows. Nothing is
// stored per field, so a record of any number of fields costs only the
// fields kept. Returns the number of fields.
template <class Keep, class Take>
std::size_t ScanRecord(std::string_view text, std::size_t& pos, Keep keep, Take take) {
  const std::size_t n = text.size();
  std::size_t field = 0;
  for (;;) {
    std::string* decoded = keep(field);
    const std::size_t start = pos;
    bool quoted = false;
    const auto add = [&](std::string_view part) {
      if (decoded && decoded->size() <= kMaxUserField) decoded->append(part.substr(0, kMaxUserField + 1 - decoded->size()));
    };
    for (;;) {
      std::size_t run = pos;
      while (run < n && !kFieldStop[static_cast<unsigned char>(text[run])]) ++run;
      if (quoted) add(text.substr(pos, run - pos));
      pos = run;
      if (pos >= n || text[pos] != '"') break;
      // A quoted section, up to its closing quote; "" is a quote.
      if (!quoted && decoded) decoded->assign(text.substr(start, std::min(pos - start, kMaxUserField + 1)));
      quoted = true;
      ++pos;
      for (;;) {
        const std::size_t close = std::min(text.find('"', pos), n);
        add(text.substr(pos, close - pos));
        pos = close;
        if (pos >= n) break;
        ++pos;
        if (pos >= n || text[pos] != '"') break;
        add("\"");
        ++pos;
      }
    }
    if (decoded) take(field, quoted ? std::string_view(*decoded) : text.substr(start, pos - start));
    ++field;
    if (pos >= n) return field;
    if (text[pos++] == '\n') return field;
  }
}

std::optional<std::uint32_t> ParseID(std::string_view s) {
  if (auto id = ParseDecimal<std::uint32_t>(Trim(s, kBlanks), 1, UINT32_MAX)) return *id;
  return std::nullopt;
}

// The columns read from each row, by index.
struct Columns {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t id = kNone, call = kNone, name = kNone;
};

// Calls fn(id, callsign, name) for each row of the list after the header
// that is kept.
template <class Fn>
void ForEachRow(std::string_view csv, std::size_t pos, const Columns& cols, Fn fn) {
  std::array<std::string, 3> scratch;
  std::array<std::string_view, 3> got;
  const std::array<std::size_t, 3> want = {cols.id, cols.call, cols.name};
  const auto keep = [&](std::size_t field) -> std::string* {
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (want[k] == field) return &scratch[k];
    }
    return nullptr;
  };
  const auto take = [&](std::size_t field, std::string_view text) {
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (want[k] == field) got[k] = text;
    }
  };
  const auto usable = [](std::string_view text) {
    return text.size() <= kMaxUserField && text.find('\0') == std::string_view::npos;
  };
  while (pos < csv.size()) {
    got = {};
    const std::size_t count = ScanRecord(csv, pos, keep, take);
    if (count <= std::max(cols.id, cols.call)) continue;
    const auto id = ParseID(got[0]);
    const std::string_view call = Trim(got[1], kBlanks);
    const std::string_view name = Trim(got[2], kBlanks);
    if (!id || call.empty() || !usable(call) || !usable(name)) continue;
    fn(*id, call, name);
  }
}

// The bytes of the pool entry at `offset`: its two lengths and two texts.
std::size_t EntryBytes(const std::string& pool, std::uint32_t offset) {
  return 2 + static_cast<unsigned char>(pool[offset]) + static_cast<unsigned char>(pool[offset + 1]);
}

}  // namespace

Result<UserDb> UserDb::Parse(std::string_view csv) {
  if (csv.size() > kMaxUserListBytes) return Fail(kErrUserListTooBig);
  if (csv.starts_with("\xEF\xBB\xBF")) csv.remove_prefix(3);

  Columns cols;
  std::string scratch;
  std::size_t pos = 0;
  (void)ScanRecord(
      csv, pos, [&](std::size_t) { return &scratch; },
      [&](std::size_t i, std::string_view field) {
        const std::string_view h = Trim(field, kBlanks);
        if (EqualsIgnoreAsciiCase(h, "RADIO_ID")) cols.id = i;
        if (EqualsIgnoreAsciiCase(h, "CALLSIGN")) cols.call = i;
        if (EqualsIgnoreAsciiCase(h, "FIRST_NAME")) cols.name = i;
        scratch.clear();
      });
  if (cols.id == Columns::kNone || cols.call == Columns::kNone) return Fail(kErrNotUserList);
  std::string().swap(scratch);

  // Sized first, so that the table and the pool are allocated once, exactly.
  std::size_t rows = 0;
  std::size_t poolBytes = 0;
  ForEachRow(csv, pos, cols, [&](std::uint32_t, std::string_view call, std::string_view name) {
    ++rows;
    poolBytes += 2 + call.size() + name.size();
  });
  UserDb db;
  db.index_.reserve(rows);
  db.pool_.reserve(poolBytes);
  ForEachRow(csv, pos, cols, [&](std::uint32_t id, std::string_view call, std::string_view name) {
    db.index_.push_back(Row{id, static_cast<std::uint32_t>(db.pool_.size())});
    db.pool_.push_back(static_cast<char>(call.size()));
    db.pool_.push_back(static_cast<char>(name.size()));
    db.pool_.append(call);
    db.pool_.append(name);
  });
  // RadioID sends the list in ID order: then there is nothing to sort. The
  // offsets grow with the rows, so sorting by both keeps the first of
  // repeated IDs first, in place.
  const auto byIdThenRow = [](const Row& a, const Row& b) { return a.id != b.id ? a.id < b.id : a.offset < b.offset; };
  if (!std::ranges::is_sorted(db.index_, byIdThenRow)) std::ranges::sort(db.index_, byIdThenRow);
  const auto dup = std::ranges::unique(db.index_, {}, &Row::id);
  if (!dup.empty()) {
    db.index_.erase(dup.begin(), dup.end());
    db.index_.shrink_to_fit();
    // The texts of the repeated rows go too: a file of one ID repeated
    // keeps one row's worth.
    std::string kept;
    kept.reserve([&] {
      std::size_t n = 0;
      for (const Row& r : db.index_) n += EntryBytes(db.pool_, r.offset);
      return n;
    }());
    for (Row& r : db.index_) {
      const std::size_t n = EntryBytes(db.pool_, r.offset);
      const std::size_t at = kept.size();
      kept.append(db.pool_, r.offset, n);
      r.offset = static_cast<std::uint32_t>(at);
    }
    db.pool_.swap(kept);
  }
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
  const auto callLen = static_cast<unsigned char>(p[0]);
  const auto nameLen = static_cast<unsigned char>(p[1]);
  return Caller{std::string(p + 2, callLen), std::string(p + 2 + callLen, nameLen)};
}

}  // namespace corvimesh::callers
