#include "session/dmr_profile.h"

#include <limits>


#include "base/host_port.h"
#include "base/product.h"
#include "base/text.h"

namespace corvimesh::session {
namespace {

// Lenient form for numbers the user may leave empty: text that is not a
// number counts as 0, a number too large for 32 bits as the largest one.
std::uint32_t ParseU32OrZero(std::string_view s) {
  const auto v = ParseDecimal<std::uint32_t>(s);
  if (v) return *v;
  return v.error() == DecimalError::kOutOfRange ? std::numeric_limits<std::uint32_t>::max() : 0;
}

// A DMR profile without a DMR ID of its own uses the settings' one.
std::string_view DmrIdentity(const store::Profile& p, const store::Settings& s) {
  return IsBlank(p.Identity) ? std::string_view(s.DmrID) : std::string_view(p.Identity);
}

}  // namespace

Result<DmrLogin> DmrLoginFor(const store::Profile& p, const store::Settings& s) {
  const auto dmrID = ParseDecimal<std::uint32_t>(Trim(DmrIdentity(p, s)), 1, std::numeric_limits<std::uint32_t>::max());
  if (!dmrID) return Fail(kErrDmrIdInvalid);
  std::uint32_t suffix = ParseU32OrZero(s.HotspotSuffix);
  if (suffix == 0) suffix = 1;
  DmrLogin login;
  login.master = JoinHostPort(p.Host, p.Port);
  // As callsigns are written: the master shows it to everyone.
  login.callsign = AsciiUpper(s.Callsign);
  login.dmrID = *dmrID;
  // Wraps modulo 2^32 like the repeater ID field on the wire.
  login.repeaterID = *dmrID * 100u + suffix;
  login.startTG = StartTalkgroup(p);
  login.password = p.Secret;
  login.options = p.DmrOptions;
  login.staticTalkgroup = p.StaticTalkgroup;
  return login;
}

std::string ConnectionKey(const store::Profile& p, const store::Settings& s) {
  std::string key = p.Mode + '\n' + p.Host + '\n' + std::to_string(p.Port) + '\n' + p.Secret + '\n';
  if (p.Mode == store::kModeDmr) {
    key += std::string(DmrIdentity(p, s)) + '\n' + s.Callsign + '\n' + s.HotspotSuffix + '\n' + p.DmrOptions +
           (p.StaticTalkgroup ? "\nstatic" : "");
  } else {
    key += p.Identity + '\n' + p.LocalHost + '\n' + p.Email;
  }
  return key;
}

std::uint32_t StartTalkgroup(const store::Profile& p) { return ParseU32OrZero(p.StartTG); }

std::optional<std::uint32_t> ParseTalkgroup(std::string_view id) {
  if (auto tg = ParseDecimal<std::uint32_t>(id)) return *tg;
  return std::nullopt;
}

Result<store::Profile> SettingsDmrProfile(const store::Settings& s, const std::string& tg) {
  if (IsBlank(s.DmrID) || s.DmrPassword.empty()) return Fail(kErrNoDmrCredentials);
  // A master the settings check let through splits; an older file's odd
  // text is taken whole as the host name, and the resolver says what is wrong.
  auto split = SplitHostPort(s.DmrMaster, /*portOptional=*/true);
  const std::string host = split ? split->host : s.DmrMaster;
  int port = split && split->port ? ParseDecimal<int>(*split->port, {.sign = true}).value_or(0) : 0;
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
