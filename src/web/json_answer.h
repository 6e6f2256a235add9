// JSON framing of the API's answers and decoding of its request bodies.
//
// Every answer is written with writeJSON: content type
// "application/json; charset=utf-8", one line feed after the value, keys in
// record field order, text as UTF-8 except <, > and &, which are escaped so
// that an answer can never be read as markup. Empty lists are written as null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "session/session.h"
#include "store/records.h"
#include "web/checks.h"

namespace httplib {
struct Response;
}

namespace corvimesh::web {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kContentTypeJson = "application/json; charset=utf-8";

// Compact JSON text of `value` with <, > and & escaped; no trailing line feed.
std::string encodeJSON(const Json& value);

// Status 200 and the value followed by a line feed.
void writeJSON(httplib::Response& w, const Json& value);
// Status 400 and {"error": text}.
void writeErr(httplib::Response& w, const Error& err);
// Status 200 and {"ok":true}.
void writeOK(httplib::Response& w);
// The tail of every handler that ends in one call: its error or {"ok":true}.
void writeResult(httplib::Response& w, const Status& st);

// An empty list is written as null: clients treat both alike, and the
// configuration file has always used that form.
template <class T, class F>
Json listOrNull(const std::vector<T>& items, F&& each) {
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& item : items) list.push_back(each(item));
  return list;
}


Json stateJSON(const session::State& st);
// The state with its levels in the steps the page's meters show (50 on the
// square-root scale the meters use, and nothing below the first), so that
// noise in a quiet room is no change worth an event.
session::State shownState(session::State st);
// What the API shows of a profile: the stored secret is replaced by "" and
// hasSecret tells whether there is one.
Json profileView(const store::Profile& p);
// The answer of /api/data; no secret of the store appears in it (the
// settings say with hasDmrPassword whether there is a password).
Json dataView(const store::Data& data, const std::string& path);
// A list of log lines; empty gives null.
Json logJSON(const std::vector<std::string>& lines);

// Request bodies: one JSON object, read into a record over a base (a fresh
// record, or the stored one for a change of some fields). Absent or null
// keys leave their field as it is, unknown keys are ignored. A value of the
// wrong type is a FieldError, in the field's own words; only a body that is
// not one JSON object fails.
template <class R>
struct Decoded {
  R record;
  FieldErrors errors;
};
[[nodiscard]] Result<Decoded<store::Profile>> decodeProfile(std::string_view body);
[[nodiscard]] Result<Decoded<store::Talkgroup>> decodeTalkgroup(std::string_view body);
// The main section's fields over `base`.
[[nodiscard]] Result<Decoded<store::Settings>> decodeSettings(std::string_view body, store::Settings base);
// The sound settings over `base`; levels outside ±20 dB are errors.
[[nodiscard]] Result<Decoded<store::Settings>> decodeAudio(std::string_view body, store::Settings base);
// The push-to-talk settings over `base`.
[[nodiscard]] Result<Decoded<store::Settings>> decodePttSettings(std::string_view body, store::Settings base);
// {"inputs": [{"key": ..., "name": ...}...], "outputs": [...]}: the key goes in
// the settings, the name is what the user sees.
Json devicesJSON(const audio::AudioDevices& d);

// Status 400 and {"error": the first message, "field": its key,
// "errors": [{"field", "error"} for each]}; `errs` must not be empty.
void writeFieldErrors(httplib::Response& w, const FieldErrors& errs);

}  // namespace corvimesh::web
