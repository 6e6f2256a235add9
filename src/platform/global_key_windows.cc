// The Windows global key: a low-level keyboard hook. RegisterHotKey would
// not tell when the key is let go, and hold-to-talk needs that.
//
// The system calls the hook on the task that installed it, through that
// task's message loop, and waits for it before any window sees the key: so
// the hook only notes the change and returns, and a second task delivers
// the events (a slow delivery would stall every keyboard on the machine,
// and Windows drops hooks that take too long).
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/global_key.h"

namespace corvimesh::platform {
namespace {

constexpr DWORD kStopMessage = WM_APP + 1;

std::uint8_t ModifierOf(DWORD vk) {
  switch (vk) {
    case VK_LCONTROL: case VK_RCONTROL: case VK_CONTROL: return kModCtrl;
    case VK_LMENU: case VK_RMENU: case VK_MENU: return kModAlt;
    case VK_LSHIFT: case VK_RSHIFT: case VK_SHIFT: return kModShift;
    case VK_LWIN: case VK_RWIN: return kModSuper;
    default: return 0;
  }
}

class HookGlobalKey final : public GlobalKey {
 public:
  HookGlobalKey(KeyChord chord, GlobalKeyOptions options, OnButton onButton)
      : chord_(chord), options_(options), onButton_(std::move(onButton)) {}

  ~HookGlobalKey() override {
    if (hookTask_.joinable()) {
      PostThreadMessageW(hookThreadId_, kStopMessage, 0, 0);
      hookTask_.join();
    }
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    queued_.notify_all();
    if (delivery_.joinable()) delivery_.join();
  }

  Status start() {
    std::promise<Status> installed;
    auto result = installed.get_future();
    delivery_ = std::thread([this] { deliver(); });
    hookTask_ = std::thread([this, &installed] { runHook(installed); });
    return result.get();
  }

 private:
  // The hook of the task that runs it.
  static thread_local HookGlobalKey* current_;

  void runHook(std::promise<Status>& installed) {
    MSG msg;
    // Makes the task's message queue, so the stop message cannot be lost.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    hookThreadId_ = GetCurrentThreadId();
    current_ = this;
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &HookGlobalKey::hookProc, GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) {
      installed.set_value(Fail(Error(Tx("platform.noKeyboardHook"))));
      return;
    }
    installed.set_value({});
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == kStopMessage) break;
      DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
    current_ = nullptr;
    if (down_) post({ButtonEdge::kRelease, {}});
  }

  static LRESULT CALLBACK hookProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && current_ != nullptr) {
      const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
      const bool up = wParam == WM_KEYUP || wParam == WM_SYSKEYUP;
      if (current_->onKey(k->vkCode, up)) return 1;  // swallowed
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }

  // True when the key is to be kept from the focused window.
  bool onKey(DWORD vk, bool up) {
    const bool ours = vk == chord_.key->virtualKey;
    // A key that is itself a modifier (right Ctrl) does not count as one.
    if (const std::uint8_t m = ModifierOf(vk); m != 0 && !ours) {
      if (up) {
        held_ &= static_cast<std::uint8_t>(~m);
      } else {
        held_ |= m;
      }
      return false;
    }
    if (!ours) return false;
    if (!up) {
      // Auto-repeat sends more downs while the key is held.
      if (down_) return options_.swallow;
      if (held_ != chord_.modifiers) return false;
      down_ = true;
      post({ButtonEdge::kPress, {}});
      return options_.swallow;
    }
    if (!down_) return false;
    down_ = false;
    post({ButtonEdge::kRelease, {}});
    return options_.swallow;
  }

  void post(ButtonEvent ev) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
    }
    queued_.notify_one();
  }

  void deliver() {
    std::unique_lock lock(mu_);
    for (;;) {
      queued_.wait(lock, [&] { return stopping_ || !events_.empty(); });
      if (events_.empty()) return;
      ButtonEvent ev = std::move(events_.front());
      events_.pop_front();
      lock.unlock();
      onButton_(ev);
      lock.lock();
    }
  }

  const KeyChord chord_;
  const GlobalKeyOptions options_;
  const OnButton onButton_;
  // The hook task's own.
  DWORD hookThreadId_ = 0;
  std::uint8_t held_ = 0;  // modifiers down
  bool down_ = false;

  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<ButtonEvent> events_;  // under mu_
  bool stopping_ = false;           // under mu_
  std::thread delivery_;
  std::thread hookTask_;
};

thread_local HookGlobalKey* HookGlobalKey::current_ = nullptr;

}  // namespace

Status GlobalKeySupported() { return {}; }

Result<std::unique_ptr<GlobalKey>> GlobalKey::Watch(const KeyChord& chord, const GlobalKeyOptions& options,
                                                    OnButton onButton) {
  if (chord.key == nullptr) return Fail(Error(Tx("platform.noKeyChosen")));
  auto key = std::make_unique<HookGlobalKey>(chord, options, std::move(onButton));
  if (auto ok = key->start(); !ok) return Fail(ok.error());
  return std::unique_ptr<GlobalKey>(std::move(key));
}

}  // namespace corvimesh::platform
