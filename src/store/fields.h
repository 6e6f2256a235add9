// Each record's fields, written down once: the JSON key, the member, when a
// record leaves the field out, and who may set it. The configuration file
// (file_format.cc) and the web API (web/json_answer.cc) both read and write
// records through these tables, so a field added here reaches both.
//
//   for (const auto& f : FieldsOf<Profile>()) VisitField(f, profile, [&](auto& value) { ... });
//
// To add a field: add the member to the record in records.h and one row to
// the record's table below, in the place its key takes in the file. An old
// file without the key reads the member's default, and an unknown key is
// skipped, so old and new files read both ways. A member of a type other
// than text, whole number or true/false needs an alternative in FieldMember
// and a case in the file's decoder and in the API's.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "store/records.h"

namespace corvimesh::store {

// When a field is written.
enum class Presence {
  kAlways,
  // Left out of the file and of the API's answers while it holds the
  // record's default value.
  kOmitDefault,
  // Left out of the file while at its default, so that a file that never had
  // it stays as it was; the API's answers always show it.
  kOmitDefaultInFile,
};

// Who sets a field.
enum class Origin {
  kUser,     // the API takes it from a request body
  kProgram,  // only the program sets it; a request body cannot
};

// Which request of the API sets a field: the sound and the push-to-talk
// settings have one each, applied at once.
enum class Section { kMain, kSound, kPtt };

// What a value from the user must keep; the API checks every request
// against these (web/checks.h), the store checks nothing. A text field with
// `number` holds a whole number in decimal.
struct Limits {
  bool required = false;     // blanks alone count as empty
  std::size_t maxChars = 0;  // in letters, not bytes; 0: no limit
  bool number = false;       // empty is fine unless required
  long min = 0;
  long max = 0;
};

// DMR IDs and talkgroups are 24-bit numbers on the air.
inline constexpr long kMaxDmrNumber = 16777215;
inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxHostChars = 253;

template <class R>
using FieldMember = std::variant<std::string R::*, int R::*, bool R::*>;

template <class R>
struct Field {
  std::string_view key;
  FieldMember<R> member;
  Presence presence = Presence::kAlways;
  Origin origin = Origin::kUser;
  Section section = Section::kMain;
  bool secret = false;  // stored sealed; the API shows it as ""
  Limits limits{};
};

inline constexpr Field<Profile> kProfileFields[] = {
    {"id", &Profile::ID},
    {.key = "name", .member = &Profile::Name, .limits = {.required = true, .maxChars = kMaxNameChars}},
    {"mode", &Profile::Mode},
    {.key = "host", .member = &Profile::Host, .limits = {.required = true, .maxChars = kMaxHostChars}},
    {.key = "port", .member = &Profile::Port, .limits = {.number = true, .min = 1, .max = 65535}},
    {"identity", &Profile::Identity},
    {.key = "secret", .member = &Profile::Secret, .secret = true},
    {.key = "startTalkgroup",
     .member = &Profile::StartTG,
     .presence = Presence::kOmitDefault,
     .limits = {.number = true, .min = 1, .max = kMaxDmrNumber}},
    {.key = "dmrOptions", .member = &Profile::DmrOptions, .presence = Presence::kOmitDefaultInFile, .limits = {.maxChars = 500}},
    {.key = "staticTalkgroup", .member = &Profile::StaticTalkgroup, .presence = Presence::kOmitDefaultInFile},
    {.key = "localHost",
     .member = &Profile::LocalHost,
     .presence = Presence::kOmitDefault,
     .limits = {.maxChars = kMaxHostChars}},
    {.key = "email", .member = &Profile::Email, .presence = Presence::kOmitDefault, .limits = {.maxChars = 254}},
    {.key = "caDigest", .member = &Profile::CaDigest, .presence = Presence::kOmitDefault, .origin = Origin::kProgram},
    {.key = "caDigestNew", .member = &Profile::CaDigestNew, .presence = Presence::kOmitDefault, .origin = Origin::kProgram},
};

inline constexpr Field<Talkgroup> kTalkgroupFields[] = {
    {.key = "id", .member = &Talkgroup::ID, .limits = {.required = true, .number = true, .min = 1, .max = kMaxDmrNumber}},
    {.key = "name", .member = &Talkgroup::Name, .limits = {.maxChars = kMaxNameChars}},
};

inline constexpr Field<Settings> kSettingsFields[] = {
    {.key = "callsign", .member = &Settings::Callsign, .limits = {.maxChars = 16}},
    {.key = "dmrId", .member = &Settings::DmrID, .limits = {.number = true, .min = 1, .max = kMaxDmrNumber}},
    {.key = "hotspotSuffix", .member = &Settings::HotspotSuffix, .limits = {.maxChars = 2, .number = true, .min = 0, .max = 99}},
    {.key = "dmrMaster", .member = &Settings::DmrMaster, .limits = {.maxChars = kMaxHostChars + 6}},
    {.key = "dmrPassword", .member = &Settings::DmrPassword, .secret = true},
    {"pttToggle", &Settings::PttToggle},
    {.key = "language", .member = &Settings::Language, .presence = Presence::kOmitDefaultInFile},
    {.key = "inputDevice", .member = &Settings::InputDevice, .presence = Presence::kOmitDefaultInFile, .section = Section::kSound},
    {.key = "outputDevice", .member = &Settings::OutputDevice, .presence = Presence::kOmitDefaultInFile, .section = Section::kSound},
    {.key = "micGainDb", .member = &Settings::MicGainDb, .presence = Presence::kOmitDefaultInFile, .section = Section::kSound},
    {.key = "volumeDb", .member = &Settings::VolumeDb, .presence = Presence::kOmitDefaultInFile, .section = Section::kSound},
    {.key = "noiseSuppression", .member = &Settings::NoiseSuppression, .presence = Presence::kOmitDefaultInFile, .section = Section::kSound},
    {.key = "pttKey", .member = &Settings::PttKey, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt, .limits = {.maxChars = 40}},
    {.key = "pttKeySwallow", .member = &Settings::PttKeySwallow, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt},
    {.key = "pttSerialPort", .member = &Settings::PttSerialPort, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt, .limits = {.maxChars = 256}},
    {.key = "pttSerialLine", .member = &Settings::PttSerialLine, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt},
    {.key = "pttHidAdapter", .member = &Settings::PttHidAdapter, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt, .limits = {.maxChars = 512}},
    {.key = "pttHidInputs", .member = &Settings::PttHidInputs, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt, .limits = {.number = true, .min = 1, .max = 15}},
    {.key = "vox", .member = &Settings::Vox, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt},
    {.key = "voxThresholdDb", .member = &Settings::VoxThresholdDb, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt, .limits = {.number = true, .min = -60, .max = -5}},
    {.key = "voxHangMs", .member = &Settings::VoxHangMs, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt, .limits = {.number = true, .min = 200, .max = 5000}},
    {.key = "pttTones", .member = &Settings::PttTones, .presence = Presence::kOmitDefaultInFile, .section = Section::kPtt},
};

template <class R>
std::span<const Field<R>> FieldsOf();
template <>
inline std::span<const Field<Profile>> FieldsOf<Profile>() { return kProfileFields; }
template <>
inline std::span<const Field<Talkgroup>> FieldsOf<Talkgroup>() { return kTalkgroupFields; }
template <>
inline std::span<const Field<Settings>> FieldsOf<Settings>() { return kSettingsFields; }

// Calls fn with a reference to the field's value in `record` (a
// std::string, int or bool, const when the record is).
template <class R, class Rec, class F>
  requires std::is_same_v<std::remove_const_t<Rec>, R>
decltype(auto) VisitField(const Field<R>& field, Rec& record, F&& fn) {
  return std::visit([&](auto member) -> decltype(auto) { return fn(record.*member); }, field.member);
}

// Whether the field holds the value a default-made record has.
template <class R>
bool AtDefault(const Field<R>& field, const R& record) {
  static const R kDefault{};
  return std::visit([&](auto member) { return record.*member == kDefault.*member; }, field.member);
}

// Whether the file writes the field of `record`.
template <class R>
bool InFile(const Field<R>& field, const R& record) {
  return field.presence == Presence::kAlways || !AtDefault(field, record);
}

// Whether the API's answers show the field of `record`.
template <class R>
bool InAnswer(const Field<R>& field, const R& record) {
  return field.presence != Presence::kOmitDefault || !AtDefault(field, record);
}

}  // namespace corvimesh::store
