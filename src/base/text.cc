#include "base/text.h"

#include <algorithm>

namespace corvimesh {

std::string_view TrimLeft(std::string_view s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view blanks) {
  const auto last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string_view Trim(std::string_view s, std::string_view blanks) { return TrimRight(TrimLeft(s, blanks), blanks); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

UserText DecimalErrorTx(DecimalError e, std::string_view min, std::string_view max) {
  return Tx(e == DecimalError::kEmpty ? "base.decimalEmpty" : "base.decimalRange", {{"min", min}, {"max", max}});
}

std::string DecimalErrorText(DecimalError e, std::string_view min, std::string_view max) {
  return Render(DecimalErrorTx(e, min, max), kDefaultLanguage);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}


std::string CutText(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  constexpr std::string_view kEllipsis = "\u2026";
  std::size_t end = maxBytes - kEllipsis.size();
  // Back over continuation bytes to the start of the character cut through.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  std::string out(s.substr(0, end));
  out += kEllipsis;
  return out;
}

}  // namespace corvimesh
