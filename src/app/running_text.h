// The text of the "Corvimesh rulează" box, which holds the program open
// when the interface is not in a window of its own: where the interface
// is, and, when it could not be opened by itself, why and what to do.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace corvimesh::app {

// The box's title, a catalogue id.
inline constexpr std::string_view kRunningTitle = "app.runningTitle";

struct RunningFacts {
  std::string url{};
  // Why the program's own window could not be made; nothing in browser
  // mode, where none was asked for.
  std::optional<Error> window{};
  // What opening the system browser gave.
  Status browser{};
  // The window failed for want of a display (so installing anything would
  // not help), rather than for want of the browser engine.
  bool noDisplay = false;
};

// In the current language.
std::string RunningText(const RunningFacts& facts);

}  // namespace corvimesh::app
