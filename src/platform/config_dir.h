// The user's configuration folder and the few file operations the
// configuration needs: whole-file reads, owner-only writes, replacing renames.
//
// All functions are thread-safe (they keep no state). Errors carry the
// system's text with the operation and path, e.g.
// "open /x/corvimesh.json: permission denied".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimesh::platform {

// Wrapped by the error of a read whose file does not exist.
inline const Error kErrFileNotFound{Tx("platform.fileNotFound")};

// APPDATA + "/Corvimesh" when APPDATA is set and not empty, else
// $XDG_CONFIG_HOME + "/corvimesh" when that is an absolute path, else
// $HOME + "/.config/corvimesh", else ".corvimesh" in the working folder.
// (Older versions used $HOME/.corvimesh: see config_move.h.)
std::string ConfigDir();

// Creates `dir` and its missing parents, owner-only (0700). An existing
// folder is no error.
[[nodiscard]] Status MakePrivateDir(const std::string& dir);

// The whole file. A missing file gives an error that Is(kErrFileNotFound).
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// Creates or truncates `path` with owner read/write only (0600), writes
// `bytes` and flushes them to the disk.
[[nodiscard]] Status WritePrivateFile(const std::string& path, std::string_view bytes);

// Renames `from` to `to`, replacing `to` in one step.
[[nodiscard]] Status RenameOver(const std::string& from, const std::string& to);

}  // namespace corvimesh::platform
