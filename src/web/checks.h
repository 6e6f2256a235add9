// What the API checks in every record a request brings, before the store
// sees it: each field against its limits in the field table
// (store/fields.h), and the rules between fields that the table cannot
// say. The server is the authority; the page shows these same messages
// under the fields (it asks with a dry run while the user types).
//
//   FieldErrors errs = CheckProfile(p, store.GetProfile(p.ID), store.GetSettings());
//   if (!errs.empty()) return writeFieldErrors(w, errs);
//
// The checks also tidy what they accept: blanks around text are dropped
// (not around secrets) and numbers lose their leading zeros, so that
// "0226" and "226" are one talkgroup. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "store/fields.h"
#include "store/records.h"
#include "texts/user_text.h"

namespace corvimesh::web {

// One bad field: its JSON key and the user's text, which names the field
// as the page labels it ("Port: trebuie să fie un număr întreg între 1 și 65535").
struct FieldError {
  std::string field;
  UserText message;

  bool operator==(const FieldError&) const = default;
};
using FieldErrors = std::vector<FieldError>;

// The field's name as the page shows it; some depend on the record (a DMR
// profile's identity is its "DMR ID").
UserText FieldLabel(const store::Profile& p, std::string_view key);
UserText FieldLabel(const store::Talkgroup& tg, std::string_view key);
UserText FieldLabel(const store::Settings& s, std::string_view key);

// The messages for a value of the wrong JSON type in a request.
UserText NotTextMessage(const UserText& label);
UserText NotBoolMessage(const UserText& label);
UserText NumberMessage(const UserText& label, const store::Limits& limits, DecimalError e);

// Each returns `found` (what reading the request already found wrong; those
// fields are not looked at again) with the errors it adds, in the order of
// the record's fields.
//
// `stored` is the profile of that id now in the store, if any (an empty
// secret keeps its secret); `settings` gives a DMR profile the DMR ID it
// may leave empty.
[[nodiscard]] FieldErrors CheckProfile(store::Profile& p, const std::optional<store::Profile>& stored,
                                       const store::Settings& settings, FieldErrors found = {});
[[nodiscard]] FieldErrors CheckTalkgroup(store::Talkgroup& tg, FieldErrors found = {});
// The fields of the main section (the sound settings have their own checks).
[[nodiscard]] FieldErrors CheckSettings(store::Settings& s, FieldErrors found = {});
// The push-to-talk section's: the key must be one the program knows, the
// serial line one of CTS, DSR, DCD, the numbers within their limits.
[[nodiscard]] FieldErrors CheckPttSettings(store::Settings& s, FieldErrors found = {});

}  // namespace corvimesh::web
