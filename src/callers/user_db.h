// The DMR user list (RadioID's user.csv) as a compact, read-only index from
// DMR ID to callsign and first name.
//
//   auto db = callers::UserDb::Parse(csvText);
//   if (auto c = db->Lookup(2260001)) ... c->callsign, c->name ...
//
// The text is read into one string pool of counted strings and a sorted
// table of (id, offset) pairs: 10 bytes per row besides the callsign and
// name, and a binary search per lookup. Only the columns the interface
// shows are kept.
//
// Memory: the parser keeps no field it does not store (a row of a million
// commas costs nothing), and sizes the table and the pool in a first pass,
// so both are allocated once and exactly. A row needs at least 4 bytes of
// text ("1,A\n") and costs at most 7 bytes more than its text, so what
// Parse holds beyond the text is at most 2.75 times the text's size (for
// RadioID's list, two fifths of it), and a file of kMaxUserListBytes stays
// under 500 MB with its text.
//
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

inline const Error kErrNotUserList{Tx("callers.notUserList")};
inline const Error kErrUserListTooBig{Tx("callers.listTooBig")};

// Files above this are refused rather than read: the real list is about
// 15 MB, so this leaves room for growth but not for a runaway download.
inline constexpr std::size_t kMaxUserListBytes = 128u << 20;

// The longest callsign or name kept (real ones are a few dozen bytes).
inline constexpr std::size_t kMaxUserField = 255;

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
  // number from 1 to 2^32-1, or whose callsign is empty, are skipped, and
  // so are rows whose callsign or name holds a NUL byte or is longer than
  // kMaxUserField bytes: no radio sends those, and a damaged row must not
  // show as a truncated name. Of repeated IDs the first row counts.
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
    // Into pool_: the callsign's length, the name's (a byte each), then
    // both texts.
    std::uint32_t offset;
  };
  std::vector<Row> index_;
  std::string pool_;
};

}  // namespace corvimesh::callers
