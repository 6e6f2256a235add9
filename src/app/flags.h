// The command line: Go-style options, each with one or two leading dashes,
// the value after '=' or after a blank; the boolean one may stand alone.
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/product.h"

namespace corvimesh::app {

struct Options {
  std::string addr{kDefaultListenAddr};
  bool browser = false;
};

// -h / -help.
struct HelpRequested {};

// -version.
struct VersionRequested {};

// A malformed command line; `message` says what was wrong.
struct BadCommandLine {
  std::string message;
};

using ParsedCommandLine = std::variant<Options, HelpRequested, VersionRequested, BadCommandLine>;

// `args` are the arguments after the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& args);

// The usage text: every option with its description and default.
std::string Usage(std::string_view program);

// What -version prints: "corvimesh-desktop 0.1.0\n".
std::string VersionLine(std::string_view program);

}  // namespace corvimesh::app
