#include "platform/config_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "platform/unique_fd.h"

namespace corvimesh::platform {
namespace {

// "open /x/y: permission denied": the operation, the path and the system's
// text, in the lower case the rest of the messages use.
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return Error(std::string(op) + " " + std::string(path) + ": " + text);
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}


}  // namespace

std::string ConfigDir() {
  if (std::string appdata = EnvOrEmpty("APPDATA"); !appdata.empty()) return appdata + "/Corvimesh";
  // A relative XDG_CONFIG_HOME is to be ignored, as the base directory
  // specification says.
  if (std::string xdg = EnvOrEmpty("XDG_CONFIG_HOME"); xdg.starts_with('/')) return xdg + "/corvimesh";
  if (std::string home = EnvOrEmpty("HOME"); !home.empty()) return home + "/.config/corvimesh";
  return ".corvimesh";
}

Status MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return Fail(SysError("mkdir", dir, ENOENT));
  for (std::size_t end = 1; end <= dir.size(); ++end) {
    if (end < dir.size() && dir[end] != '/') continue;
    const std::string part = dir.substr(0, end);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", part, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", dir, ENOTDIR));
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(Error(SysError("open", path, err).message(), kErrFileNotFound));
    return Fail(SysError("open", path, err));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  // An older file of that name may have wider permissions; it holds secrets.
  if (::fchmod(fd.get(), 0600) != 0) return Fail(SysError("chmod", path, errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before a rename makes it the real file, so that a crash cannot
  // leave an empty configuration behind.
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", path, errno));
  if (fd.Close() != 0) return Fail(SysError("close", path, errno));
  return {};
}

Status RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from + " " + to, errno));
  return {};
}

}  // namespace corvimesh::platform
