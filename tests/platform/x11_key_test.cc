// The X11 global key on a real X server (Xvfb, started by with_xvfb.sh),
// with another window focused, keys typed by xdotool through XTEST.
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/button_recorder.h"
#include "platform/global_key.h"

namespace corvimesh::platform {
namespace {

using std::chrono::milliseconds;
using testing::ButtonRecorder;

void Xdotool(const std::string& args) {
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
      std::this_thread::sleep_for(milliseconds(10));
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

class X11Key : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (run through with_xvfb.sh)";
    ASSERT_TRUE(window_.Focused());
    auto chord = ParseKeyChord("Ctrl+Alt+T");
    ASSERT_TRUE(chord);
    auto key = GlobalKey::Watch(*chord, {}, recorder_.Callback());
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
  }

  // Waits until the X server has passed on what xdotool sent, by letting a
  // key that is not ours reach the focused window.
  void Settle() {
    const int before = window_.Presses();
    Xdotool("key x");
    for (int i = 0; i < 500 && window_.Presses() == before; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GT(window_.Presses(), before);
  }

  FocusedWindow window_;
  ButtonRecorder recorder_;
  std::unique_ptr<GlobalKey> key_;
};

TEST_F(X11Key, PressAndReleaseReachUsWhileAnotherWindowHasFocus) {
  Xdotool("keydown ctrl+alt+t");
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Edges(), std::vector{ButtonEdge::kPress});
  Xdotool("keyup ctrl+alt+t");
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
  // The grabbed key went to us, not to the focused window; other keys still do.
  const int before = window_.Presses();
  Settle();
  EXPECT_EQ(window_.Presses(), before + 1);
}

TEST_F(X11Key, AHeldKeyIsOnePressAndOneRelease) {
  Xdotool("keydown ctrl+alt+t");
  ASSERT_TRUE(recorder_.WaitFor(1));
  // Longer than the server's repeat delay (660 ms) and several repeats.
  std::this_thread::sleep_for(milliseconds(1500));
  Xdotool("keyup ctrl+alt+t");
  ASSERT_TRUE(recorder_.WaitFor(2));
  Settle();
  EXPECT_EQ(recorder_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));

  // The server does repeat a held key: the focused window sees it.
  const int before = window_.Presses();
  Xdotool("keydown y");
  std::this_thread::sleep_for(milliseconds(1500));
  Xdotool("keyup y");
  Settle();
  EXPECT_GT(window_.Presses(), before + 2) << "no auto-repeat on this server: the test above proved nothing";
}

TEST_F(X11Key, OnlyTheChosenModifiersCount) {
  Xdotool("key ctrl+t alt+t t ctrl+alt+shift+t");
  Settle();
  EXPECT_TRUE(recorder_.Edges().empty());
  // Num Lock and Caps Lock on do not hide the key.
  Xdotool("key Num_Lock Caps_Lock");
  Xdotool("key ctrl+alt+t");
  ASSERT_TRUE(recorder_.WaitFor(2));
  Xdotool("key Num_Lock Caps_Lock");
  EXPECT_EQ(recorder_.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
  // Letting the modifiers go first still ends the press with the key.
  Xdotool("keydown ctrl+alt+t keyup ctrl keyup alt");
  ASSERT_TRUE(recorder_.WaitFor(3));
  // (The grab holds the whole keyboard while the key is down, so there is
  // no settling through the other window here.)
  EXPECT_FALSE(recorder_.WaitFor(4, milliseconds(300)));
  Xdotool("keyup t");
  ASSERT_TRUE(recorder_.WaitFor(4));
  EXPECT_EQ(recorder_.Edges().back(), ButtonEdge::kRelease);
}

TEST_F(X11Key, AKeyAnotherProgramHoldsIsRefusedWithTheReason) {
  auto second = GlobalKey::Watch(*ParseKeyChord("Ctrl+Alt+T"), {}, [](const ButtonEvent&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "tasta Ctrl+Alt+T e folosită deja de alt program");
  // Another key is free.
  EXPECT_TRUE(GlobalKey::Watch(*ParseKeyChord("F9"), {}, [](const ButtonEvent&) {}));
}

}  // namespace
}  // namespace corvimesh::platform
