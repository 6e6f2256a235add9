// Diagnostic lines for developers and bug reports (the user-visible log is
// the session's own): on standard error, or in a file of bounded size for a
// program without a console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvimesh {

// Writes "2006/01/02 15:04:05 <text>\n" to standard error (or the log file)
// in one write, so lines from different tasks never interleave.
void LogStderr(std::string_view text);

// The environment variable that asks the protocol clients to hex-dump every
// datagram they send ("1"; unset, empty or "0": only lines a person reads).
inline constexpr char kHexDumpVariable[] = "CORVIMESH_HEXDUMP";

// Whether kHexDumpVariable asks for the dumps now.
bool HexDumpAsked();

// Dumps may be asked for, so the file must not grow without end.
inline constexpr std::size_t kLogFileLimit = 1024 * 1024;

// From now on the lines go to the file `path` (UTF-8), appended. A line that
// would take it past `maxBytes` first moves it to path + ".1", replacing the
// older copy, and starts a new file. When the file cannot be opened the
// lines go to standard error as before.
void LogToFile(const std::string& path, std::size_t maxBytes = kLogFileLimit);

// Local time as "15:04:05".
std::string ClockTime();

}  // namespace corvimesh
