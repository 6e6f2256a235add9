#include "platform/config_dir.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "base/windows_text.h"

// Paths are UTF-8 in the program and go through the wide API here, so that a
// user name with letters outside the ANSI code page ("Ștefan") still works.

namespace corvimesh::platform {
namespace {

// How long a save waits for others to close the file it replaces.
constexpr ULONGLONG kRenameWaitMs = 5000;

Error SysError(std::string_view op, std::string_view path, DWORD err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + SystemErrorText(err));
}

std::string EnvOrEmpty(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v == nullptr ? std::string() : WideToUtf8(v);
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path != nullptr) out = WideToUtf8(path);
  ::CoTaskMemFree(path);
  return out;
}

bool IsDir(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool Close() {
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::string ConfigDir() {
  if (std::string appdata = EnvOrEmpty(L"APPDATA"); !appdata.empty()) return appdata + "\\Corvimesh";
  std::string home = EnvOrEmpty(L"USERPROFILE");
  if (home.empty()) home = KnownFolder(FOLDERID_Profile);
  if (!home.empty()) return home + "\\.corvimesh";
  return ".corvimesh";
}

Status MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return Fail(SysError("mkdir", dir, ERROR_PATH_NOT_FOUND));
  // The folders under the user's profile inherit its owner-only access; no
  // permissions of our own are set.
  for (std::size_t end = 1; end <= dir.size(); ++end) {
    if (end < dir.size() && !IsSeparator(dir[end])) continue;
    const std::string part = dir.substr(0, end);
    // "C:", "\\server" and the like are not folders to make.
    if (part.back() == ':' || part.find_first_not_of("/\\") == std::string::npos) continue;
    const std::wstring wide = Utf8ToWide(part);
    if (IsDir(wide)) continue;
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return Fail(SysError("mkdir", part, err));
      // Access denied on a share's root or a folder that exists: only the
      // last one decides.
      if (end == dir.size() && !IsDir(wide)) return Fail(SysError("mkdir", part, err));
    }
  }
  if (!IsDir(Utf8ToWide(dir))) return Fail(SysError("mkdir", dir, ERROR_DIRECTORY));
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // Others may read, replace or delete the file meanwhile: a save renames
  // over it.
  Handle h(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return Fail(Error(SysError("open", path, err).message(), kErrFileNotFound));
    }
    return Fail(SysError("open", path, err));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(SysError("read", path, ::GetLastError()));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  Handle h(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return Fail(SysError("open", path, ::GetLastError()));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) return Fail(SysError("write", path, ::GetLastError()));
    bytes.remove_prefix(n);
  }
  // On disk before a rename makes it the real file, so that a crash cannot
  // leave an empty configuration behind.
  if (!::FlushFileBuffers(h.get())) return Fail(SysError("sync", path, ::GetLastError()));
  if (!h.Close()) return Fail(SysError("close", path, ::GetLastError()));
  return {};
}

Status RenameOver(const std::string& from, const std::string& to) {
  const std::wstring wideFrom = Utf8ToWide(from);
  const std::wstring wideTo = Utf8ToWide(to);
  // A file open elsewhere (a reader, an editor, a virus scanner; without
  // FILE_SHARE_DELETE, or under Wine at all) cannot be replaced until it is
  // closed, which is usually a moment later: the save waits for that, within
  // a bound, instead of failing.
  const ULONGLONG deadline = ::GetTickCount64() + kRenameWaitMs;
  DWORD pause = 1;
  for (;;) {
    if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!busy || ::GetTickCount64() >= deadline) return Fail(SysError("rename", from + " " + to, err));
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 20);
  }
}

}  // namespace corvimesh::platform
