#include "platform/config_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/config_dir.h"
#include "platform/unique_fd.h"

namespace corvimesh::platform {
namespace {

namespace fs = std::filesystem;

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}


bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A user's own link to a folder kept elsewhere.
bool IsLinkToDir(const std::string& path) {
  struct stat lst {}, st {};
  return ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsEmptyDir(const std::string& path) {
  std::error_code ec;
  return fs::is_empty(path, ec) && !ec;
}

// A rename or a new file is on the disk only once its folder is.
Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return Fail(SysError("sync", dir, errno));
  return {};
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(SysError("remove", path, ec.value()));
  return {};
}

Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(SysError("open", from, errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (out.get() < 0) return Fail(SysError("open", to, errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", from, errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(SysError("write", to, errno));
      done += w;
    }
  }
  if (::fchmod(out.get(), mode & 07777) != 0) return Fail(SysError("chmod", to, errno));
  if (::fsync(out.get()) != 0) return Fail(SysError("sync", to, errno));
  if (out.Close() != 0) return Fail(SysError("close", to, errno));
  return {};
}

// Folders, files and symbolic links, with their permissions; anything else
// (a socket left by a crashed run) has nothing to keep.
Status CopyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Fail(SysError("stat", from, errno));
  if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return Fail(SysError("mkdir", to, errno));
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(from, ec)) names.push_back(e.path().filename().string());
  if (ec) return Fail(SysError("read", from, ec.value()));
  for (const std::string& name : names) {
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat est {};
    if (::lstat(src.c_str(), &est) != 0) return Fail(SysError("stat", src, errno));
    if (S_ISDIR(est.st_mode)) {
      if (Status s = CopyTree(src, dst); !s) return s;
    } else if (S_ISREG(est.st_mode)) {
      if (Status s = CopyFile(src, dst, est.st_mode); !s) return s;
    } else if (S_ISLNK(est.st_mode)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(src, lec);
      if (!lec) fs::create_symlink(target, dst, lec);
      if (lec) return Fail(SysError("symlink", dst, lec.value()));
    }
  }
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return Fail(SysError("chmod", to, errno));
  return SyncDir(to);
}

std::string ParentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// The last step of a move by copy: the old folder and then the note go.
// Left for the next start when it fails: the new folder is whole already.
void FinishCopiedMove(const std::string& to, const std::string& from) {
  const std::string note = to + "/" + std::string(kMovedFromFile);
  if (!from.empty() && !RemoveTree(from)) return;
  if (::unlink(note.c_str()) == 0) (void)SyncDir(to);
}

}  // namespace

std::string OldConfigDir() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata != nullptr && *appdata != '\0') return "";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.corvimesh";
}

Result<bool> MoveConfigDir(const std::string& from, const std::string& to, MoveBy by) {
  // A copy that became the new folder, whose old folder was not yet removed.
  if (auto noted = ReadWholeFile(to + "/" + std::string(kMovedFromFile))) {
    FinishCopiedMove(to, *noted == from ? from : std::string());
    return true;
  }
  const std::string moving = to + std::string(kMovingSuffix);
  const bool link = IsLinkToDir(from);
  if (!IsDir(from) && !link) {
    if (Exists(moving)) (void)RemoveTree(moving);
    return false;
  }
  if (Exists(to)) {
    if (!IsDir(to) || !IsEmptyDir(to)) return false;  // both exist: the new one is kept
    if (::rmdir(to.c_str()) != 0) return Fail(SysError("remove", to, errno));
  }
  const std::string parent = ParentOf(to);
  if (Status made = MakePrivateDir(parent); !made) return Fail(made.error());

  if (by == MoveBy::kRename) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      (void)SyncDir(parent);
      return true;
    }
    if (errno != EXDEV) return Fail(SysError("rename", from + " " + to, errno));
  }
  if (link) {
    // The link moves, not what it points to.
    std::error_code ec;
    const fs::path target = fs::canonical(from, ec);
    if (!ec) fs::create_symlink(target, to, ec);
    if (ec) return Fail(SysError("symlink", to, ec.value()));
    (void)SyncDir(parent);
    if (::unlink(from.c_str()) != 0) return Fail(SysError("remove", from, errno));
    return true;
  }

  // What an earlier, interrupted copy left is made again.
  if (Exists(moving)) {
    if (Status s = RemoveTree(moving); !s) return Fail(s.error());
  }
  Status copied = CopyTree(from, moving);
  if (copied) copied = WritePrivateFile(moving + "/" + std::string(kMovedFromFile), from);
  if (copied) copied = SyncDir(moving);
  if (copied && ::rename(moving.c_str(), to.c_str()) != 0) copied = Fail(SysError("rename", moving + " " + to, errno));
  if (!copied) {
    (void)RemoveTree(moving);
    return Fail(copied.error());
  }
  (void)SyncDir(parent);
  FinishCopiedMove(to, from);
  return true;
}

SettledConfigDir SettleConfigDir() {
  const std::string to = ConfigDir();
  const std::string from = OldConfigDir();
  if (from.empty() || from == to) return {.dir = to};
  auto moved = MoveConfigDir(from, to);
  if (!moved) {
    return {.dir = from,
            .note = fmt::format("config: could not move {} to {} ({}); using the old folder this time", from, to,
                                moved.error().message())};
  }
  if (*moved) return {.dir = to, .note = fmt::format("config: moved {} to {}", from, to)};
  if (IsDir(from) || IsLinkToDir(from)) {
    return {.dir = to, .note = fmt::format("config: {} exists as well and is left as it is; using {}", from, to)};
  }
  return {.dir = to};
}

}  // namespace corvimesh::platform
