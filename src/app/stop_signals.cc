#include "app/stop_signals.h"

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#endif

#include <atomic>

namespace corvimesh::app {

#ifdef _WIN32
namespace {

// How long the system's end of the session or a closed console waits for
// the tear-down; Windows ends the process once the handler returns.
constexpr DWORD kTearDownWait = 10'000;
constexpr UINT kQuitMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"CorvimeshStop";

}  // namespace

struct StopSignals::Impl {
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> window{nullptr};
  std::thread task;

  ~Impl() {
    for (HANDLE h : {stop, finished, ready}) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }

  void StopAndWait() const {
    ::SetEvent(stop);
    ::WaitForSingleObject(finished, kTearDownWait);
  }
};

namespace {

// The handlers have no context argument.
std::atomic<StopSignals::Impl*> gImpl{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  StopSignals::Impl* impl = gImpl.load();
  if (impl == nullptr) return FALSE;
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    ::SetEvent(impl->stop);
  } else {
    // Closing the console, logging off, shutting down: the process ends
    // when this returns.
    impl->StopAndWait();
  }
  return TRUE;
}

LRESULT CALLBACK OnWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  StopSignals::Impl* impl = gImpl.load();
  switch (msg) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      // The process ends when this returns.
      if (wp && impl != nullptr) impl->StopAndWait();
      return 0;
    case WM_CLOSE:
      if (impl != nullptr) ::SetEvent(impl->stop);
      return 0;
    case kQuitMessage: ::DestroyWindow(hwnd); return 0;
    case WM_DESTROY: ::PostQuitMessage(0); return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// A top-level window that is never shown: message-only windows miss the
// session's end, which is sent to top-level windows only.
void RunWindow(StopSignals::Impl* impl) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = OnWindowMessage;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  ::RegisterClassW(&wc);
  HWND hwnd = ::CreateWindowExW(0, kClassName, L"Corvimesh", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                wc.hInstance, nullptr);
  impl->window.store(hwnd);
  ::SetEvent(impl->ready);
  if (hwnd == nullptr) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  auto impl = std::make_unique<Impl>();
  if (impl->stop == nullptr || impl->finished == nullptr || impl->ready == nullptr) {
    return Fail("CreateEvent: " + std::to_string(::GetLastError()));
  }
  gImpl.store(impl.get());
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  impl->task = std::thread(RunWindow, impl.get());
  ::WaitForSingleObject(impl->ready, INFINITE);
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

platform::StopHandle StopSignals::Handle() const { return impl_->stop; }

StopSignals::~StopSignals() {
  // Lets a waiting handler return first: it holds the system's end of the
  // session until the tear-down, which is over by now.
  ::SetEvent(impl_->finished);
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  if (HWND hwnd = impl_->window.load()) ::PostMessageW(hwnd, kQuitMessage, 0, 0);
  if (impl_->task.joinable()) impl_->task.join();
  gImpl.store(nullptr);
}

#else

struct StopSignals::Impl {
  int readFd;
  int writeFd;
};

namespace {

// A signal handler has no context argument: the pipe's write end must be
// reachable from a global.
std::atomic<int> gWriteFd{-1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    const char b = 1;
    // The pipe is non-blocking: when full, the stop is already visible.
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  gWriteFd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return std::unique_ptr<StopSignals>(new StopSignals(std::make_unique<Impl>(Impl{fds[0], fds[1]})));
}

platform::StopHandle StopSignals::Handle() const { return impl_->readFd; }

StopSignals::~StopSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  gWriteFd.store(-1);
  ::close(impl_->readFd);
  ::close(impl_->writeFd);
}

#endif

}  // namespace corvimesh::app
