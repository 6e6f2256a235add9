// The configuration file on disk, shared by every copy of the program that
// runs on it: read whole, and replaced whole under a lock all copies take.
//
//   ConfigFile file(dir + "/corvimesh.json");
//   auto lock = file.Lock();           // waits for another copy's change
//   auto text = file.Read();
//   ... decode, change, encode ...
//   Status st = file.Replace(newText); // temporary file + rename
//
// Holds no file open between calls; safe to use from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_lock.h"

namespace corvimesh::store {

// The names beside the file.
inline constexpr std::string_view kTempSuffix = ".tmp";  // + ".<process>.<n>"
inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kCorruptSuffix = ".stricat";

class ConfigFile {
 public:
  explicit ConfigFile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // The file's bytes; platform::kErrFileNotFound when there is none.
  [[nodiscard]] Result<std::string> Read() const;
  // The lock shared by every copy, held while the result lives.
  [[nodiscard]] Result<std::unique_ptr<platform::FileLock>> Lock() const;
  // Writes `text` to a temporary file of its own (owner-only), then renames
  // it over the file, so a reader sees the old file or the new one whole.
  [[nodiscard]] Status Replace(std::string_view text) const;
  // Moves the file to the ".stricat" name for the user to recover by hand,
  // replacing an earlier one; false when that failed.
  bool SetAside() const;

 private:
  const std::string path_;
};

}  // namespace corvimesh::store
