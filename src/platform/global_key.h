// A push-to-talk key that works while any window has focus.
//
//   auto key = platform::GlobalKey::Watch(chord, {}, [](const ButtonEvent& e) { ... });
//   if (!key) show(key.error().message());   // why there is no global key here
//
// Per system:
//   - X11: a passive grab of the key with exactly its modifiers (Num Lock and
//     Caps Lock ignored) on the root window, over a connection of its own.
//     The X server then gives the key to us, not to the focused window.
//     Auto-repeat is filtered: a held key is one press and one release.
//   - Wayland: the desktop portal's global shortcuts, where the session's
//     portal offers them; the desktop may ask the user to confirm the key
//     first, and the user may pick another one there.
//   - Windows: a low-level keyboard hook on a task of its own with a message
//     loop; every key is passed on unchanged unless `swallow` is asked.
//
// Press and release events come on a task of the watcher's own, never after
// the watcher is destroyed. A watch that ends by itself (the X server or
// the portal went away) reports kGone once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/button_event.h"
#include "platform/key_chord.h"

namespace corvimesh::platform {

struct GlobalKeyOptions {
  // Windows: the key does not reach the focused window either.
  bool swallow = false;
};

class GlobalKey {
 public:
  // Fails, with the reason for the user, when this desktop offers no global
  // key or the key cannot be had (another program holds it).
  [[nodiscard]] static Result<std::unique_ptr<GlobalKey>> Watch(const KeyChord& chord, const GlobalKeyOptions& options,
                                                                OnButton onButton);

  virtual ~GlobalKey() = default;

  // Empty while the key works; otherwise why not yet or no more (the
  // portal waits for the user's confirmation, or refused), in the current
  // language. Any task.
  virtual std::string Problem() const { return {}; }

 protected:
  GlobalKey() = default;
};

// Whether this desktop can have a global key at all; the error says why not
// (then the key works only while the window has focus).
[[nodiscard]] Status GlobalKeySupported();

}  // namespace corvimesh::platform
