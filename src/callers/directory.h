// The program's DMR ID database: the user list kept in the configuration
// folder, loaded at start-up, replaced on request by a fresh download.
//
//   auto dir = callers::Directory::Open(platform::ConfigDir());
//   dir->Lookup(2260001);          // {"YO3XYZ", "Ion"} when listed
//   dir->StartDownload();          // returns at once; Info() shows progress
//
// The list lives in "user.csv"; a user may put a file of their own there
// (read at the next start). A download is parsed before it replaces
// anything (ListFile): a failed or unreadable download leaves the old file
// and the old index in place.
//
// Thread-safe: lookups, Info and StartDownload may come from any task. The
// download runs on a task of its own, ended by Close or the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "callers/list_file.h"
#include "callers/user_db.h"

namespace corvimesh::callers {

// RadioID's public list of DMR users.
inline constexpr std::string_view kUserListURL = "https://radioid.net/static/user.csv";
inline constexpr std::string_view kUserListFile = "user.csv";

inline const Error kErrDirectoryClosed{Tx("callers.closed")};

struct DirectoryOptions {
  std::string url = std::string(kUserListURL);
  std::string caFile;  // trusted roots for the download; empty: the system's
};

// What the settings page shows.
struct DirectoryInfo {
  std::size_t count = 0;     // IDs in the index
  std::string copyDate;      // "15.12.2026 14:03" of the file, local time; "" without one
  bool downloading = false;
  std::int64_t received = 0; // bytes of the running (or last) download
  std::int64_t total = 0;    // its announced size, 0 when unknown
  std::string error;         // why the last load or download failed; "" after a success
};

class Directory {
 public:
  // Loads `dir`/user.csv when it exists; a file that cannot be read leaves
  // the index empty and says why in Info().error.
  [[nodiscard]] static std::unique_ptr<Directory> Open(std::string dir, DirectoryOptions options = {});
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  std::optional<Caller> Lookup(std::uint32_t id) const;
  DirectoryInfo Info() const;
  const std::string& Path() const { return file_.Path(); }

  // Starts a download in the background; kErrDownloadRunning while one runs.
  [[nodiscard]] Status StartDownload() { return file_.StartDownload(); }
  // True once no download runs, or false after `timeout`.
  bool WaitIdle(std::chrono::milliseconds timeout) const { return file_.WaitIdle(timeout); }
  // Stops a running download and waits for its task; later downloads are refused.
  void Close() { file_.Close(); }

 private:
  Directory(const std::string& dir, DirectoryOptions options);
  Result<ListFile::Commit> check(const std::string& text);

  mutable std::mutex mu_;
  std::shared_ptr<const UserDb> db_;
  // Last: its task uses db_ and mu_.
  ListFile file_;
};

}  // namespace corvimesh::callers
