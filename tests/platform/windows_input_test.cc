// The Windows push-to-talk inputs against the real system calls (under Wine
// in CI): the keyboard hook fed by SendInput, and the serial port's errors.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/button_recorder.h"
#include "platform/global_key.h"
#include "platform/hid_device.h"
#include "platform/serial_port.h"

namespace corvimesh::platform {
namespace {

using std::chrono::milliseconds;
using testing::ButtonRecorder;

void Send(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

// Another program's hook, installed before ours and so called after it:
// it sees a key only when ours passed it on.
class LaterHook {
 public:
  LaterHook() {
    std::atomic<bool> ready{false};
    task_ = std::thread([&] {
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      thread_ = GetCurrentThreadId();
      self_ = this;
      HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &LaterHook::proc, GetModuleHandleW(nullptr), 0);
      ready = true;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      UnhookWindowsHookEx(hook);
    });
    while (!ready) std::this_thread::sleep_for(milliseconds(1));
  }
  ~LaterHook() {
    PostThreadMessageW(thread_, WM_QUIT, 0, 0);
    task_.join();
  }
  // Key downs of `vk` seen so far.
  int Downs(DWORD vk) const {
    int n = 0;
    for (int i = 0; i < count_; ++i) n += seen_[i] == vk;
    return n;
  }
  int Total() const { return count_; }

 private:
  static LRESULT CALLBACK proc(int code, WPARAM w, LPARAM l) {
    if (code == HC_ACTION && (w == WM_KEYDOWN || w == WM_SYSKEYDOWN) && self_->count_ < 256) {
      self_->seen_[self_->count_] = reinterpret_cast<const KBDLLHOOKSTRUCT*>(l)->vkCode;
      ++self_->count_;
    }
    return CallNextHookEx(nullptr, code, w, l);
  }
  static inline LaterHook* self_ = nullptr;
  DWORD seen_[256] = {};
  std::atomic<int> count_{0};
  DWORD thread_ = 0;
  std::thread task_;
};

// Waits until the later hook has seen `total` key downs: SendInput returns
// before the hooks have run.
void Settle(const LaterHook& later, int total) {
  for (int i = 0; i < 500 && later.Total() < total; ++i) std::this_thread::sleep_for(milliseconds(2));
}

TEST(WindowsKeyHook, HoldToTalkWithModifiersAndRepeatsPassedOn) {
  LaterHook later;
  ButtonRecorder rec;
  auto key = GlobalKey::Watch(*ParseKeyChord("Ctrl+Alt+T"), {}, rec.Callback());
  ASSERT_TRUE(key) << key.error().message();

  Send('T', false);  // without the modifiers: not ours
  Send('T', true);
  Send(VK_LCONTROL, false);
  Send(VK_LMENU, false);
  Send('T', false);
  Send('T', false);  // auto-repeat
  Send('T', false);
  ASSERT_TRUE(rec.WaitFor(1));
  Send('T', true);
  Send(VK_LMENU, true);
  Send(VK_LCONTROL, true);
  ASSERT_TRUE(rec.WaitFor(2));
  Settle(later, 6);
  EXPECT_EQ(rec.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
  EXPECT_EQ(later.Downs('T'), 4) << "every key passes on unchanged";
}

TEST(WindowsKeyHook, ASwallowedKeyStaysWithUs) {
  LaterHook later;
  ButtonRecorder rec;
  auto key = GlobalKey::Watch(*ParseKeyChord("F9"), {.swallow = true}, rec.Callback());
  ASSERT_TRUE(key) << key.error().message();
  Send(VK_F9, false);
  Send(VK_F9, true);
  Send('X', false);
  Send('X', true);
  ASSERT_TRUE(rec.WaitFor(2));
  Settle(later, 1);
  EXPECT_EQ(later.Downs(VK_F9), 0);
  EXPECT_EQ(later.Downs('X'), 1);
}

TEST(WindowsSerialPort, SaysWhyAPortCannotBeOpened) {
  auto missing = OpenSerialPort("COM97");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "portul COM97 nu există");
  for (const auto& p : ListSerialPorts()) EXPECT_FALSE(p.name.empty());
  for (const auto& d : ListHidDevices()) EXPECT_FALSE(d.path.empty());
}

}  // namespace
}  // namespace corvimesh::platform
