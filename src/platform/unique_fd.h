// A POSIX file descriptor closed on every path out. Internal to platform's
// POSIX files.
#pragma once

#include <unistd.h>

namespace corvimesh::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  void Reset() { (void)Close(); }
  // Closes now and reports the result: a delayed write error shows here.
  [[nodiscard]] int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace corvimesh::platform
