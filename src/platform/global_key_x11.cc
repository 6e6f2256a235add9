// The X11 global key: a passive grab on the root window over a connection
// of our own (GTK's is not touched, nor its error handling: XCB reports each
// request's error to its caller).
#include <poll.h>
#include <xcb/xcb.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/poll_waker.h"
#include "platform/global_key_linux.h"

namespace corvimesh::platform {
namespace {

constexpr std::uint32_t kNumLockKeysym = 0xff7f;

// Frees what XCB hands out with malloc.
template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
XcbReply<T> Own(T* p) {
  return XcbReply<T>(p, &std::free);
}

std::uint16_t CoreModifiers(std::uint8_t mods) {
  std::uint16_t m = 0;
  if ((mods & kModShift) != 0) m |= XCB_MOD_MASK_SHIFT;
  if ((mods & kModCtrl) != 0) m |= XCB_MOD_MASK_CONTROL;
  if ((mods & kModAlt) != 0) m |= XCB_MOD_MASK_1;
  if ((mods & kModSuper) != 0) m |= XCB_MOD_MASK_4;
  return m;
}

// The keyboard's layout as the server has it: which keycodes carry which
// keysyms, and which modifier bit Num Lock sets.
struct KeyboardMap {
  std::vector<xcb_keycode_t> keycodes;  // those carrying the chord's key
  std::uint16_t numLock = XCB_MOD_MASK_2;
};

KeyboardMap ReadKeyboardMap(xcb_connection_t* c, std::uint32_t keysym) {
  KeyboardMap map;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto reply = Own(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
  if (!reply) return map;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int per = reply->keysyms_per_keycode;
  std::vector<xcb_keycode_t> numLockCodes;
  for (int i = 0; i < count; ++i) {
    // The first group only (plain and shifted): another group is another
    // layout, whose keys the user did not mean.
    for (int col = 0; col < per && col < 2; ++col) {
      const xcb_keysym_t s = syms[i * per + col];
      const auto code = static_cast<xcb_keycode_t>(first + i);
      if (s == keysym && (map.keycodes.empty() || map.keycodes.back() != code)) map.keycodes.push_back(code);
      if (s == kNumLockKeysym) numLockCodes.push_back(code);
    }
  }
  auto mods = Own(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  if (mods) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per = mods->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < per; ++k) {
        for (auto code : numLockCodes) {
          if (codes[m * per + k] == code) map.numLock = static_cast<std::uint16_t>(1u << m);
        }
      }
    }
  }
  return map;
}

// Asks the server not to send the release half of auto-repeat; false when
// it has no XKB, and the release-press pairs must be recognised instead.
bool DetectableAutoRepeat(xcb_connection_t* c) {
  auto use = Own(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  if (!use || !use->supported) return false;
  constexpr std::uint32_t kFlag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  auto flags = Own(xcb_xkb_per_client_flags_reply(
      c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, kFlag, kFlag, 0, 0, 0), nullptr));
  return flags && (flags->supported & kFlag) != 0 && (flags->value & kFlag) != 0;
}

class X11GlobalKey final : public GlobalKey {
 public:
  X11GlobalKey(xcb_connection_t* c, xcb_window_t root, KeyChord chord, OnButton onButton)
      : c_(c), root_(root), chord_(chord), onButton_(std::move(onButton)) {}

  ~X11GlobalKey() override {
    stop_.Fire();
    if (task_.joinable()) task_.join();
    ungrab();
    xcb_disconnect(c_);
  }

  // Grabs the key in every Num Lock / Caps Lock combination.
  Status grab() {
    map_ = ReadKeyboardMap(c_, chord_.key->keysym);
    if (map_.keycodes.empty()) {
      return Fail(Error(Tx("platform.keyMissing", {{"key", chord_.key->name}})));
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (auto code : map_.keycodes) {
      for (auto extra : lockVariants()) {
        cookies.push_back(xcb_grab_key_checked(c_, 0, root_, static_cast<std::uint16_t>(modifiers() | extra), code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    }
    bool taken = false;
    for (auto cookie : cookies) {
      if (auto err = Own(xcb_request_check(c_, cookie))) taken = true;
    }
    if (taken) {
      ungrab();
      return Fail(Error(Tx("platform.keyTaken", {{"chord", chord_.Text()}})));
    }
    return {};
  }

  void start() {
    detectableRepeat_ = DetectableAutoRepeat(c_);
    task_ = std::jthread([this] { run(); });
  }

 private:
  std::uint16_t modifiers() const { return CoreModifiers(chord_.modifiers); }
  std::array<std::uint16_t, 4> lockVariants() const {
    const std::uint16_t lock = XCB_MOD_MASK_LOCK;
    return {0, lock, map_.numLock, static_cast<std::uint16_t>(lock | map_.numLock)};
  }

  void ungrab() {
    for (auto code : map_.keycodes) {
      for (auto extra : lockVariants()) xcb_ungrab_key(c_, code, root_, static_cast<std::uint16_t>(modifiers() | extra));
    }
    xcb_flush(c_);
  }

  bool ours(xcb_keycode_t code) const {
    for (auto k : map_.keycodes) {
      if (k == code) return true;
    }
    return false;
  }

  void run() {
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c_), POLLIN, 0},
                              pollfd{static_cast<int>(stop_.Handle()), POLLIN, 0}};
    for (;;) {
      if (stop_.Fired()) return;
      while (auto* raw = pending_ ? pending_.release() : xcb_poll_for_event(c_)) {
        handle(Own(raw));
        if (stop_.Fired()) return;
      }
      if (xcb_connection_has_error(c_) != 0) {
        if (down_) onButton_({ButtonEdge::kRelease, {}});
        onButton_({ButtonEdge::kGone, Tx("platform.xClosed")});
        return;
      }
      ::poll(fds.data(), fds.size(), -1);
    }
  }

  void handle(XcbReply<xcb_generic_event_t> ev) {
    switch (ev->response_type & 0x7f) {
      case XCB_KEY_PRESS: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
        // Auto-repeat presses of a key already down are dropped.
        if (ours(key->detail) && !down_) {
          down_ = true;
          onButton_({ButtonEdge::kPress, {}});
        }
        break;
      }
      case XCB_KEY_RELEASE: {
        const auto* key = reinterpret_cast<const xcb_key_release_event_t*>(ev.get());
        if (!ours(key->detail) || !down_) break;
        if (!detectableRepeat_ && isRepeat(*key)) break;
        down_ = false;
        onButton_({ButtonEdge::kRelease, {}});
        break;
      }
      case XCB_MAPPING_NOTIFY:
        // The layout changed: the key may sit on other keycodes now.
        ungrab();
        (void)grab();
        break;
      default:
        break;
    }
  }

  // Without XKB, a held key repeats as release + press with the same time,
  // sent together.
  bool isRepeat(const xcb_key_release_event_t& release) {
    xcb_flush(c_);
    pending_ = Own(xcb_poll_for_queued_event(c_));
    if (!pending_ || (pending_->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    const auto* next = reinterpret_cast<const xcb_key_press_event_t*>(pending_.get());
    if (next->detail != release.detail || next->time != release.time) return false;
    pending_.reset();
    return true;
  }

  xcb_connection_t* const c_;
  const xcb_window_t root_;
  const KeyChord chord_;
  const OnButton onButton_;
  KeyboardMap map_;
  bool detectableRepeat_ = false;
  // Only the task touches these once it runs.
  bool down_ = false;
  XcbReply<xcb_generic_event_t> pending_{nullptr, &std::free};
  PollWaker stop_;
  std::jthread task_;
};

Result<xcb_connection_t*> Connect(xcb_window_t* root) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return Fail(Error(Tx("platform.xNoConnection")));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  *root = it.data->root;
  return c;
}

}  // namespace

Status X11KeySupported() {
  if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0') {
    return Fail(Error(Tx("platform.xNoDisplay")));
  }
  return {};
}

Result<std::unique_ptr<GlobalKey>> WatchX11Key(const KeyChord& chord, OnButton onButton) {
  if (chord.key == nullptr) return Fail(Error(Tx("platform.noKeyChosen")));
  if (auto ok = X11KeySupported(); !ok) return Fail(ok.error());
  xcb_window_t root = 0;
  auto c = Connect(&root);
  if (!c) return Fail(c.error());
  auto key = std::make_unique<X11GlobalKey>(*c, root, chord, std::move(onButton));
  if (auto grabbed = key->grab(); !grabbed) return Fail(grabbed.error());
  key->start();
  return std::unique_ptr<GlobalKey>(std::move(key));
}

}  // namespace corvimesh::platform
