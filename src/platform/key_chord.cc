#include "platform/key_chord.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace corvimesh::platform {
namespace {

// name, KeyboardEvent.code, X keysym, Windows virtual key. The numeric
// keypad's digits are their Num Lock meanings (X keysyms KP_0..KP_9), which
// share the keys with the cursor ones; AltGr is left out since it types
// Romanian letters.
constexpr std::array kKeys = std::to_array<KeyInfo>({
    {"A", "KeyA", 0x0061, 0x41},
    {"B", "KeyB", 0x0062, 0x42},
    {"C", "KeyC", 0x0063, 0x43},
    {"D", "KeyD", 0x0064, 0x44},
    {"E", "KeyE", 0x0065, 0x45},
    {"F", "KeyF", 0x0066, 0x46},
    {"G", "KeyG", 0x0067, 0x47},
    {"H", "KeyH", 0x0068, 0x48},
    {"I", "KeyI", 0x0069, 0x49},
    {"J", "KeyJ", 0x006a, 0x4a},
    {"K", "KeyK", 0x006b, 0x4b},
    {"L", "KeyL", 0x006c, 0x4c},
    {"M", "KeyM", 0x006d, 0x4d},
    {"N", "KeyN", 0x006e, 0x4e},
    {"O", "KeyO", 0x006f, 0x4f},
    {"P", "KeyP", 0x0070, 0x50},
    {"Q", "KeyQ", 0x0071, 0x51},
    {"R", "KeyR", 0x0072, 0x52},
    {"S", "KeyS", 0x0073, 0x53},
    {"T", "KeyT", 0x0074, 0x54},
    {"U", "KeyU", 0x0075, 0x55},
    {"V", "KeyV", 0x0076, 0x56},
    {"W", "KeyW", 0x0077, 0x57},
    {"X", "KeyX", 0x0078, 0x58},
    {"Y", "KeyY", 0x0079, 0x59},
    {"Z", "KeyZ", 0x007a, 0x5a},
    {"0", "Digit0", 0x0030, 0x30},
    {"1", "Digit1", 0x0031, 0x31},
    {"2", "Digit2", 0x0032, 0x32},
    {"3", "Digit3", 0x0033, 0x33},
    {"4", "Digit4", 0x0034, 0x34},
    {"5", "Digit5", 0x0035, 0x35},
    {"6", "Digit6", 0x0036, 0x36},
    {"7", "Digit7", 0x0037, 0x37},
    {"8", "Digit8", 0x0038, 0x38},
    {"9", "Digit9", 0x0039, 0x39},
    {"F1", "F1", 0xffbe, 0x70},
    {"F2", "F2", 0xffbf, 0x71},
    {"F3", "F3", 0xffc0, 0x72},
    {"F4", "F4", 0xffc1, 0x73},
    {"F5", "F5", 0xffc2, 0x74},
    {"F6", "F6", 0xffc3, 0x75},
    {"F7", "F7", 0xffc4, 0x76},
    {"F8", "F8", 0xffc5, 0x77},
    {"F9", "F9", 0xffc6, 0x78},
    {"F10", "F10", 0xffc7, 0x79},
    {"F11", "F11", 0xffc8, 0x7a},
    {"F12", "F12", 0xffc9, 0x7b},
    {"F13", "F13", 0xffca, 0x7c},
    {"F14", "F14", 0xffcb, 0x7d},
    {"F15", "F15", 0xffcc, 0x7e},
    {"F16", "F16", 0xffcd, 0x7f},
    {"F17", "F17", 0xffce, 0x80},
    {"F18", "F18", 0xffcf, 0x81},
    {"F19", "F19", 0xffd0, 0x82},
    {"F20", "F20", 0xffd1, 0x83},
    {"F21", "F21", 0xffd2, 0x84},
    {"F22", "F22", 0xffd3, 0x85},
    {"F23", "F23", 0xffd4, 0x86},
    {"F24", "F24", 0xffd5, 0x87},
    {"Space", "Space", 0x0020, 0x20},
    {"Pause", "Pause", 0xff13, 0x13},
    {"ScrollLock", "ScrollLock", 0xff14, 0x91},
    {"PrintScreen", "PrintScreen", 0xff61, 0x2c},
    {"Insert", "Insert", 0xff63, 0x2d},
    {"Delete", "Delete", 0xffff, 0x2e},
    {"Home", "Home", 0xff50, 0x24},
    {"End", "End", 0xff57, 0x23},
    {"PageUp", "PageUp", 0xff55, 0x21},
    {"PageDown", "PageDown", 0xff56, 0x22},
    {"Up", "ArrowUp", 0xff52, 0x26},
    {"Down", "ArrowDown", 0xff54, 0x28},
    {"Left", "ArrowLeft", 0xff51, 0x25},
    {"Right", "ArrowRight", 0xff53, 0x27},
    {"Menu", "ContextMenu", 0xff67, 0x5d},
    {"Backquote", "Backquote", 0x0060, 0xc0},
    {"RightCtrl", "ControlRight", 0xffe4, 0xa3},
    {"Num0", "Numpad0", 0xffb0, 0x60},
    {"Num1", "Numpad1", 0xffb1, 0x61},
    {"Num2", "Numpad2", 0xffb2, 0x62},
    {"Num3", "Numpad3", 0xffb3, 0x63},
    {"Num4", "Numpad4", 0xffb4, 0x64},
    {"Num5", "Numpad5", 0xffb5, 0x65},
    {"Num6", "Numpad6", 0xffb6, 0x66},
    {"Num7", "Numpad7", 0xffb7, 0x67},
    {"Num8", "Numpad8", 0xffb8, 0x68},
    {"Num9", "Numpad9", 0xffb9, 0x69},
    {"NumMultiply", "NumpadMultiply", 0xffaa, 0x6a},
    {"NumAdd", "NumpadAdd", 0xffab, 0x6b},
    {"NumSubtract", "NumpadSubtract", 0xffad, 0x6d},
    {"NumDivide", "NumpadDivide", 0xffaf, 0x6f},
});

struct ModifierName {
  std::string_view name;
  KeyModifier bit;
};
constexpr std::array kModifierNames{ModifierName{"Ctrl", kModCtrl}, ModifierName{"Alt", kModAlt},
                                    ModifierName{"Shift", kModShift}, ModifierName{"Super", kModSuper}};

}  // namespace

std::span<const KeyInfo> Keys() { return kKeys; }

const KeyInfo* KeyByName(std::string_view name) {
  for (const auto& k : kKeys) {
    if (EqualsIgnoreAsciiCase(k.name, name)) return &k;
  }
  return nullptr;
}

const KeyInfo* KeyByCode(std::string_view code) {
  for (const auto& k : kKeys) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

std::string KeyChord::Text() const {
  std::string out;
  for (const auto& m : kModifierNames) {
    if ((modifiers & m.bit) != 0) out += fmt::format("{}+", m.name);
  }
  if (key != nullptr) out += key->name;
  return out;
}

Result<KeyChord> ParseKeyChord(std::string_view text) {
  KeyChord chord;
  std::string_view rest = text;
  for (;;) {
    const auto plus = rest.find('+');
    const std::string_view part = Trim(rest.substr(0, plus), " ");
    if (plus == std::string_view::npos) {
      chord.key = KeyByName(part);
      if (chord.key == nullptr) {
        if (part.empty()) return Fail(Error(Tx("platform.chordNoKey")));
        return Fail(Error(Tx("platform.chordUnknownKey", {{"key", part}})));
      }
      return chord;
    }
    const auto m = std::ranges::find_if(kModifierNames, [&](const ModifierName& n) { return EqualsIgnoreAsciiCase(n.name, part); });
    if (m == kModifierNames.end()) {
      return Fail(Error(Tx("platform.chordUnknownModifier", {{"modifier", part}})));
    }
    if ((chord.modifiers & m->bit) != 0) {
      return Fail(Error(Tx("platform.chordRepeated", {{"modifier", m->name}})));
    }
    chord.modifiers |= m->bit;
    rest = rest.substr(plus + 1);
  }
}

}  // namespace corvimesh::platform
