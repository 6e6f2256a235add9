// SIGINT and SIGTERM as a readable descriptor, so that every wait of the
// main thread (the window's loop, a message box, the terminal) can end on
// them and the program tears down cleanly.
#pragma once

#include <memory>

#include "base/error.h"

namespace corvimesh::app {

class StopSignals {
 public:
  // Installs the handlers. Only one instance may exist at a time.
  [[nodiscard]] static Result<std::unique_ptr<StopSignals>> Install();

  // Becomes readable, and stays so, once either signal has arrived.
  int Fd() const { return readFd_; }

  // Restores the default handlers.
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
};

}  // namespace corvimesh::app
