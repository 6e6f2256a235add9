// Diagnostic lines on standard error, for developers and bug reports (the
// user-visible log is the session's own).
#pragma once

#include <string>
#include <string_view>

namespace corvimesh {

// Writes "2006/01/02 15:04:05 <text>\n" to standard error in one write, so
// lines from different tasks never interleave.
void LogStderr(std::string_view text);

// Local time as "15:04:05".
std::string ClockTime();

}  // namespace corvimesh
