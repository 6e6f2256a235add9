#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvimesh::platform {

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::unique_ptr<FileLock> lock(new FileLock(fd));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(fmt::format("lock {}: {}", path, std::strerror(errno)));
  }
  return lock;
}

FileLock::~FileLock() { ::close(fd_); }

std::string UniqueTempName(const std::string& path, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}.{}.{}", path, suffix, ::getpid(), counter.fetch_add(1));
}

}  // namespace corvimesh::platform
