// A full-string regular-expression matcher that means the same everywhere:
// GoogleTest's MatchesRegex has POSIX regex on Linux but, on Windows, a
// simple engine without bracket classes or repetition counts.
#pragma once

#include <string>

#include <gmock/gmock.h>

// libstdc++ 12's regex compiler, inlined under the sanitizers' -O2, makes
// g++ 12 warn that std::function members of its states "may be used
// uninitialized"; they are set before use (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace corvimesh::matchers {

MATCHER_P(FullMatch, pattern, std::string(negation ? "doesn't match " : "matches ") + "regex \"" + pattern + "\"") {
  const std::string s(arg);
  return std::regex_match(s, std::regex(pattern));
}

}  // namespace corvimesh::matchers

#pragma GCC diagnostic pop
