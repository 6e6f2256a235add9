// A push-to-talk key: one key and the modifiers held with it, written as
// the user sees it ("Ctrl+Alt+T", "F9", "Pause"). One table names every key
// that may be chosen, with what identifies it in the page (the browser's
// KeyboardEvent.code), in the X server (a keysym) and in Windows (a virtual
// key code), so a key picked in the page means the same key to every
// system's global watcher.
//
//   auto chord = platform::ParseKeyChord("Ctrl+Alt+T");  // modifiers any order
//   chord->Text();                                        // "Ctrl+Alt+T"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimesh::platform {

// Modifier bits of a chord.
enum KeyModifier : std::uint8_t {
  kModCtrl = 1,
  kModAlt = 2,
  kModShift = 4,
  kModSuper = 8,  // the Windows / logo key
};

struct KeyInfo {
  std::string_view name;     // as written in a chord and stored
  std::string_view code;     // KeyboardEvent.code in the page
  std::uint32_t keysym;      // X11
  std::uint16_t virtualKey;  // Windows VK_*
};

struct KeyChord {
  std::uint8_t modifiers = 0;
  const KeyInfo* key = nullptr;

  // "Ctrl+Alt+T": modifiers in a fixed order, then the key.
  std::string Text() const;
  bool operator==(const KeyChord& o) const { return modifiers == o.modifiers && key == o.key; }
};

// Every key that may be chosen.
std::span<const KeyInfo> Keys();
const KeyInfo* KeyByName(std::string_view name);
const KeyInfo* KeyByCode(std::string_view code);

// Reads "Ctrl+Alt+T" (modifier names Ctrl, Alt, Shift, Super, in any order
// and case; the key as Keys() names it, letters in either case). Fails with
// a text for the user on an unknown key, a repeated modifier or no key.
[[nodiscard]] Result<KeyChord> ParseKeyChord(std::string_view text);

}  // namespace corvimesh::platform
