// Repeater options: the text a hotspot sends in "RPTO" after its log-in,
// KEY=VALUE items separated by ';', which FreeDMR-style masters read.
// Keys they know: TS1 and TS2 (or TS1_STATIC, TS2_STATIC: static
// talkgroups, comma-separated), DIAL (DEFAULT_REFLECTOR: one talkgroup, 0
// for none), TIMER (DEFAULT_UA_TIMER, minutes), VOICE (0/1: the ident),
// LANG, SINGLE (0/1), and the DMR+ forms StartRef, RelinkTime, TS1_1..9,
// TS2_1..9. An item without exactly one '=' is dropped by the master.
// HBlink3 and other masters acknowledge the message and ignore it.
//
//   auto text = hbp::WithStaticTalkgroup("DIAL=0;VOICE=0", 91);  // "DIAL=0;VOICE=0;TS2=91"
//   hbp::StaticTalkgroups(text, hbp::kTs2);                      // {91}
//
// Pure functions, callable from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hbp/voice.h"

namespace corvimesh::hbp {

// The longest options text sent; masters read far less.
inline constexpr std::size_t kMaxOptionsLength = 500;

inline const Error kErrOptionsTooLong{Tx("hbp.optionsTooLong")};
inline const Error kErrOptionsCharacters{Tx("hbp.optionsCharacters")};
// Wrapped with the item: "„TS2=91,VOICE=0” nu are forma CHEIE=VALOARE; …".
inline const Error kErrOptionsItem{Tx("hbp.optionsItemShape")};
inline constexpr std::string_view kTextOptionsItem = "hbp.optionsItem";

struct OptionItem {
  std::string Key;
  std::string Value;
  friend bool operator==(const OptionItem&, const OptionItem&) = default;
};

struct ParsedOptions {
  std::vector<OptionItem> Items;     // in order, as written
  std::vector<std::string> Dropped;  // items the master would drop (not exactly one '=')
};

// Splits the text as FreeDMR does: at ';', then each item at its '='.
// Empty items are neither kept nor dropped.
ParsedOptions ParseOptions(std::string_view text);

// The user's text is sent as it is: printable ASCII of at most
// kMaxOptionsLength characters (masters decode it as ASCII), each item with
// exactly one '=' (masters drop the others, silently).
[[nodiscard]] Status CheckOptions(std::string_view text);

// `text` with its TS2 static talkgroups (TS2, TS2_STATIC and TS2_1..9)
// replaced by TS2=<tg>, the other items kept in order; tg 0 only removes them.
std::string WithStaticTalkgroup(std::string_view text, std::uint32_t tg);

// The static talkgroups the text asks for on `slot`, in order.
std::vector<std::uint32_t> StaticTalkgroups(std::string_view text, Slot slot);

}  // namespace corvimesh::hbp
