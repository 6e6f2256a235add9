// A public list kept as one file in the configuration folder and replaced
// on request by a fresh HTTPS download (DownloadText): the DMR ID list, the
// list of DMR masters.
//
//   ListFile file(dir, "user.csv", {.url = kUserListURL, .maxBytes = kMax},
//                 [this](const std::string& text) -> Result<ListFile::Commit> {
//                   auto db = Parse(text);
//                   if (!db) return Fail(db.error());
//                   return [this, db = std::move(*db)] { use(db); };
//                 });
//   file.StartDownload();   // returns at once; Info() shows progress
//
// A download is checked before it replaces anything: the owner's check
// parses it and hands back the step that puts it in use, run once the new
// file is in place. A failed or refused download leaves the old file (and
// whatever the owner made of it) as it was. The new file is written beside
// the old one and renamed over it, so a crash never leaves half a list.
//
// Thread-safe: Info, StartDownload, WaitIdle and Close may come from any
// task. The download, the check and the commit run on a task of the list's
// own, ended by Close or the destructor; the owner keeps what they use
// alive until then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"

namespace corvimesh::callers {

inline const Error kErrDownloadRunning{Tx("callers.downloadRunning")};

struct ListFileOptions {
  std::string url;
  std::string caFile;        // trusted roots for the download; empty: the system's
  std::size_t maxBytes = 0;  // 0: no limit
};

struct ListFileInfo {
  std::string copyDate;       // "15.12.2026 14:03" of the file, local time; "" without one
  bool downloading = false;
  std::int64_t received = 0;  // bytes of the running (or last) download
  std::int64_t total = 0;     // its announced size, 0 when unknown
  std::string error;          // why the last download failed (or the owner's NoteError), in the current
                              // language; "" after a success
};

class ListFile {
 public:
  using Commit = std::function<void()>;
  using Check = std::function<Result<Commit>(const std::string& text)>;

  // `closed` is the error StartDownload gives after Close.
  ListFile(const std::string& dir, std::string_view name, ListFileOptions options, Check check, Error closed);
  ~ListFile();
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  const std::string& Path() const { return path_; }
  bool Exists() const;
  ListFileInfo Info() const;
  // The owner's own trouble with the file (reading it at start), shown until
  // the next download.
  void NoteError(UserText error);

  // Starts a download in the background; kErrDownloadRunning while one runs.
  [[nodiscard]] Status StartDownload();
  // True once no download runs, or false after `timeout`.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  // Stops a running download and waits for its task; later downloads are refused.
  void Close();

 private:
  void download(std::stop_token stop);
  Status replace(const std::string& text);
  // Needs mu_.
  void setCopyDateLocked();

  const std::string dir_;
  const std::string path_;
  const ListFileOptions options_;
  const Check check_;
  const Error closedError_;

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  ListFileInfo info_;  // but its error:
  UserText error_;
  bool closed_ = false;
  std::jthread task_;  // under mu_
};

}  // namespace corvimesh::callers
