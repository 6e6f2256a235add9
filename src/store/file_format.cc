#include "store/file_format.h"

#include <climits>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/fields.h"
#include "store/json_text.h"
#include "store/utf8.h"

namespace corvimesh::store {
namespace {

// ---------------------------------------------------------------- encoding

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// (key, value already encoded at the object's nesting level)
using Members = std::vector<std::pair<std::string_view, std::string>>;

void Indent(std::string& out, int level) { out.append(static_cast<std::size_t>(2 * level), ' '); }

std::string ObjectText(const Members& members, int level) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    Indent(out, level + 1);
    AppendJsonString(out, members[i].first);
    out += ": ";
    out += members[i].second;
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  Indent(out, level);
  out += '}';
  return out;
}

std::string ValueText(const std::string& v) { return Quoted(v); }
std::string ValueText(int v) { return std::to_string(v); }
std::string ValueText(bool v) { return v ? "true" : "false"; }

// The record's fields the file writes, in table order.
template <class R>
Members MembersOf(const R& record) {
  Members m;
  for (const Field<R>& f : FieldsOf<R>()) {
    if (InFile(f, record)) m.emplace_back(f.key, VisitField(f, record, [](const auto& v) { return ValueText(v); }));
  }
  return m;
}

template <class T>
std::string ListText(const std::vector<T>& items, bool readAsArray, int level) {
  if (items.empty()) return readAsArray ? "[]" : "null";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    Indent(out, level + 1);
    out += ObjectText(MembersOf(items[i]), level + 1);
    if (i + 1 < items.size()) out += ',';
    out += '\n';
  }
  Indent(out, level);
  out += ']';
  return out;
}

// ---------------------------------------------------------------- decoding
//
// The file is read in one pass with nlohmann's SAX interface: the parser
// calls Decoder below once per key, value and bracket, and Decoder writes
// each value straight into the field it belongs to. No JSON tree is built.
//
// The fields come from the tables of fields.h; keys match without regard to
// case, so a file written by hand with "DmrID" still reads. A field whose
// type is not yet in Target (say a double) needs a pointer alternative in
// Target and a Decoder callback that fills it, like integer().

// Keys compare without regard to ASCII case.
bool SameKey(std::string_view a, std::string_view b) { return EqualsIgnoreAsciiCase(a, b); }

// A list of records in the file. `readAsArray` remembers whether the file
// had [] or null, so that saving writes back the same form.
template <class T>
struct ListSlot {
  std::vector<T>* items;
  bool* readAsArray;
};
// Where an unknown key's value goes, with everything nested in it.
struct Skip {};

// Where the next value goes: a scalar field, a record, a list, or nowhere
// (unknown keys and everything inside them).
using Target = std::variant<Skip, std::string*, int*, bool*, FileData*, Settings*, Profile*, Talkgroup*,
                            ListSlot<Profile>, ListSlot<Talkgroup>>;

// One FieldOf per record: the member a key names, or Skip for keys this
// version does not know. The pointer's type decides which values the field
// accepts: a string for std::string*, a whole number for int*, true/false for
// bool*, an object for a record pointer, a list for a ListSlot.
Target FieldOf(FileData* f, std::string_view key) {
  if (SameKey(key, "profiles")) return ListSlot<Profile>{&f->data.Profiles, &f->profilesReadAsArray};
  if (SameKey(key, "talkgroups")) return ListSlot<Talkgroup>{&f->data.Talkgroups, &f->talkgroupsReadAsArray};
  if (SameKey(key, "settings")) return &f->data.Settings;
  return Skip{};
}

template <class R>
Target FieldOf(R* record, std::string_view key) {
  for (const Field<R>& f : FieldsOf<R>()) {
    if (SameKey(key, f.key)) return VisitField(f, *record, [](auto& v) -> Target { return &v; });
  }
  return Skip{};
}

template <class T>
constexpr bool kIsRecord = std::is_same_v<T, FileData*> || std::is_same_v<T, Settings*> ||
                           std::is_same_v<T, Profile*> || std::is_same_v<T, Talkgroup*>;

// Decodes straight into the records as the parser reports values, so that a
// type error stops at once and nothing but the records is built. A null
// leaves a field as it is, and empties a list.
//
// How it keeps its place: `open_` is the stack of objects and lists being
// read (their Targets). A key sets `pending_` to the field it names in the
// innermost object; the value that follows takes `pending_` (see next()). In
// a list each value is a new element appended to it. Inside a Skip every
// value is ignored, however deep. Each callback returns false to stop the
// parse; fail() keeps the first reason, prefixed with the last key seen.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Decoder(FileData& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() override {
    const Target t = next();
    if (auto* l = std::get_if<ListSlot<Profile>>(&t)) clearList(*l, false);
    if (auto* l = std::get_if<ListSlot<Talkgroup>>(&t)) clearList(*l, false);
    return true;
  }
  bool boolean(bool v) override { return put<bool>(v); }
  // Whole numbers fit an int field or fail; there is no wrap-around.
  bool number_integer(number_integer_t v) override { return integer(v >= INT_MIN && v <= INT_MAX, v); }
  bool number_unsigned(number_unsigned_t v) override {
    return integer(v <= INT_MAX, v <= INT_MAX ? static_cast<number_integer_t>(v) : 0);
  }
  bool number_float(number_float_t, const string_t&) override { return onlySkipped("a fraction"); }
  bool string(string_t& v) override { return put<std::string>(std::move(v)); }
  bool binary(binary_t&) override { return onlySkipped("binary data"); }

  // Only a record (or a skipped value) may be an object.
  bool start_object(std::size_t) override {
    Target t = next();
    const bool record = std::visit([](auto p) { return kIsRecord<decltype(p)> || std::is_same_v<decltype(p), Skip>; }, t);
    if (!record) return fail("an object where another type belongs");
    open_.push_back(t);
    return true;
  }
  // Resolves the key against the innermost open record.
  bool key(string_t& k) override {
    lastKey_ = k;
    pending_ = std::visit(
        [&](auto p) -> Target {
          if constexpr (kIsRecord<decltype(p)>) {
            return FieldOf(p, k);
          } else {
            return Skip{};
          }
        },
        open_.back());
    return true;
  }
  bool end_object() override { return close(); }

  // A list replaces what the record held: the file's elements are the list.
  bool start_array(std::size_t) override {
    Target t = next();
    if (auto* l = std::get_if<ListSlot<Profile>>(&t)) clearList(*l, true);
    else if (auto* l = std::get_if<ListSlot<Talkgroup>>(&t)) clearList(*l, true);
    else if (!std::holds_alternative<Skip>(t)) return fail("a list where another type belongs");
    open_.push_back(t);
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    lastKey_.clear();
    return fail(ex.what());
  }

 private:
  // The target of the value now starting, by what holds it.
  Target next() {
    if (open_.empty()) return &out_;
    Target& holder = open_.back();
    if (auto* l = std::get_if<ListSlot<Profile>>(&holder)) return &l->items->emplace_back();
    if (auto* l = std::get_if<ListSlot<Talkgroup>>(&holder)) return &l->items->emplace_back();
    if (std::holds_alternative<Skip>(holder)) return Skip{};
    return std::exchange(pending_, Skip{});
  }

  template <class T>
  static void clearList(const ListSlot<T>& l, bool readAsArray) {
    l.items->clear();
    *l.readAsArray = readAsArray;
  }

  // A scalar for a field of type T; anything goes into Skip.
  template <class T, class V>
  bool put(V&& v) {
    const Target t = next();
    if (auto* field = std::get_if<T*>(&t)) {
      **field = std::forward<V>(v);
      return true;
    }
    if (std::holds_alternative<Skip>(t)) return true;
    return fail("a value of the wrong type");
  }

  // A value no field takes; fine under an unknown key.
  bool onlySkipped(std::string_view what) {
    if (std::holds_alternative<Skip>(next())) return true;
    return fail(std::string(what) + " where another type belongs");
  }

  bool integer(bool fits, number_integer_t v) {
    const Target t = next();
    if (auto* field = std::get_if<int*>(&t)) {
      if (!fits) return fail("number out of range");
      **field = static_cast<int>(v);
      return true;
    }
    if (std::holds_alternative<Skip>(t)) return true;
    return fail("a number where another type belongs");
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool fail(std::string why) {
    if (error_.empty()) error_ = lastKey_.empty() ? std::move(why) : "\"" + lastKey_ + "\": " + why;
    return false;
  }

  FileData& out_;
  std::vector<Target> open_;  // the objects and lists being read, innermost last
  Target pending_;            // the field named by the last key
  std::string lastKey_;  // for the error text
  std::string error_;
};

}  // namespace

// nlohmann reports most errors through parse_error, but may still throw
// from inside the library: both end as a "json: ..." error.
Result<FileData> DecodeFile(std::string_view text) {
  FileData file;
  Decoder decoder(file);
  // Bytes that are not UTF-8 (a hand edit in another code page) read as
  // U+FFFD, as the format's original decoder reads them.
  const std::string valid = ToValidUtf8(text);
  try {
    if (!nlohmann::json::sax_parse(valid.begin(), valid.end(), &decoder)) {
      return Fail("json: " + decoder.error());
    }
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return file;
}

std::string EncodeFile(const FileData& file) {
  const Data& d = file.data;
  return ObjectText({{"profiles", ListText(d.Profiles, file.profilesReadAsArray, 1)},
                     {"talkgroups", ListText(d.Talkgroups, file.talkgroupsReadAsArray, 1)},
                     {"settings", ObjectText(MembersOf(d.Settings), 1)}},
                    0);
}

}  // namespace corvimesh::store
