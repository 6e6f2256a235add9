#include "callers/directory.h"

#include <utility>

namespace corvimesh::callers {

std::unique_ptr<Directory> Directory::Open(std::string dir, DirectoryOptions options) {
  return std::unique_ptr<Directory>(new Directory(dir, std::move(options)));
}

Directory::Directory(const std::string& dir, DirectoryOptions options)
    : file_(dir, kUserListFile, {.url = options.url, .caFile = options.caFile, .maxBytes = kMaxUserListBytes},
            [this](const std::string& text) { return check(text); }, kErrDirectoryClosed) {
  if (!file_.Exists()) return;
  auto db = UserDb::Load(file_.Path());
  if (!db) {
    file_.NoteError(db.error().text());
    return;
  }
  std::lock_guard lock(mu_);
  db_ = std::make_shared<const UserDb>(std::move(*db));
}

Directory::~Directory() { Close(); }

Result<ListFile::Commit> Directory::check(const std::string& text) {
  auto db = UserDb::Parse(text);
  if (!db) return Fail(db.error());
  if (db->Size() == 0) return Fail(kErrNotUserList);
  return [this, shared = std::make_shared<const UserDb>(std::move(*db))] {
    std::lock_guard lock(mu_);
    db_ = shared;
  };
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
  const ListFileInfo file = file_.Info();
  DirectoryInfo info;
  {
    std::lock_guard lock(mu_);
    info.count = db_ ? db_->Size() : 0;
  }
  info.copyDate = file.copyDate;
  info.downloading = file.downloading;
  info.received = file.received;
  info.total = file.total;
  info.error = file.error;
  return info;
}

}  // namespace corvimesh::callers
