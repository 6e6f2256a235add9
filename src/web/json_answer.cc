#include "web/json_answer.h"

#include <climits>

#include <fmt/format.h>
#include <httplib.h>

namespace corvimesh::web {
namespace {

Json profileFields(const store::Profile& p) {
  Json j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["mode"] = p.Mode;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["identity"] = p.Identity;
  j["secret"] = p.Secret;
  if (!p.StartTG.empty()) j["startTalkgroup"] = p.StartTG;
  if (!p.LocalHost.empty()) j["localHost"] = p.LocalHost;
  if (!p.Email.empty()) j["email"] = p.Email;
  if (!p.CaDigest.empty()) j["caDigest"] = p.CaDigest;
  if (!p.CaDigestNew.empty()) j["caDigestNew"] = p.CaDigestNew;
  return j;
}

Json talkgroupJSON(const store::Talkgroup& tg) {
  Json j;
  j["id"] = tg.ID;
  j["name"] = tg.Name;
  return j;
}

Json settingsJSON(const store::Settings& s) {
  Json j;
  j["callsign"] = s.Callsign;
  j["dmrId"] = s.DmrID;
  j["hotspotSuffix"] = s.HotspotSuffix;
  j["dmrMaster"] = s.DmrMaster;
  j["dmrPassword"] = s.DmrPassword;
  j["pttToggle"] = s.PttToggle;
  j["inputDevice"] = s.InputDevice;
  j["outputDevice"] = s.OutputDevice;
  j["micGainDb"] = s.MicGainDb;
  j["volumeDb"] = s.VolumeDb;
  j["noiseSuppression"] = s.NoiseSuppression;
  return j;
}

// Parses a body that must be one JSON object.
Result<Json> parseObject(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("JSON invalid: corpul cererii lipsește");
    // Drop the library's "[json.exception.…] " tag; the rest says what is wrong.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return Fail(fmt::format("JSON invalid: {}", what));
  }
  if (!j.is_object()) return Fail("JSON invalid: se aștepta un obiect");
  return j;
}

Status readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("JSON invalid: „{}” trebuie să fie text", key));
  out = it->get<std::string>();
  return {};
}

Status readInt(const Json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // Both signed and unsigned JSON integers; anything outside int is refused.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT_MAX)) {
        out = static_cast<int>(v);
        return {};
      }
    } else {
      auto v = it->get<std::int64_t>();
      if (v >= INT_MIN && v <= INT_MAX) {
        out = static_cast<int>(v);
        return {};
      }
    }
  }
  return Fail(fmt::format("JSON invalid: „{}” trebuie să fie un număr întreg", key));
}

Status readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(fmt::format("JSON invalid: „{}” trebuie să fie true sau false", key));
  out = it->get<bool>();
  return {};
}

}  // namespace

std::string encodeJSON(const Json& value) {
  // Invalid UTF-8 in stored text becomes U+FFFD instead of failing the answer.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  // <, > and & can only occur inside strings, so a plain pass is exact.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void writeJSON(httplib::Response& w, const Json& value) {
  w.status = 200;
  w.set_content(encodeJSON(value) + "\n", std::string(kContentTypeJson));
}

void writeErr(httplib::Response& w, const Error& err) {
  Json j;
  j["error"] = err.message();
  writeJSON(w, j);
  w.status = 400;
}

void writeOK(httplib::Response& w) {
  Json ok;
  ok["ok"] = true;
  writeJSON(w, ok);
}

void writeResult(httplib::Response& w, const Status& st) {
  if (!st) return writeErr(w, st.error());
  writeOK(w);
}

Json stateJSON(const session::State& st) {
  Json j;
  j["status"] = st.Status;
  j["detail"] = st.Detail;
  j["profile"] = st.Profile;
  j["profileId"] = st.ProfileID;
  j["mode"] = st.Mode;
  j["talkgroup"] = st.Talkgroup;
  j["talker"] = st.Talker;
  j["transmitting"] = st.Transmitting;
  j["inLevel"] = st.InLevel;
  j["outLevel"] = st.OutLevel;
  j["talkerCallsign"] = st.TalkerCallsign;
  j["talkerName"] = st.TalkerName;
  j["talkerAlias"] = st.TalkerAlias;
  return j;
}

Json profileView(const store::Profile& p) {
  store::Profile copy = p;
  const bool hasSecret = !copy.Secret.empty();
  copy.Secret.clear();
  Json j = profileFields(copy);
  j["hasSecret"] = hasSecret;
  return j;
}

Json dataView(const store::Data& data, const std::string& path) {
  store::Settings settings = data.Settings;
  settings.DmrPassword.clear();
  Json j;
  j["profiles"] = listOrNull(data.Profiles, profileView);
  j["talkgroups"] = listOrNull(data.Talkgroups, talkgroupJSON);
  j["settings"] = settingsJSON(settings);
  j["path"] = path;
  return j;
}

Json logJSON(const std::vector<std::string>& lines) {
  return listOrNull(lines, [](const std::string& line) { return Json(line); });
}

Result<store::Profile> decodeProfile(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  store::Profile p;
  for (auto st : {readText(*obj, "id", p.ID), readText(*obj, "name", p.Name), readText(*obj, "mode", p.Mode),
                  readText(*obj, "host", p.Host), readInt(*obj, "port", p.Port),
                  readText(*obj, "identity", p.Identity), readText(*obj, "secret", p.Secret),
                  readText(*obj, "startTalkgroup", p.StartTG), readText(*obj, "localHost", p.LocalHost),
                  readText(*obj, "email", p.Email)}) {
    if (!st) return Fail(st.error());
  }
  return p;
}

Result<store::Talkgroup> decodeTalkgroup(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  store::Talkgroup tg;
  for (auto st : {readText(*obj, "id", tg.ID), readText(*obj, "name", tg.Name)}) {
    if (!st) return Fail(st.error());
  }
  return tg;
}

Result<store::Settings> decodeAudio(std::string_view body, store::Settings base) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  for (auto st : {readText(*obj, "inputDevice", base.InputDevice), readText(*obj, "outputDevice", base.OutputDevice),
                  readInt(*obj, "micGainDb", base.MicGainDb), readInt(*obj, "volumeDb", base.VolumeDb),
                  readBool(*obj, "noiseSuppression", base.NoiseSuppression)}) {
    if (!st) return Fail(st.error());
  }
  for (int db : {base.MicGainDb, base.VolumeDb}) {
    if (db < -20 || db > 20) return Fail("nivelul trebuie să fie între -20 și +20 dB");
  }
  return base;
}

Json devicesJSON(const audio::AudioDevices& d) {
  Json j;
  j["inputs"] = d.inputs;
  j["outputs"] = d.outputs;
  return j;
}

Result<store::Settings> decodeSettings(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  store::Settings s;
  for (auto st : {readText(*obj, "callsign", s.Callsign), readText(*obj, "dmrId", s.DmrID),
                  readText(*obj, "hotspotSuffix", s.HotspotSuffix), readText(*obj, "dmrMaster", s.DmrMaster),
                  readText(*obj, "dmrPassword", s.DmrPassword), readBool(*obj, "pttToggle", s.PttToggle)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

}  // namespace corvimesh::web
