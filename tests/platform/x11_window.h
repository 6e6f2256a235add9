// Another program's window on the test's X server, and xdotool to type.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvimesh::testing {

inline void Xdotool(const std::string& args) {
  const std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Another program's window, focused, counting the key presses it gets.
class FocusedWindow {
 public:
  FocusedWindow() {
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c_, w_);
    xcb_flush(c_);
    // Mapping takes a round trip; focus only a viewable window.
    for (int i = 0; i < 500; ++i) {
      auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w_), nullptr);
      const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (viewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w_, XCB_CURRENT_TIME);
    auto* focus = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    focused_ = focus != nullptr && focus->focus == w_;
    std::free(focus);
  }
  bool Focused() const { return focused_; }
  ~FocusedWindow() { xcb_disconnect(c_); }

  // Key presses that reached the window so far.
  int Presses() {
    xcb_aux_sync();
    while (auto* ev = xcb_poll_for_event(c_)) {
      if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) ++presses_;
      std::free(ev);
    }
    return presses_;
  }

 private:
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t w_ = 0;
  bool focused_ = false;
  int presses_ = 0;
};

}  // namespace corvimesh::testing
