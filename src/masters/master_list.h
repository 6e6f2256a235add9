// The DMR masters the profile form offers: the public list (Pi-Star's
// DMR_Hosts.txt, downloaded on request into the configuration folder) and
// the user's own file of the same format beside it, the user's entries
// first. A public entry with the name of one of the user's is left out.
//
//   auto list = masters::MasterList::Open(configDir);
//   for (const auto& m : list->List()) ...   // user's first, then the public ones
//   list->StartDownload();                   // returns at once; Info() shows progress
//
// The public copy is replaced only by a download with at least one master
// in it (ListFile); the user's file is read again whenever it has changed.
//
// Thread-safe: every operation may come from any task. The download runs
// on a task of its own, ended by Close or the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "callers/list_file.h"
#include "masters/host_list.h"

namespace corvimesh::masters {

inline constexpr std::string_view kMasterListURL = "https://www.pistar.uk/downloads/DMR_Hosts.txt";
inline constexpr std::string_view kMasterListFile = "DMR_Hosts.txt";
inline constexpr std::string_view kOwnMasterListFile = "DMR_Hosts_local.txt";
// The public list is a few hundred kilobytes.
inline constexpr std::size_t kMaxMasterListBytes = 4 * 1024 * 1024;

inline const Error kErrNotMasterList{Tx("masters.notMasterList")};
inline const Error kErrMasterListClosed{Tx("masters.closed")};

struct MasterListOptions {
  std::string url = std::string(kMasterListURL);
  std::string caFile;  // trusted roots for the download; empty: the system's
};

// One file's lines set aside.
struct RejectedLines {
  std::string file;  // "DMR_Hosts.txt" or "DMR_Hosts_local.txt"
  std::vector<RejectedLine> lines;
  std::size_t count = 0;
};

// What the page shows.
struct MasterListInfo {
  std::size_t count = 0;     // masters listed, both files
  std::size_t ownCount = 0;  // of them from the user's file
  std::string copyDate;      // of the public copy, "15.12.2026 14:03"; "" without one
  bool downloading = false;
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::string error;         // why the last download or reading failed; "" after a success
  std::vector<RejectedLines> rejected;  // files with lines set aside
};

class MasterList {
 public:
  [[nodiscard]] static std::unique_ptr<MasterList> Open(const std::string& dir, MasterListOptions options = {});
  ~MasterList();
  MasterList(const MasterList&) = delete;
  MasterList& operator=(const MasterList&) = delete;

  std::vector<MasterHost> List();
  MasterListInfo Info();
  std::string OwnPath() const { return ownPath_.string(); }

  [[nodiscard]] Status StartDownload() { return file_.StartDownload(); }
  bool WaitIdle(std::chrono::milliseconds timeout) const { return file_.WaitIdle(timeout); }
  void Close() { file_.Close(); }

 private:
  MasterList(const std::string& dir, MasterListOptions options);
  Result<callers::ListFile::Commit> check(const std::string& text);
  // Reads the user's file again when it changed; needs mu_.
  void refreshOwnLocked();

  const std::filesystem::path ownPath_;

  std::mutex mu_;
  HostList public_;
  HostList own_;
  std::optional<std::filesystem::file_time_type> ownWritten_;
  UserText ownError_;
  // Last: its task uses the members above.
  callers::ListFile file_;
};

}  // namespace corvimesh::masters
