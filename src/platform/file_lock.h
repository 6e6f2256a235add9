// An exclusive lock between processes, held on a file beside the data it
// guards (the data file itself is replaced by renames, so it cannot carry
// the lock).
//
//   auto lock = platform::FileLock::Acquire(path + ".lock");
//   if (!lock) return Fail(lock.error());
//   ... read, change and replace the data file ...
//   // released when `lock` goes
//
// Waits for another holder; the system drops the lock of a process that
// ends, so a crashed copy never leaves it held.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimesh::platform {

class FileLock {
 public:
  // Creates the lock file (owner-only) when missing.
  [[nodiscard]] static Result<std::unique_ptr<FileLock>> Acquire(const std::string& path);
  ~FileLock();

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  explicit FileLock(void* handle) : handle_(handle) {}
  void* handle_;  // HANDLE
#else
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
#endif
};

// A name for a temporary file beside `path` that no other task or process
// uses at the same time: path + suffix + "." + process id + "." + a counter.
std::string UniqueTempName(const std::string& path, std::string_view suffix);

}  // namespace corvimesh::platform
