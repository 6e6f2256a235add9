#include "platform/windows_args.h"

namespace corvimesh::platform {

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each is doubled, and the
    // quote itself escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // ... and before the closing quote.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string JoinCommandLine(std::initializer_list<std::string_view> args) {
  std::string out;
  for (std::string_view a : args) {
    if (!out.empty()) out += ' ';
    out += QuoteArgument(a);
  }
  return out;
}

bool IsPlainWebAddress(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  return url.find_first_not_of(kAllowed) == std::string_view::npos;
}

}  // namespace corvimesh::platform
