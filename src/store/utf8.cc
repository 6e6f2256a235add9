/*
 * Repairs text by walking it one UTF-8 sequence at a time, copying valid ones and replacing each
 * byte that starts none with U+FFFD.
 */
#include "store/utf8.h"

namespace corvimesh::store {

// Gives 0 for ASCII as well as for invalid bytes, so callers must handle bytes below 0x80 first.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  // Past the end reads as 0, no continuation byte, so a truncated sequence fails.
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xbf; };
  const unsigned c = at(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(at(1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned lo = c == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
    const unsigned hi = c == 0xed ? 0x9f : 0xbf;  // no surrogates
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8Length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only: E2 82 41 becomes two U+FFFD, then "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace corvimesh::store
