#include "platform/window.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/windows_text.h"
#include "platform/config_dir.h"
#include "platform/windows_args.h"

// The window is Microsoft Edge in app mode: a window of its own without
// tabs or address bar, showing our page. Edge comes with every Windows 10
// and 11, where the WebView2 runtime may not, and needs no SDK or COM code
// of ours. Its own data folder (in our configuration folder) makes it a
// browser process of its own, apart from the user's Edge, that we can watch
// and end.

namespace corvimesh::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 460;
constexpr int kHeight = 820;
// How long Open waits for the window to show before leaving it to Run.
constexpr auto kShowWait = std::chrono::seconds(15);
// How long the window may be missing (a page reload, a crash of the view)
// before the program counts it as closed.
constexpr auto kGoneAfter = std::chrono::milliseconds(1500);
constexpr auto kWatchEvery = std::chrono::milliseconds(200);
// How long Edge may take to close its window when asked before it is ended.
constexpr auto kCloseWait = std::chrono::seconds(3);

constexpr const wchar_t* kAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

bool IsFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> FromAppPaths(HKEY root, DWORD view) {
  wchar_t buf[MAX_PATH * 2] = {};
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, kAppPath, nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | view, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring path(buf);
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  return path;
}

// Where Edge registers itself, then where its installers put it.
std::optional<std::wstring> FindEdge() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (DWORD view : {DWORD{RRF_SUBKEY_WOW6464KEY}, DWORD{RRF_SUBKEY_WOW6432KEY}}) {
      if (auto path = FromAppPaths(root, view); path && IsFile(*path)) return path;
    }
  }
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const wchar_t* dir = ::_wgetenv(var);
    if (dir == nullptr || *dir == L'\0') continue;
    std::wstring path = std::wstring(dir) + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (IsFile(path)) return path;
  }
  return std::nullopt;
}

// A data folder no running Edge holds: Edge hands an address for a folder in
// use over to the process holding it and ends at once, which would end the
// program with it (a second copy of the program, or an Edge left behind).
std::string FreeDataFolder(const std::string& configDir) {
  std::string dir;
  for (int i = 1; i <= 9; ++i) {
    dir = configDir + (i == 1 ? std::string("\\webview") : fmt::format("\\webview-{}", i));
    HANDLE h = ::CreateFileW(Utf8ToWide(dir + "\\lockfile").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return dir;
    }
    if (::GetLastError() != ERROR_SHARING_VIOLATION) return dir;
  }
  return dir;
}

struct WindowSearch {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK FindVisibleWindow(HWND hwnd, LPARAM arg) {
  auto* search = reinterpret_cast<WindowSearch*>(arg);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != search->pid || !::IsWindowVisible(hwnd) || ::GetWindow(hwnd, GW_OWNER) != nullptr) return TRUE;
  search->found = hwnd;
  return FALSE;
}

HWND VisibleWindowOf(DWORD pid) {
  WindowSearch search{pid};
  ::EnumWindows(FindVisibleWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

BOOL CALLBACK CloseWindowOf(HWND hwnd, LPARAM pid) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  if (owner == static_cast<DWORD>(pid) && ::GetWindow(hwnd, GW_OWNER) == nullptr) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

struct Window::Widgets {
  PROCESS_INFORMATION process{};
  // Holds Edge and its helpers; closing it ends them all, also when this
  // program ends without tearing down.
  HANDLE job = nullptr;
  bool shown = false;

  ~Widgets() {
    if (process.hProcess != nullptr) {
      if (::WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        // Asked first, so that Edge writes its state out; then ended.
        ::EnumWindows(CloseWindowOf, static_cast<LPARAM>(process.dwProcessId));
        if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(
                                                        std::chrono::milliseconds(kCloseWait).count())) != WAIT_OBJECT_0) {
          ::TerminateProcess(process.hProcess, 0);
        }
      }
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
    }
    if (job != nullptr) ::CloseHandle(job);
  }
};

Window::Window(std::unique_ptr<Widgets> w) : w_(std::move(w)) {}

Result<std::unique_ptr<Window>> Window::Open(const std::string& url) {
  auto window = OpenEdge(url);
  if (!window) LogStderr("window: " + window.error().message());
  return window;
}

Result<std::unique_ptr<Window>> Window::OpenEdge(const std::string& url) {
  const auto edge = FindEdge();
  if (!edge) return Fail(Tx("platform.noEdge"));
  const std::string configDir = ConfigDir();
  if (Status made = MakePrivateDir(configDir); !made) return Fail(made.error());

  RECT work{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) work = RECT{0, 0, kWidth, kHeight};
  const int x = work.left + std::max(0, static_cast<int>(work.right - work.left) - kWidth) / 2;
  const int y = work.top + std::max(0, static_cast<int>(work.bottom - work.top) - kHeight) / 2;
  const std::string appArg = "--app=" + url;
  const std::string dataArg = "--user-data-dir=" + FreeDataFolder(configDir);
  const std::string sizeArg = fmt::format("--window-size={},{}", kWidth, kHeight);
  const std::string posArg = fmt::format("--window-position={},{}", x, y);
  std::wstring line = Utf8ToWide(JoinCommandLine({WideToUtf8(*edge), appArg, dataArg, sizeArg, posArg, "--no-first-run",
                                                  "--no-default-browser-check"}));

  auto w = std::make_unique<Widgets>();
  w->job = ::CreateJobObjectW(nullptr, nullptr);
  if (w->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Edge's helpers may leave the job; they end with their browser process.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ::SetInformationJobObject(w->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!::CreateProcessW(edge->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &w->process)) {
    w->process = PROCESS_INFORMATION{};
    return Fail(Tx("platform.edgeNotStarted", {{"reason", SystemErrorText(::GetLastError())}}));
  }
  // Without the job (the program itself in a job that forbids it) Edge is
  // still ended by the destructor.
  if (w->job != nullptr && !::AssignProcessToJobObject(w->job, w->process.hProcess)) {
    ::CloseHandle(w->job);
    w->job = nullptr;
  }
  ::ResumeThread(w->process.hThread);

  // An Edge that ends before showing anything gave the address to another
  // process or failed: the caller falls back to the system browser.
  const auto until = Clock::now() + kShowWait;
  while (Clock::now() < until) {
    if (VisibleWindowOf(w->process.dwProcessId) != nullptr) {
      w->shown = true;
      break;
    }
    if (::WaitForSingleObject(w->process.hProcess, static_cast<DWORD>(kWatchEvery.count())) == WAIT_OBJECT_0) {
      return Fail(Tx("platform.edgeEnded"));
    }
  }
  LogStderr("window: Edge " + WideToUtf8(*edge) + ", " + dataArg);
  return std::unique_ptr<Window>(new Window(std::move(w)));
}

void Window::Run(StopHandle stop) {
  const DWORD pid = w_->process.dwProcessId;
  if (HWND hwnd = VisibleWindowOf(pid)) ::SetForegroundWindow(hwnd);
  HANDLE handles[2] = {w_->process.hProcess, static_cast<HANDLE>(stop)};
  const DWORD count = stop != kNoStop ? 2 : 1;
  bool missing = false;
  Clock::time_point missingSince;
  for (;;) {
    const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(kWatchEvery.count()));
    if (r != WAIT_TIMEOUT) return;  // Edge ended, a stop, or a failed wait
    // Edge may stay in the background after its last window closed; the
    // window, not the process, is what the user closes.
    if (VisibleWindowOf(pid) != nullptr) {
      w_->shown = true;
      missing = false;
    } else if (w_->shown) {
      if (!missing) missingSince = Clock::now();
      missing = true;
      if (Clock::now() - missingSince >= kGoneAfter) return;
    }
  }
}

Window::~Window() = default;

}  // namespace corvimesh::platform
