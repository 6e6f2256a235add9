#include "web/checks.h"

#include <algorithm>
#include <type_traits>

#include "base/host_port.h"
#include "hbp/options.h"
#include "platform/key_chord.h"
#include "ptt/serial_button.h"

namespace corvimesh::web {
namespace {

// The checks' texts, by catalogue id; {label} is the field's name as the
// page shows it.
constexpr std::string_view kTextMissing = "check.missing";
constexpr std::string_view kTextTooLong = "check.tooLong";
constexpr std::string_view kTextWhy = "check.labelWhy";
constexpr std::string_view kTextNotText = "check.notText";
constexpr std::string_view kTextNotBool = "check.notBool";
constexpr std::string_view kTextNoBlanks = "check.noBlanks";
constexpr std::string_view kTextHost = "check.host";
constexpr std::string_view kTextPortApart = "check.portApart";
constexpr std::string_view kTextEmail = "check.email";
constexpr std::string_view kTextDmrIdNowhere = "check.dmrIdNowhere";
constexpr std::string_view kTextAuthKey = "check.authKey";
constexpr std::string_view kTextPttLine = "check.pttLine";
constexpr std::string_view kTextMaster = "check.master";
constexpr std::string_view kTextLanguage = "check.language";

// Field names as the page labels them: the page's own texts where the words
// are the same.
struct Label {
  std::string_view key;
  std::string_view text;  // catalogue id
};
constexpr Label kProfileLabels[] = {
    {"id", "check.labelId"},
    {"name", "fieldName"},
    {"mode", "fieldMode"},
    {"host", "fieldHost"},
    {"port", "fieldPort"},
    {"startTalkgroup", "check.labelStartTg"},
    {"dmrOptions", "check.labelDmrOptions"},
    {"staticTalkgroup", "fieldStatic"},
    {"localHost", "check.labelLocal"},
    {"email", "check.labelEmail"},
};
constexpr std::string_view kLabelDmrId = "fieldDmrId";
constexpr std::string_view kLabelNode = "fieldNode";
constexpr std::string_view kLabelHotspotPassword = "fieldHotspotPassword";
constexpr std::string_view kLabelAuthKey = "fieldAuthKey";
constexpr Label kTalkgroupLabels[] = {{"id", "tgNumber"}, {"name", "tgName"}};
constexpr Label kSettingsLabels[] = {
    {"callsign", "fieldCallsign"},
    {"dmrId", kLabelDmrId},
    {"hotspotSuffix", "fieldSuffix"},
    {"dmrMaster", "fieldMaster"},
    {"dmrPassword", kLabelHotspotPassword},
    {"pttToggle", "fieldPttToggle"},
    {"language", "languageTitle"},
    {"inputDevice", "fieldInput"},
    {"outputDevice", "fieldOutput"},
    {"micGainDb", "check.labelMicGain"},
    {"volumeDb", "check.labelVolume"},
    {"noiseSuppression", "fieldNoise"},
    {"pttKey", "fieldPttKey"},
    {"pttKeySwallow", "check.labelPttSwallow"},
    {"pttSerialPort", "check.labelSerialPort"},
    {"pttSerialLine", "check.labelSerialLine"},
    {"pttHidAdapter", "check.labelHid"},
    {"pttHidInputs", "check.labelHidInputs"},
    {"vox", "check.labelVox"},
    {"voxThresholdDb", "check.labelVoxThreshold"},
    {"voxHangMs", "check.labelVoxHang"},
    {"pttTones", "check.labelTones"},
};

// A key no table names shows as it is.
UserText Find(std::span<const Label> labels, std::string_view key) {
  auto it = std::ranges::find(labels, key, &Label::key);
  return it == labels.end() ? UserText::Verbatim(std::string(key)) : Tx(it->text);
}

UserText Message(std::string_view text, const UserText& label) { return Tx(text, {{"label", label}}); }

// Letters, not bytes: UTF-8 continuation bytes do not count.
std::size_t Letters(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

bool HasBlank(std::string_view s) { return s.find_first_of(kAsciiBlanks) != std::string_view::npos; }

// A text value against its limits; tidies it in place.
std::optional<UserText> CheckText(const UserText& label, const store::Limits& l, std::string& v) {
  v = std::string(Trim(v));
  if (v.empty()) {
    if (!l.required) return std::nullopt;
    if (l.number) return NumberMessage(label, l, DecimalError::kEmpty);
    return Message(kTextMissing, label);
  }
  if (l.number) {
    auto n = ParseDecimal<long>(v, l.min, l.max);
    if (!n) return NumberMessage(label, l, n.error());
    v = std::to_string(*n);
  }
  if (l.maxChars > 0 && Letters(v) > l.maxChars) {
    return Tx(kTextTooLong, {{"label", label}, {"max", l.maxChars}});
  }
  return std::nullopt;
}

std::optional<UserText> CheckNumber(const UserText& label, const store::Limits& l, int v) {
  if (!l.number || (v >= l.min && v <= l.max)) return std::nullopt;
  return NumberMessage(label, l, DecimalError::kOutOfRange);
}

bool Failed(const FieldErrors& errs, std::string_view key) {
  return std::ranges::find(errs, key, &FieldError::field) != errs.end();
}

// Every field of `r` with limits in the table, but the secrets and those
// already found wrong.
template <class R>
void CheckTable(R& r, FieldErrors& errs, store::Section section = store::Section::kMain) {
  for (const store::Field<R>& f : store::FieldsOf<R>()) {
    if (f.origin != store::Origin::kUser || f.secret || f.section != section) continue;
    if (Failed(errs, f.key)) continue;
    const UserText label = FieldLabel(r, f.key);
    std::optional<UserText> bad = store::VisitField(f, r, [&](auto& v) -> std::optional<UserText> {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, std::string>) {
        return CheckText(label, f.limits, v);
      } else if constexpr (std::is_same_v<V, int>) {
        return CheckNumber(label, f.limits, v);
      } else {
        return std::nullopt;
      }
    });
    if (bad) errs.push_back({std::string(f.key), *std::move(bad)});
  }
}

void Add(FieldErrors& errs, std::string_view key, UserText message) {
  if (!Failed(errs, key)) errs.push_back({std::string(key), std::move(message)});
}

// A server's name or address, without a port.
std::optional<UserText> CheckHost(const UserText& label, std::string_view host) {
  if (host.empty()) return std::nullopt;
  const auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(".-_:[]").find(c) != std::string_view::npos;
  };
  if (!std::ranges::all_of(host, ok)) return Message(kTextHost, label);
  // One colon is a port written into the name; more is an IPv6 address.
  if (std::ranges::count(host, ':') == 1) return Message(kTextPortApart, label);
  return std::nullopt;
}

// A DMR ID on a DMR profile (empty: the settings' one, if they have a good
// one); a node name or callsign on a reflector's.
std::optional<UserText> CheckIdentity(store::Profile& p, const store::Settings& settings) {
  const UserText label = FieldLabel(p, "identity");
  p.Identity = std::string(Trim(p.Identity));
  if (p.Mode == store::kModeDmr) {
    const store::Limits id{.number = true, .min = 1, .max = store::kMaxDmrNumber};
    if (!p.Identity.empty()) return CheckText(label, id, p.Identity);
    if (ParseDecimal<long>(Trim(settings.DmrID), id.min, id.max)) return std::nullopt;
    return Message(kTextDmrIdNowhere, label);
  }
  const store::Limits node{.required = true, .maxChars = store::kMaxNameChars};
  if (auto bad = CheckText(label, node, p.Identity)) return bad;
  if (HasBlank(p.Identity)) return Message(kTextNoBlanks, label);
  return std::nullopt;
}

// Keeps the table's order of fields, which is the form's.
template <class R>
void SortByField(FieldErrors& errs) {
  const auto rank = [](const FieldError& e) {
    auto fields = store::FieldsOf<R>();
    return std::ranges::find(fields, e.field, &store::Field<R>::key) - fields.begin();
  };
  std::ranges::stable_sort(errs, {}, rank);
}

}  // namespace

UserText NotTextMessage(const UserText& label) { return Message(kTextNotText, label); }
UserText NotBoolMessage(const UserText& label) { return Message(kTextNotBool, label); }

UserText NumberMessage(const UserText& label, const store::Limits& l, DecimalError e) {
  // A JSON value that is no number at all reads as "not whole".
  return Tx(kTextWhy, {{"label", label}, {"why", DecimalErrorTx(e, l.min, l.max)}});
}

UserText FieldLabel(const store::Profile& p, std::string_view key) {
  const bool dmr = p.Mode == store::kModeDmr;
  if (key == "identity") return Tx(dmr ? kLabelDmrId : kLabelNode);
  if (key == "secret") return Tx(dmr ? kLabelHotspotPassword : kLabelAuthKey);
  return Find(kProfileLabels, key);
}

UserText FieldLabel(const store::Talkgroup&, std::string_view key) { return Find(kTalkgroupLabels, key); }

UserText FieldLabel(const store::Settings&, std::string_view key) { return Find(kSettingsLabels, key); }

FieldErrors CheckProfile(store::Profile& p, const std::optional<store::Profile>& stored,
                         const store::Settings& settings, FieldErrors errs) {
  CheckTable(p, errs);
  const bool dmr = p.Mode == store::kModeDmr;
  if (!Failed(errs, "identity")) {
    if (auto bad = CheckIdentity(p, settings)) errs.push_back({"identity", *std::move(bad)});
  }
  if (p.Secret.empty() && !(stored && !stored->Secret.empty())) {
    Add(errs, "secret", Message(dmr ? kTextMissing : kTextAuthKey, FieldLabel(p, "secret")));
  }
  if (dmr && !Failed(errs, "dmrOptions")) {
    if (auto ok = hbp::CheckOptions(p.DmrOptions); !ok) {
      Add(errs, "dmrOptions", Tx(kTextWhy, {{"label", FieldLabel(p, "dmrOptions")}, {"why", ok.error().text()}}));
    }
  }
  for (auto [key, value] : {std::pair{"host", &p.Host}, std::pair{"localHost", &p.LocalHost}}) {
    if (Failed(errs, key)) continue;
    if (auto bad = CheckHost(FieldLabel(p, key), *value)) Add(errs, key, *bad);
  }
  if (!p.Email.empty() && !Failed(errs, "email")) {
    const auto at = p.Email.find('@');
    if (at == 0 || at == std::string::npos || at + 1 == p.Email.size() || p.Email.find('@', at + 1) != std::string::npos ||
        HasBlank(p.Email)) {
      Add(errs, "email", Message(kTextEmail, FieldLabel(p, "email")));
    }
  }
  SortByField<store::Profile>(errs);
  return errs;
}

FieldErrors CheckTalkgroup(store::Talkgroup& tg, FieldErrors errs) {
  tg.Name = std::string(Trim(tg.Name));
  CheckTable(tg, errs);
  return errs;
}

FieldErrors CheckSettings(store::Settings& s, FieldErrors errs) {
  CheckTable(s, errs);
  if (!Failed(errs, "callsign") && HasBlank(s.Callsign)) {
    Add(errs, "callsign", Message(kTextNoBlanks, FieldLabel(s, "callsign")));
  }
  // The suffix is two digits, as it stands in the repeater ID.
  if (!Failed(errs, "hotspotSuffix") && s.HotspotSuffix.size() == 1) s.HotspotSuffix.insert(0, "0");
  if (!s.DmrMaster.empty() && !Failed(errs, "dmrMaster")) {
    const UserText label = FieldLabel(s, "dmrMaster");
    auto split = SplitHostPort(s.DmrMaster, /*portOptional=*/true);
    if (!split || split->host.empty()) {
      Add(errs, "dmrMaster", Message(kTextMaster, label));
    } else if (CheckHost(label, split->host)) {
      Add(errs, "dmrMaster", Message(kTextMaster, label));
    } else if (split->port && !ParseDecimal<int>(*split->port, 1, 65535)) {
      Add(errs, "dmrMaster", Message(kTextMaster, label));
    }
  }
  if (!Failed(errs, "language") && !ParseLanguage(s.Language)) {
    Add(errs, "language", Message(kTextLanguage, FieldLabel(s, "language")));
  }
  SortByField<store::Settings>(errs);
  return errs;
}

FieldErrors CheckPttSettings(store::Settings& s, FieldErrors errs) {
  CheckTable(s, errs, store::Section::kPtt);
  if (!s.PttKey.empty() && !Failed(errs, "pttKey")) {
    // Written back as the program writes it: "Ctrl+Alt+T".
    if (auto chord = platform::ParseKeyChord(s.PttKey); chord) {
      s.PttKey = chord->Text();
    } else {
      Add(errs, "pttKey", Tx(kTextWhy, {{"label", FieldLabel(s, "pttKey")}, {"why", chord.error().text()}}));
    }
  }
  if (!Failed(errs, "pttSerialLine") && !ptt::ParseSerialLine(s.PttSerialLine)) {
    Add(errs, "pttSerialLine", Message(kTextPttLine, FieldLabel(s, "pttSerialLine")));
  }
  SortByField<store::Settings>(errs);
  return errs;
}

}  // namespace corvimesh::web
