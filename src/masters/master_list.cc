#include "masters/master_list.h"

#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/config_dir.h"

namespace corvimesh::masters {
namespace {

// The file as a list; a missing file is an empty list.
Result<HostList> ReadList(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return HostList{};
  const std::string name = path.filename().string();
  if (std::filesystem::file_size(path, ec) > kMaxMasterListBytes && !ec) {
    return Fail(Tx("masters.fileTooBig", {{"file", name}, {"limit", kMaxMasterListBytes / (1024 * 1024)}}));
  }
  auto text = platform::ReadWholeFile(path.string());
  if (!text) return Fail(Tx("masters.readFailed", {{"file", name}, {"error", text.error().text()}}));
  return ParseHostList(*text);
}

void AddRejected(std::vector<RejectedLines>& out, std::string_view file, const HostList& list) {
  if (list.RejectedCount > 0) out.push_back({std::string(file), list.Rejected, list.RejectedCount});
}

}  // namespace

std::unique_ptr<MasterList> MasterList::Open(const std::string& dir, MasterListOptions options) {
  return std::unique_ptr<MasterList>(new MasterList(dir, std::move(options)));
}

MasterList::MasterList(const std::string& dir, MasterListOptions options)
    : ownPath_(std::filesystem::path(dir) / kOwnMasterListFile),
      file_(dir, kMasterListFile,
            {.url = std::move(options.url), .caFile = std::move(options.caFile), .maxBytes = kMaxMasterListBytes},
            [this](const std::string& text) { return check(text); }, kErrMasterListClosed) {
  auto list = ReadList(file_.Path());
  std::lock_guard lock(mu_);
  if (list) {
    public_ = std::move(*list);
  } else {
    file_.NoteError(list.error().text());
  }
  refreshOwnLocked();
}

MasterList::~MasterList() { Close(); }

Result<callers::ListFile::Commit> MasterList::check(const std::string& text) {
  HostList list = ParseHostList(text);
  if (list.Hosts.empty()) return Fail(kErrNotMasterList);
  return [this, list = std::move(list)]() mutable {
    std::lock_guard lock(mu_);
    public_ = std::move(list);
  };
}

void MasterList::refreshOwnLocked() {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(ownPath_, ec);
  const std::optional<std::filesystem::file_time_type> now = ec ? std::nullopt : std::optional(written);
  if (now == ownWritten_) return;
  ownWritten_ = now;
  auto list = ReadList(ownPath_);
  if (list) {
    own_ = std::move(*list);
    ownError_ = {};
  } else {
    own_ = {};
    ownError_ = list.error().text();
  }
  for (auto& h : own_.Hosts) h.Own = true;
}

std::vector<MasterHost> MasterList::List() {
  std::lock_guard lock(mu_);
  refreshOwnLocked();
  std::vector<MasterHost> out = own_.Hosts;
  std::set<std::string_view> names;
  for (const auto& h : own_.Hosts) names.insert(h.Name);
  for (const auto& h : public_.Hosts) {
    if (!names.contains(h.Name)) out.push_back(h);
  }
  return out;
}

MasterListInfo MasterList::Info() {
  const callers::ListFileInfo file = file_.Info();
  MasterListInfo info;
  info.copyDate = file.copyDate;
  info.downloading = file.downloading;
  info.received = file.received;
  info.total = file.total;
  info.count = List().size();
  std::lock_guard lock(mu_);
  info.ownCount = own_.Hosts.size();
  if (ownError_.empty()) {
    info.error = file.error;
  } else if (file.error.empty()) {
    info.error = Render(ownError_);
  } else {
    info.error = Render(Tx("masters.twoErrors", {{"first", file.error}, {"second", ownError_}}));
  }
  AddRejected(info.rejected, kOwnMasterListFile, own_);
  AddRejected(info.rejected, kMasterListFile, public_);
  return info;
}

}  // namespace corvimesh::masters
