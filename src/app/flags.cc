#include "app/flags.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace corvimesh::app {
namespace {

constexpr std::string_view kAddrUsage = "unde ascultă interfața (0 = port liber ales automat)";
constexpr std::string_view kBrowserUsage = "deschide în browser în loc de fereastră proprie";
constexpr std::string_view kVersionUsage = "arată versiunea programului și iese";

std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  for (auto f : kFalse) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return BadCommandLine{fmt::format("bad flag syntax: {}", arg)};
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "browser") {
      if (!value) {
        opts.browser = true;
      } else if (auto b = ParseBool(*value)) {
        opts.browser = *b;
      } else {
        return BadCommandLine{fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name)};
      }
    } else if (name == "addr") {
      if (!value) {
        if (i + 1 >= args.size()) return BadCommandLine{fmt::format("flag needs an argument: -{}", name)};
        value = args[++i];
      }
      opts.addr = *value;
    } else if (name == "h" || name == "help") {
      return HelpRequested{};
    } else if (name == "version") {
      return VersionRequested{};
    } else {
      return BadCommandLine{fmt::format("flag provided but not defined: -{}", name)};
    }
  }
  return opts;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -addr string\n"
      "    \t{} (default \"{}\")\n"
      "  -browser\n"
      "    \t{} (default false)\n"
      "  -version\n"
      "    \t{}\n",
      program, kAddrUsage, kDefaultListenAddr, kBrowserUsage, kVersionUsage);
}

std::string VersionLine(std::string_view program) { return fmt::format("{} {}\n", program, kProductVersion); }

}  // namespace corvimesh::app
