// A full-string regular-expression matcher that means the same everywhere:
// GoogleTest's MatchesRegex has POSIX regex on Linux but, on Windows, a
// simple engine without bracket classes or repetition counts.
#pragma once

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace corvimesh::matchers {

MATCHER_P(FullMatch, pattern, std::string(negation ? "doesn't match " : "matches ") + "regex \"" + pattern + "\"") {
  const std::string s(arg);
  return std::regex_match(s, std::regex(pattern));
}

}  // namespace corvimesh::matchers
