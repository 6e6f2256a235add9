// Modal message boxes: a GTK dialog when a display is available, standard
// error otherwise.
//
// Main thread only (GTK is initialised on first use and stays so).
#pragma once

#include <string_view>

namespace corvimesh::platform {

enum class MessageKind { kError, kInfo };

// True when GTK can use a display. The first call initialises GTK.
bool HaveDisplay();

// Shows `text` under `title` with a single OK button and returns once the
// user confirms, or as soon as `stopFd` (when not -1) becomes readable.
// Without a display the box goes to standard error; an error box returns at
// once, an information box waits for Enter on standard input (end of input
// is no answer, so then only `stopFd` ends the wait).
void ShowMessage(std::string_view title, std::string_view text, MessageKind kind, int stopFd = -1);

}  // namespace corvimesh::platform
