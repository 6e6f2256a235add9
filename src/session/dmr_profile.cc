#include "session/dmr_profile.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/product.h"

namespace corvimesh::session {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unsigned 32-bit decimal: digits only, no sign, no blanks, no overflow.
std::optional<std::uint32_t> ParseU32(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lenient form for numbers the user may leave empty: text that is not a
// number counts as 0, a number too large for 32 bits as the largest one.
std::uint32_t ParseU32OrZero(std::string_view s) {
  if (!AllDigits(s)) return 0;
  if (auto v = ParseU32(s)) return *v;
  return std::numeric_limits<std::uint32_t>::max();
}

// A decimal int with an optional sign; nothing on any other text.
std::optional<int> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

Result<DmrLogin> DmrLoginFor(const store::Profile& p, const store::Settings& s) {
  const auto dmrID = ParseU32(TrimSpace(p.Identity));
  if (!dmrID || *dmrID == 0) return Fail(kErrDmrIdInvalid);
  std::uint32_t suffix = ParseU32OrZero(s.HotspotSuffix);
  if (suffix == 0) suffix = 1;
  DmrLogin login;
  login.master = fmt::format("{}:{}", p.Host, p.Port);
  login.callsign = s.Callsign;
  login.dmrID = *dmrID;
  // Wraps modulo 2^32 like the repeater ID field on the wire.
  login.repeaterID = *dmrID * 100u + suffix;
  login.startTG = StartTalkgroup(p);
  login.password = p.Secret;
  return login;
}

std::uint32_t StartTalkgroup(const store::Profile& p) { return ParseU32OrZero(p.StartTG); }

std::optional<std::uint32_t> ParseTalkgroup(std::string_view id) { return ParseU32(id); }

Result<store::Profile> SettingsDmrProfile(const store::Settings& s, const std::string& tg) {
  if (TrimSpace(s.DmrID).empty() || s.DmrPassword.empty()) return Fail(kErrNoDmrCredentials);
  std::string_view master = s.DmrMaster;
  std::string_view host = master;
  std::string_view portText;
  if (const auto colon = master.find(':'); colon != std::string_view::npos) {
    host = master.substr(0, colon);
    portText = master.substr(colon + 1);
  }
  int port = ParseInt(portText).value_or(0);
  if (port == 0) port = kDefaultDmrPort;

  store::Profile p;
  p.ID = kSettingsProfileId;
  p.Name = "DMR";
  p.Mode = store::kModeDmr;
  p.Host = host;
  p.Port = port;
  p.Identity = s.DmrID;
  p.Secret = s.DmrPassword;
  p.StartTG = tg;
  return p;
}

}  // namespace corvimesh::session
