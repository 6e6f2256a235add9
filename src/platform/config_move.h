// Moving the configuration of older versions to where the system keeps it.
//
// Versions up to 0.1 kept their folder at $HOME/.corvimesh on Linux; now it
// is $XDG_CONFIG_HOME/corvimesh (ConfigDir()). At start the old folder is
// moved there once, with everything in it (the configuration, the DMR ID
// list, the certificates, the key file):
//   - in one rename where both places are on one file system;
//   - otherwise as a copy into a folder beside the new place (kMovingSuffix),
//     flushed to the disk and then renamed into place in one step, with a
//     note of where it came from (kMovedFromFile); the old folder is removed
//     only then, and the note last.
// A move cut short anywhere is finished by the next start: a half-made copy
// is made again from the old folder, and a complete copy whose note is still
// there has its old folder removed. Nothing is lost at any point.
// When both folders exist (and the new one is no finished move) the new one
// is used and the old one is left as it is.
//
// On Windows the folder never moved: nothing is done there.
//
// Not thread-safe against another copy of the program starting at the same
// moment; it runs once, before the store is opened.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimesh::platform {

inline constexpr std::string_view kMovingSuffix = ".moving";
inline constexpr std::string_view kMovedFromFile = ".moved-from";

// Where the configuration is kept for this run, and what the move did.
struct SettledConfigDir {
  std::string dir{};
  // A line for the diagnostics ("" when there was nothing to do).
  std::string note{};
};

// $HOME/.corvimesh where APPDATA is not set; "" where there is no such
// place (APPDATA set, no HOME, Windows).
std::string OldConfigDir();

// Moves OldConfigDir() to ConfigDir() when needed and says which folder to
// use. When the move fails, the old folder (still whole) is used this time.
SettledConfigDir SettleConfigDir();

enum class MoveBy {
  kRename,  // one rename when the file system allows it, else a copy
  kCopy,    // always the copy (as across file systems)
};

// Moves `from` to `to` as above; `to`'s parent is made when missing. Returns
// false when there was nothing to move (no `from`, or both exist and `to`
// is kept). An error leaves `from` whole.
[[nodiscard]] Result<bool> MoveConfigDir(const std::string& from, const std::string& to, MoveBy by = MoveBy::kRename);

}  // namespace corvimesh::platform
