#include "callers/list_file.h"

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

ListFile::ListFile(const std::string& dir, std::string_view name, ListFileOptions options, Check check, Error closed)
    : dir_(dir),
      path_((std::filesystem::path(dir) / name).string()),
      options_(std::move(options)),
      check_(std::move(check)),
      closedError_(std::move(closed)) {
  std::lock_guard lock(mu_);
  setCopyDateLocked();
}

ListFile::~ListFile() { Close(); }

bool ListFile::Exists() const {
  std::error_code ec;
  return std::filesystem::exists(path_, ec);
}

void ListFile::setCopyDateLocked() {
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

ListFileInfo ListFile::Info() const {
  std::lock_guard lock(mu_);
  ListFileInfo info = info_;
  info.error = Render(error_);
  return info;
}

void ListFile::NoteError(UserText error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

Status ListFile::StartDownload() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(closedError_);
  if (info_.downloading) return Fail(kErrDownloadRunning);
  // A finished task has nothing left to do under the lock: joining is quick.
  if (task_.joinable()) task_.join();
  info_.downloading = true;
  info_.received = 0;
  info_.total = 0;
  error_ = {};
  task_ = std::jthread([this](std::stop_token stop) { download(stop); });
  return {};
}

Status ListFile::replace(const std::string& text) {
  auto commit = check_(text);
  if (!commit) return Fail(commit.error());
  if (auto s = platform::MakePrivateDir(dir_); !s) return s;
  const std::string temp = path_ + ".tmp";
  if (auto s = platform::WritePrivateFile(temp, text); !s) return s;
  if (auto s = platform::RenameOver(temp, path_); !s) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return s;
  }
  (*commit)();
  std::lock_guard lock(mu_);
  setCopyDateLocked();
  return {};
}

void ListFile::download(std::stop_token stop) {
  DownloadOptions opts;
  opts.caFile = options_.caFile;
  opts.maxBytes = options_.maxBytes;
  opts.progress = [this, &stop](std::int64_t received, std::int64_t total) {
    std::lock_guard lock(mu_);
    info_.received = received;
    info_.total = total;
    return !stop.stop_requested();
  };
  auto text = DownloadText(options_.url, opts);
  const Status done = text ? replace(*text) : Status(Fail(text.error()));
  {
    std::lock_guard lock(mu_);
    info_.downloading = false;
    if (!done) error_ = done.error().text();
  }
  idle_.notify_all();
}

bool ListFile::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return !info_.downloading; });
}

void ListFile::Close() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    task = std::move(task_);
  }
  // The jthread asks its task to stop and joins it on leaving.
}

}  // namespace corvimesh::callers
