// The configuration records. The file's order of fields is the field
// tables' (fields.h).
#pragma once

#include <string>
#include <vector>

namespace corvimesh::store {

inline constexpr std::string_view kModeDmr = "DMR";

// Every field has an initialiser, so that a designated initialiser may name
// only the fields it sets (and -Wextra does not flag the others).
struct Profile {
  std::string ID{};
  std::string Name{};
  std::string Mode{};  // "DMR" for a DMR master; anything else is a reflector
  std::string Host{};
  int Port = 0;
  std::string Identity{};  // DMR ID (DMR) or node name / callsign (reflector)
  std::string Secret{};    // hotspot password (DMR) or authentication key (reflector)
  std::string StartTG{};
  std::string LocalHost{};
  std::string Email{};  // reflector: put in the certificate request; optional
  // Reflector: SHA-256 of the CA bundle trusted at the first log-in, and of a
  // different one refused since, which the user may accept. The program sets
  // them; a saved form leaves them as they are.
  std::string CaDigest{};
  std::string CaDigestNew{};
  // DMR: the repeater options the master gets after every log-in ("RPTO",
  // KEY=VALUE;...), and whether the talkgroup picked is kept as a static one
  // there (TS2=<tg> added to them, sent again on every pick). Last, so that
  // records written out in order stay as they were; the file puts them after
  // the start talkgroup (fields.h).
  std::string DmrOptions{};
  bool StaticTalkgroup = false;

  bool operator==(const Profile&) const = default;
};

struct Talkgroup {
  std::string ID;
  std::string Name;

  bool operator==(const Talkgroup&) const = default;
};

struct Settings {
  std::string Callsign;
  std::string DmrID;
  std::string HotspotSuffix;
  std::string DmrMaster;
  std::string DmrPassword;
  bool PttToggle = false;
  // The interface's language: "ro" (the default) or "en".
  std::string Language = "ro";
  // Sound devices by their keys: the sound server's device name (stable
  // across restarts and replugging), or where no server runs, and in files
  // from before, the sound library's device name; empty: the system
  // default ("implicit").
  std::string InputDevice;
  std::string OutputDevice;
  int MicGainDb = 6;   // microphone gain
  int VolumeDb = 0;    // receive volume
  bool NoiseSuppression = true;  // with automatic gain, on the microphone path
  // Push-to-talk beyond the page: a key ("Ctrl+Alt+T", empty: none), a
  // serial port's line, a CM108-class adapter's inputs (bits 1..8), VOX,
  // and the local start and end tones.
  std::string PttKey;
  bool PttKeySwallow = false;  // Windows: the key does not reach other windows
  std::string PttSerialPort;
  std::string PttSerialLine = "CTS";
  std::string PttHidAdapter;
  int PttHidInputs = 15;
  bool Vox = false;
  int VoxThresholdDb = -35;
  int VoxHangMs = 1000;
  bool PttTones = false;

  bool operator==(const Settings&) const = default;
};

struct Data {
  std::vector<Profile> Profiles;
  std::vector<Talkgroup> Talkgroups;
  store::Settings Settings;  // qualified: the member shares the type's name

  bool operator==(const Data&) const = default;
};

}  // namespace corvimesh::store
