// Modal message boxes: a GTK dialog when a display is available, standard
// error otherwise; MessageBoxW on Windows.
//
// Main thread only (GTK is initialised on first use and stays so).
#pragma once

#include <string_view>

#include "platform/stop_handle.h"

namespace corvimesh::platform {

enum class MessageKind { kError, kInfo };

// True when GTK can use a display. The first call initialises GTK.
bool HaveDisplay();

// Shows `text` under `title` with a single OK button and returns once the
// user confirms, or as soon as `stop` (when not kNoStop) is signalled.
// Without a display the box goes to standard error (the log file on
// Windows); an error box returns at once, an information box waits for
// Enter on standard input (end of input is no answer, so then only `stop`
// ends the wait; on Windows only `stop`).
void ShowMessage(std::string_view title, std::string_view text, MessageKind kind, StopHandle stop = kNoStop);

}  // namespace corvimesh::platform
