// What the user's text means to a connection: a DMR profile with the
// settings' callsign and hotspot suffix as one log-in to a master, a
// profile's start talkgroup, and the profile a talkgroup pick makes from
// the DMR fields of the settings when nothing is connected.
//
//   auto login = DmrLoginFor(profile, settings);   // kErrDmrIdInvalid
//   link->connect(login->master, login->callsign, login->dmrID, login->repeaterID,
//                 login->startTG, login->password);
//   auto p = SettingsDmrProfile(settings, "9");    // kErrNoDmrCredentials
//
// Pure functions of their arguments, safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace corvimesh::session {

inline const Error kErrDmrIdInvalid{Tx("session.dmrIdInvalid")};
inline const Error kErrTalkgroupInvalid{Tx("session.talkgroupInvalid")};
inline const Error kErrNoDmrCredentials{Tx("session.noDmrCredentials")};

// The profile id of connections started from the settings by a talkgroup pick.
inline constexpr std::string_view kSettingsProfileId = "dmr-setari";

// One log-in to a DMR master, as the DMR link's connect takes it.
// (Every field has an initialiser, so that a designated initialiser may name
// only the fields it sets.)
struct DmrLogin {
  std::string master{};  // "host:port"
  std::string callsign{};
  std::uint32_t dmrID = 0;
  std::uint32_t repeaterID = 0;  // DMR ID × 100 + hotspot suffix, modulo 2^32
  std::uint32_t startTG = 0;
  std::string password{};
  std::string options{};         // sent as they are (hbp/options.h)
  bool staticTalkgroup = false;  // TS2=<the talkgroup> added to them
};

// The profile's identity, trimmed, is the DMR ID (a blank one: the
// settings' DMR ID): a positive 32-bit number, else kErrDmrIdInvalid. The
// suffix (untrimmed; not a number counts as 0, too large as the largest)
// of 0 counts as 1.
[[nodiscard]] Result<DmrLogin> DmrLoginFor(const store::Profile& p, const store::Settings& s);

// Everything a connection to `p` logs in with, as one text: two profiles
// (or one before and after a change) with the same key make the same
// log-in (for DMR the repeater options too, which go with each log-in).
// The talkgroup and the name are not part of it.
std::string ConnectionKey(const store::Profile& p, const store::Settings& s);

// The profile's start talkgroup; empty or not a number gives 0 (none).
std::uint32_t StartTalkgroup(const store::Profile& p);

// A talkgroup the user picked: digits only, untrimmed, 32 bits.
std::optional<std::uint32_t> ParseTalkgroup(std::string_view id);

// The profile of a connection to the settings' DMR master with start
// talkgroup `tg`; kErrNoDmrCredentials when the DMR ID or the password is
// missing. The master is "host", "host:port" or "[v6]:port"; without a
// port, or with one that is not a number, it uses the default DMR port.
[[nodiscard]] Result<store::Profile> SettingsDmrProfile(const store::Settings& s, const std::string& tg);

}  // namespace corvimesh::session
