#include "platform/file_lock.h"

#include <windows.h>

#include <atomic>

#include <fmt/format.h>

#include "base/windows_text.h"

namespace corvimesh::platform {

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path) {
  // Others may open the file too: the lock, not the sharing mode, excludes.
  HANDLE h = ::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(fmt::format("open {}: {}", path, SystemErrorText(::GetLastError())));
  std::unique_ptr<FileLock> lock(new FileLock(h));
  OVERLAPPED whole{};
  // Waits for another holder, as flock does.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return Fail(fmt::format("lock {}: {}", path, SystemErrorText(::GetLastError())));
  }
  return lock;
}

// Closing the handle releases the lock.
FileLock::~FileLock() { ::CloseHandle(static_cast<HANDLE>(handle_)); }

std::string UniqueTempName(const std::string& path, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}.{}.{}", path, suffix, ::GetCurrentProcessId(), counter.fetch_add(1));
}

}  // namespace corvimesh::platform
