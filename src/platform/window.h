// The program's own window: a top-level GTK window around a WebKitGTK view;
// on Windows, Microsoft Edge in app mode (a window of its own, with no
// browser controls) in a process of its own that lives as long as the
// window.
//
// WebKitGTK is loaded (Edge is looked for) when the first window is made, so
// the program still runs (in the system browser) on a machine without it.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/stop_handle.h"

namespace corvimesh::platform {

inline constexpr char kWebKitLibrary[] = "libwebkit2gtk-4.1.so.0";

// Why Open failed when there is no display to show a window on (Linux).
inline const Error kErrNoDisplay{Tx("platform.noDisplay")};

class Window {
 public:
  // Builds the window ("Corvimesh", 460x820, centred, developer tools off)
  // and starts loading `url`. Fails when there is no display (kErrNoDisplay),
  // WebKitGTK cannot be loaded or its view cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<Window>> Open(const std::string& url);

  // Shows the window and returns when the user closes it or when `stop`
  // (when not kNoStop) is signalled.
  void Run(StopHandle stop);

  // Destroys the window.
  ~Window();

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

 private:
  [[nodiscard]] static Result<std::unique_ptr<Window>> OpenEdge(const std::string& url);
  struct Widgets;
  explicit Window(std::unique_ptr<Widgets> w);
  std::unique_ptr<Widgets> w_;
};

}  // namespace corvimesh::platform
