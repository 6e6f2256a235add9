#include "platform/message_box.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/windows_text.h"

namespace corvimesh::platform {
namespace {

// MessageBoxW's style argument: one OK button, the icon, and brought to the
// foreground (a program started from a shortcut has no window of its own
// to come in front of).
constexpr UINT kMbOk = 0x0;
constexpr UINT kMbIconError = 0x10;
constexpr UINT kMbIconInfo = 0x40;
constexpr UINT kMbSetForeground = 0x10000;

constexpr auto kFindBoxRetry = std::chrono::milliseconds(50);

BOOL CALLBACK PressOk(HWND hwnd, LPARAM found) {
  wchar_t cls[16] = {};
  // The system's dialog class, which message boxes use.
  if (::GetClassNameW(hwnd, cls, 16) > 0 && std::wstring_view(cls) == L"#32770") {
    ::PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
    *reinterpret_cast<bool*>(found) = true;
  }
  return TRUE;
}

// Confirms the box on `thread` once `stop` is signalled; ends when `done` is.
void PressOkOnStop(HANDLE stop, HANDLE done, DWORD thread) {
  HANDLE both[2] = {done, stop};
  if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
  // The box may not be up yet; `done` ends the search once it has returned.
  for (;;) {
    bool found = false;
    ::EnumThreadWindows(thread, PressOk, reinterpret_cast<LPARAM>(&found));
    if (::WaitForSingleObject(done, found ? INFINITE : static_cast<DWORD>(kFindBoxRetry.count())) == WAIT_OBJECT_0) {
      return;
    }
  }
}

}  // namespace

bool HaveDisplay() { return true; }

void ShowMessage(std::string_view title, std::string_view text, MessageKind kind, StopHandle stop) {
  // No console: the log keeps what the user was told.
  LogStderr(std::string(title) + ": " + std::string(text));
  const UINT style = kMbOk | (kind == MessageKind::kError ? kMbIconError : kMbIconInfo) | kMbSetForeground;
  const std::wstring wideTitle = Utf8ToWide(title);
  const std::wstring wideText = Utf8ToWide(text);
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::jthread watcher;
  if (stop != kNoStop && done != nullptr) {
    watcher = std::jthread(PressOkOnStop, static_cast<HANDLE>(stop), done, ::GetCurrentThreadId());
  }
  const int answer = ::MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(), style);
  // Without a desktop to show it on (a service, Wine without a display) an
  // information box waits for the stop alone, as on a terminal.
  if (answer == 0 && kind == MessageKind::kInfo && stop != kNoStop) {
    ::WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
  }
  if (done != nullptr) ::SetEvent(done);
  if (watcher.joinable()) watcher.join();
  if (done != nullptr) ::CloseHandle(done);
}

}  // namespace corvimesh::platform
