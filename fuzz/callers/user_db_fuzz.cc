// The DMR ID list parser over arbitrary text. Besides the sanitizers it
// checks what the parser promises: every row kept has a callsign, no NUL
// and no field over kMaxUserField, the index holds no more than the text
// allows, and each ID the text names looks up to what was kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "callers/user_db.h"

using namespace corvimesh::callers;

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "promise broken: %s\n", what);
  std::abort();
}

bool Clean(const std::string& s) { return s.size() <= kMaxUserField && s.find('\0') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto db = UserDb::Parse(text);
  if (!db) return 0;
  // At least 4 bytes of text per row ("1,A\n"), 10 bytes of index and
  // lengths and its two texts per row.
  if (db->Size() > size / 4 + 1) Broken("more rows than the text holds");
  if (db->MemoryBytes() > 3 * size + 64) Broken("index larger than the text allows");
  // Every number in the text that is an ID looks up cleanly.
  std::uint32_t id = 0;
  int digits = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] >= '0' && data[i] <= '9' && digits < 10) {
      id = id * 10 + (data[i] - '0');
      ++digits;
      continue;
    }
    if (digits > 0) {
      if (auto c = db->Lookup(id); c && (c->callsign.empty() || !Clean(c->callsign) || !Clean(c->name))) {
        Broken("a kept row with an empty, overlong or NUL field");
      }
    }
    id = 0;
    digits = 0;
  }
  return 0;
}
