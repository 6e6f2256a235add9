#include "masters/host_list.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"

namespace corvimesh::masters {
namespace {

// Values quoted in a reason are cut to this many characters.
constexpr std::size_t kQuoteLength = 40;

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !Blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string Quote(std::string_view v) {
  return v.size() <= kQuoteLength ? std::string(v) : std::string(v.substr(0, kQuoteLength)) + "…";
}

bool HostName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';  // ':' for IPv6 addresses
  });
}

// The host of one line, or why the line is set aside.
std::variant<MasterHost, UserText> ParseLine(std::string_view line) {
  if (line.size() > kMaxLineLength) return Tx("masters.lineTooLong", {{"limit", kMaxLineLength}});
  const bool printable = std::all_of(line.begin(), line.end(), [](char c) { return Blank(c) || (c > 0x20 && c < 0x7F); });
  if (!printable) return Tx("masters.lineCharacters");
  auto f = Fields(line);
  // A comment may follow the five fields.
  if (f.size() > 5 && f[5].front() == '#') f.resize(5);
  if (f.size() != 5) return Tx("masters.lineFields", {{"fields", f.size()}});
  MasterHost h;
  h.Name = f[0];
  h.Network = NetworkOf(h.Name);
  const auto id = ParseDecimal<std::uint32_t>(f[1]);
  if (!id) return Tx("masters.lineId", {{"id", Quote(f[1])}});
  h.Id = *id;
  if (!HostName(f[2])) return Tx("masters.lineAddress", {{"address", Quote(f[2])}});
  h.Address = f[2];
  h.Password = f[3];
  const auto port = ParseDecimal<int>(f[4], 1, 65535);
  if (!port) return Tx("masters.linePort", {{"port", Quote(f[4])}});
  h.Port = *port;
  return h;
}

}  // namespace

std::string NetworkOf(std::string_view name) {
  const auto at = name.find('_');
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(name.substr(0, at));
}

HostList ParseHostList(std::string_view text) {
  // A byte order mark, as editors on Windows write one.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  HostList out;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = std::find_if_not(line.begin(), line.end(), Blank);
    if (first == line.end() || *first == '#') continue;
    auto parsed = ParseLine(line);
    if (auto* host = std::get_if<MasterHost>(&parsed)) {
      out.Hosts.push_back(std::move(*host));
      continue;
    }
    if (out.Rejected.size() < kMaxRejectedShown) out.Rejected.push_back({number, std::get<UserText>(parsed)});
    ++out.RejectedCount;
  }
  return out;
}

}  // namespace corvimesh::masters
