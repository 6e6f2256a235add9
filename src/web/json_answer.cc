#include "web/json_answer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>
#include <httplib.h>

#include "base/text.h"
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
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Tx("web.jsonNoBody"));
    // Drop the library's "[json.exception.…] " tag; the rest says what is wrong.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return Fail(Tx("web.jsonInvalid", {{"reason", what}}));
  }
  if (!j.is_object()) return Fail(Tx("web.jsonNotObject"));
  return j;
}

// Reading one value of a request body into its field: nothing when the key
// is absent or null, else the value or why it does not fit, in the field's
// own words. Number fields take a JSON number or its decimal text.
std::optional<UserText> readValue(const Json& v, const UserText& label, const store::Limits& l, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (l.number && v.is_number_integer()) {
    out = v.dump();
  } else {
    return NotTextMessage(label);
  }
  return std::nullopt;
}

std::optional<UserText> readValue(const Json& v, const UserText& label, const store::Limits& l, int& out) {
  const auto bad = [&](DecimalError e) -> std::optional<UserText> {
    if (l.number) return NumberMessage(label, l, e);
    return NumberMessage(label, {.number = true, .min = INT_MIN, .max = INT_MAX}, e);
  };
  if (v.is_string()) {
    auto n = ParseDecimal<int>(Trim(v.get_ref<const std::string&>()), {.sign = true});
    if (!n) return bad(n.error());
    out = *n;
  } else if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)) return bad(DecimalError::kOutOfRange);
    out = static_cast<int>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < INT_MIN || n > INT_MAX) return bad(DecimalError::kOutOfRange);
    out = static_cast<int>(n);
  } else {
    return bad(DecimalError::kNotWhole);
  }
  return std::nullopt;
}

std::optional<UserText> readValue(const Json& v, const UserText& label, const store::Limits&, bool& out) {
  if (!v.is_boolean()) return NotBoolMessage(label);
  out = v.get<bool>();
  return std::nullopt;
}

// The fields of `section` that a request may set, from `obj` over `d.record`.
template <class R>
void readFields(const Json& obj, store::Section section, Decoded<R>& d) {
  for (const store::Field<R>& f : store::FieldsOf<R>()) {
    if (f.origin != store::Origin::kUser || f.section != section) continue;
    auto it = obj.find(f.key);
    if (it == obj.end() || it->is_null()) continue;
    const UserText label = FieldLabel(d.record, f.key);
    auto bad = store::VisitField(f, d.record, [&](auto& v) { return readValue(*it, label, f.limits, v); });
    if (bad) d.errors.push_back({std::string(f.key), *std::move(bad)});
  }
}

template <class R>
Result<Decoded<R>> decodeOver(std::string_view body, store::Section section, R base) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  Decoded<R> d{std::move(base), {}};
  // The mode first: the names of other fields depend on it.
  if constexpr (std::is_same_v<R, store::Profile>) {
    if (auto it = obj->find("mode"); it != obj->end() && it->is_string()) d.record.Mode = it->get<std::string>();
  }
  readFields(*obj, section, d);
  return d;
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
  j["error"] = Render(err.text());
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
  j["soundAvailable"] = st.SoundAvailable;
  j["soundDetail"] = st.SoundDetail;
  j["callTalkgroup"] = st.CallTalkgroup;
  j["callPrivate"] = st.CallPrivate;
  j["serverVoice"] = st.ServerVoice;
  j["transmitCut"] = st.TransmitCut;
  return j;
}

session::State shownState(session::State st) {
  constexpr double kSteps = 50;
  constexpr double kFloor = 0.05;  // about -52 dB: a meter at 7 %
  for (double* level : {&st.InLevel, &st.OutLevel}) {
    const double root = std::sqrt(std::max(0.0, *level));
    const double step = root < kFloor ? 0 : std::round(root * kSteps) / kSteps;
    *level = step * step;
  }
  return st;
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
  j["settings"]["hasDmrPassword"] = !data.Settings.DmrPassword.empty();
  j["path"] = path;
  return j;
}

Json logJSON(const std::vector<std::string>& lines) {
  return listOrNull(lines, [](const std::string& line) { return Json(line); });
}

Result<Decoded<store::Profile>> decodeProfile(std::string_view body) {
  return decodeOver(body, store::Section::kMain, store::Profile{});
}

Result<Decoded<store::Talkgroup>> decodeTalkgroup(std::string_view body) {
  return decodeOver(body, store::Section::kMain, store::Talkgroup{});
}

Result<Decoded<store::Settings>> decodeSettings(std::string_view body, store::Settings base) {
  return decodeOver(body, store::Section::kMain, std::move(base));
}

Result<Decoded<store::Settings>> decodeAudio(std::string_view body, store::Settings base) {
  auto d = decodeOver(body, store::Section::kSound, std::move(base));
  if (!d) return d;
  for (const char* key : {"micGainDb", "volumeDb"}) {
    const int db = key == std::string_view("micGainDb") ? d->record.MicGainDb : d->record.VolumeDb;
    if (db < -20 || db > 20) d->errors.push_back({key, Tx("web.levelRange")});
  }
  return d;
}

Result<Decoded<store::Settings>> decodePttSettings(std::string_view body, store::Settings base) {
  return decodeOver(body, store::Section::kPtt, std::move(base));
}

Json devicesJSON(const audio::AudioDevices& d) {
  const auto list = [](const std::vector<audio::AudioDevice>& devices) {
    Json a = Json::array();
    for (const audio::AudioDevice& dev : devices) a.push_back({{"key", dev.key}, {"name", dev.name}});
    return a;
  };
  Json j;
  j["inputs"] = list(d.inputs);
  j["outputs"] = list(d.outputs);
  return j;
}

void writeFieldErrors(httplib::Response& w, const FieldErrors& errs) {
  Json j;
  j["error"] = Render(errs.front().message);
  j["field"] = errs.front().field;
  Json list = Json::array();
  for (const FieldError& e : errs) list.push_back({{"field", e.field}, {"error", Render(e.message)}});
  j["errors"] = std::move(list);
  writeJSON(w, j);
  w.status = 400;
}

}  // namespace corvimesh::web
