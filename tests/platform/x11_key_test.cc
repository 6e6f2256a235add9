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
#include "platform/x11_window.h"

namespace corvimesh::platform {
namespace {

using std::chrono::milliseconds;
using testing::ButtonRecorder;
using testing::FocusedWindow;
using testing::Xdotool;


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
