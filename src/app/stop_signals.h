// The requests to stop, as one handle that every wait of the main thread (the
// window, a message box, the terminal) can end on, so that the program tears
// down cleanly:
//   - Linux: SIGINT and SIGTERM, as a readable descriptor;
//   - Windows: Ctrl+C and the other console events (closing the console,
//     logging off, shutting down), and the session's end or a request to
//     close (WM_ENDSESSION, WM_CLOSE as taskkill sends it) to a hidden
//     window of the program, as an event object.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/stop_handle.h"

namespace corvimesh::app {

class StopSignals {
 public:
  // Installs the handlers. Only one instance may exist at a time.
  [[nodiscard]] static Result<std::unique_ptr<StopSignals>> Install();

  // Becomes signalled, and stays so, once a stop was asked for.
  platform::StopHandle Handle() const;

  // Restores the default handlers. On Windows, a console close or the
  // session's end waits for this before letting the system end the process.
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Each system's handles; its handlers reach it through a global.
  struct Impl;

 private:
  explicit StopSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvimesh::app
