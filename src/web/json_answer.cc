#include "web/json_answer.h"

#include <climits>

#include <fmt/format.h>
#include <httplib.h>

#include "store/fields.h"
#include "store/json_text.h"

namespace corvimesh::web {
namespace {

// A record as the API shows it: the fields of its table, secrets as "".
template <class R>
Json recordJSON(const R& record) {
  Json j = Json::object();
  for (const store::Field<R>& f : store::FieldsOf<R>()) {
    if (!store::InAnswer(f, record)) continue;
    store::VisitField(f, record, [&](const auto& v) {
      using V = std::decay_t<decltype(v)>;
      j[std::string(f.key)] = f.secret ? V{} : v;
    });
  }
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

Status readValue(const Json& obj, const std::string& key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("JSON invalid: „{}” trebuie să fie text", key));
  out = it->get<std::string>();
  return {};
}

Status readValue(const Json& obj, const std::string& key, int& out) {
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

Status readValue(const Json& obj, const std::string& key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(fmt::format("JSON invalid: „{}” trebuie să fie true sau false", key));
  out = it->get<bool>();
  return {};
}

// The fields of `section` that a request may set, from `obj` over `out`.
template <class R>
Status readFields(const Json& obj, store::Section section, R& out) {
  for (const store::Field<R>& f : store::FieldsOf<R>()) {
    if (f.origin != store::Origin::kUser || f.section != section) continue;
    if (Status st = store::VisitField(f, out, [&](auto& v) { return readValue(obj, std::string(f.key), v); }); !st) {
      return st;
    }
  }
  return {};
}

void writeText(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        store::AppendJsonString(out, k);
        out += ':';
        writeText(out, v);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        writeText(out, value[i]);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: store::AppendJsonString(out, value.get_ref<const std::string&>()); break;
    default: out += value.dump();  // numbers, true, false, null
  }
}

}  // namespace

std::string encodeJSON(const Json& value) {
  std::string out;
  writeText(out, value);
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
  Json j = recordJSON(p);
  j["hasSecret"] = !p.Secret.empty();
  return j;
}

Json dataView(const store::Data& data, const std::string& path) {
  Json j;
  j["profiles"] = listOrNull(data.Profiles, profileView);
  j["talkgroups"] = listOrNull(data.Talkgroups, recordJSON<store::Talkgroup>);
  j["settings"] = recordJSON(data.Settings);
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
  if (Status st = readFields(*obj, store::Section::kMain, p); !st) return Fail(st.error());
  return p;
}

Result<store::Talkgroup> decodeTalkgroup(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  store::Talkgroup tg;
  if (Status st = readFields(*obj, store::Section::kMain, tg); !st) return Fail(st.error());
  return tg;
}

Result<store::Settings> decodeAudio(std::string_view body, store::Settings base) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  if (Status st = readFields(*obj, store::Section::kSound, base); !st) return Fail(st.error());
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
  if (Status st = readFields(*obj, store::Section::kMain, s); !st) return Fail(st.error());
  return s;
}

}  // namespace corvimesh::web
