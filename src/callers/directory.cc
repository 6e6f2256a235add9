#include "callers/directory.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "callers/download.h"
#include "platform/config_dir.h"

namespace corvimesh::callers {
namespace {

std::string LocalDateTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

std::unique_ptr<Directory> Directory::Open(std::string dir, DirectoryOptions options) {
  return std::unique_ptr<Directory>(new Directory(std::move(dir), std::move(options)));
}

Directory::Directory(std::string dir, DirectoryOptions options)
    : dir_(std::move(dir)),
      path_((std::filesystem::path(dir_) / kUserListFile).string()),
      options_(std::move(options)) {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  auto db = UserDb::Load(path_);
  std::lock_guard lock(mu_);
  if (db) {
    db_ = std::make_shared<const UserDb>(std::move(*db));
    info_.count = db_->Size();
  } else {
    info_.error = db.error().message();
  }
  setCopyDateLocked();
}

Directory::~Directory() { Close(); }

void Directory::setCopyDateLocked() {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path_, ec);
  if (ec) {
    info_.copyDate.clear();
    return;
  }
  const auto sys = std::chrono::file_clock::to_sys(written);
  info_.copyDate = LocalDateTime(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys)));
}

std::optional<Caller> Directory::Lookup(std::uint32_t id) const {
  std::shared_ptr<const UserDb> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return std::nullopt;
  return db->Lookup(id);
}

DirectoryInfo Directory::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

Status Directory::StartDownload() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrDirectoryClosed);
  if (info_.downloading) return Fail(kErrDownloadRunning);
  // A finished task has nothing left to do under the lock: joining is quick.
  if (task_.joinable()) task_.join();
  info_.downloading = true;
  info_.received = 0;
  info_.total = 0;
  info_.error.clear();
  task_ = std::jthread([this](std::stop_token stop) { download(stop); });
  return {};
}

void Directory::download(std::stop_token stop) {
  DownloadOptions opts;
  opts.caFile = options_.caFile;
  opts.maxBytes = kMaxUserListBytes;
  opts.progress = [this, &stop](std::int64_t received, std::int64_t total) {
    std::lock_guard lock(mu_);
    info_.received = received;
    info_.total = total;
    return !stop.stop_requested();
  };

  // Parsed before anything is written, so a bad download replaces nothing.
  Status done = [&]() -> Status {
    auto text = DownloadText(options_.url, opts);
    if (!text) return Fail(text.error());
    auto db = UserDb::Parse(*text);
    if (!db) return Fail(db.error());
    if (db->Size() == 0) return Fail(kErrNotUserList);
    if (auto s = platform::MakePrivateDir(dir_); !s) return s;
    const std::string temp = path_ + ".tmp";
    if (auto s = platform::WritePrivateFile(temp, *text); !s) return s;
    if (auto s = platform::RenameOver(temp, path_); !s) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return s;
    }
    auto shared = std::make_shared<const UserDb>(std::move(*db));
    std::lock_guard lock(mu_);
    db_ = std::move(shared);
    info_.count = db_->Size();
    setCopyDateLocked();
    return {};
  }();

  {
    std::lock_guard lock(mu_);
    info_.downloading = false;
    if (!done) info_.error = done.error().message();
  }
  idle_.notify_all();
}

bool Directory::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return !info_.downloading; });
}

void Directory::Close() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    task = std::move(task_);
  }
  // The jthread asks its task to stop and joins it on leaving.
}

}  // namespace corvimesh::callers
