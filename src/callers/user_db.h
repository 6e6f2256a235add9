// The DMR user list (RadioID's user.csv) as a compact, read-only index from
// DMR ID to callsign and first name.
//
//   auto db = callers::UserDb::Parse(csvText);
//   if (auto c = db->Lookup(2260001)) ... c->callsign, c->name ...
//
// The text is read once into one string pool and a sorted table of
// (id, offset) pairs: about 8 bytes per row besides the text itself, and a
// binary search per lookup. Only the columns the interface shows are kept.
// Immutable after parsing, so any number of tasks may look up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvimesh::callers {

inline const Error kErrNotUserList{"fișierul nu este o listă DMR ID (lipsesc coloanele RADIO_ID și CALLSIGN)"};
inline const Error kErrUserListTooBig{"lista DMR ID este prea mare"};

// Files above this are refused rather than read: the real list is about
// 15 MB, so this leaves room for growth but not for a runaway download.
inline constexpr std::size_t kMaxUserListBytes = 128u << 20;

struct Caller {
  std::string callsign;
  std::string name;  // first name; may be empty

  bool operator==(const Caller&) const = default;
};

class UserDb {
 public:
  UserDb() = default;

  // The CSV text with a header line naming at least RADIO_ID and CALLSIGN
  // (FIRST_NAME is used when present), in any column order. Fields may be
  // quoted with "" for a quote inside. Rows whose ID is not a decimal
  // number from 1 to 2^32-1, or whose callsign is empty, are skipped; of
  // repeated IDs the first row counts.
  [[nodiscard]] static Result<UserDb> Parse(std::string_view csv);
  // Parse of a whole file; the error names the file.
  [[nodiscard]] static Result<UserDb> Load(const std::string& path);

  std::optional<Caller> Lookup(std::uint32_t id) const;
  std::size_t Size() const { return index_.size(); }
  // Heap bytes held by the index and its text.
  std::size_t MemoryBytes() const { return index_.capacity() * sizeof(Row) + pool_.capacity(); }

 private:
  struct Row {
    std::uint32_t id;
    std::uint32_t offset;  // into pool_: callsign '\0' name '\0'
  };
  std::vector<Row> index_;
  std::string pool_;
};

}  // namespace corvimesh::callers
