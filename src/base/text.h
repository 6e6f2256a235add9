// Small text helpers in the shapes user and wire text take here: blanks
// around a value, the ASCII case of names and keys, and whole decimal
// numbers checked against a range.
//
//   Trim("  2260001 ")                               -> "2260001"
//   AsciiUpper("yo3xyz")                             -> "YO3XYZ"
//   auto port = ParseDecimal<std::uint16_t>(text, 1, 65535);
//   if (!port) return Fail("Port: " + DecimalErrorText(port.error(), 1, 65535));
//
// Only ASCII is looked at: the bytes of UTF-8 letters pass unchanged, and
// nothing depends on the C locale. Pure functions, safe from any task.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "texts/catalogue.h"
#include "texts/user_text.h"

namespace corvimesh {

// What isspace takes for blanks in the "C" locale.
inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

// `s` without the leading and trailing characters found in `blanks`.
std::string_view Trim(std::string_view s, std::string_view blanks = kAsciiBlanks);
std::string_view TrimLeft(std::string_view s, std::string_view blanks = kAsciiBlanks);
std::string_view TrimRight(std::string_view s, std::string_view blanks = kAsciiBlanks);
// Empty or blanks only.
inline bool IsBlank(std::string_view s) { return Trim(s).empty(); }

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal when ASCII letters are compared without their case.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Not empty, and the ASCII digits 0-9 only.
bool AllDigits(std::string_view s);

// `s` when it has at most `maxBytes` bytes; else its start, cut before the
// UTF-8 character that would not fit whole, and "…", in `maxBytes` at most
// (maxBytes >= 3). For texts a peer chose, shown and kept at a bounded cost.
std::string CutText(std::string_view s, std::size_t maxBytes);

// Why a text is not a number of the range asked for.
enum class DecimalError {
  kEmpty,       // nothing at all
  kNotWhole,    // a sign not asked for, blanks, a point, an exponent, letters
  kOutOfRange,  // a whole number, below min or above max
};

struct DecimalRules {
  bool sign = false;  // a leading '+' or '-' is taken
};

// The whole text as a decimal number in [min, max]: digits only (leading
// zeros allowed), with one leading sign only when `rules` asks for it.
// Blanks are not trimmed: callers say which they allow.
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] std::expected<T, DecimalError> ParseDecimal(std::string_view text, T min, T max,
                                                          DecimalRules rules = {});

template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] std::expected<T, DecimalError> ParseDecimal(std::string_view text, DecimalRules rules = {}) {
  return ParseDecimal<T>(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), rules);
}

// The user's text for an error of ParseDecimal with that range, to follow
// the field's name ("Port: trebuie să fie un număr întreg între 1 și 65535").
UserText DecimalErrorTx(DecimalError e, std::string_view min, std::string_view max);
template <std::integral T>
UserText DecimalErrorTx(DecimalError e, T min, T max) {
  return DecimalErrorTx(e, fmt::to_string(min), fmt::to_string(max));
}
// The same in Romanian.
std::string DecimalErrorText(DecimalError e, std::string_view min, std::string_view max);
template <std::integral T>
std::string DecimalErrorText(DecimalError e, T min, T max) {
  return DecimalErrorText(e, fmt::to_string(min), fmt::to_string(max));
}

// Implementation details follow.

template <std::integral T>
  requires(!std::same_as<T, bool>)
std::expected<T, DecimalError> ParseDecimal(std::string_view text, T min, T max, DecimalRules rules) {
  if (text.empty()) return std::unexpected(DecimalError::kEmpty);
  bool negative = false;
  std::string_view digits = text;
  if (rules.sign && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return std::unexpected(DecimalError::kNotWhole);
  std::uintmax_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::unexpected(DecimalError::kOutOfRange);
  if (!negative || magnitude == 0) {
    if (std::cmp_greater(magnitude, max) || std::cmp_less(magnitude, min)) {
      return std::unexpected(DecimalError::kOutOfRange);
    }
    return static_cast<T>(magnitude);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return std::unexpected(DecimalError::kOutOfRange);
  } else {
    // -magnitude >= min, without negating a value that does not fit.
    if (min >= 0 || magnitude - 1 > static_cast<std::uintmax_t>(-(static_cast<std::intmax_t>(min) + 1))) {
      return std::unexpected(DecimalError::kOutOfRange);
    }
    const T value = static_cast<T>(-static_cast<std::intmax_t>(magnitude - 1) - 1);
    if (value > max) return std::unexpected(DecimalError::kOutOfRange);
    return value;
  }
}

}  // namespace corvimesh
