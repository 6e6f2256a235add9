#include "platform/secret_key_file.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include "platform/config_dir.h"

namespace corvimesh::platform::secrets {

Result<std::optional<Key>> LoadFileKey(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(kErrFileNotFound)) return std::optional<Key>();
    return Fail(text.error());
  }
  std::optional<Key> key = KeyFromText(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return key;
}

Result<Key> KeepFileKey(const std::string& path, const Key& key) {
  const std::string tmp = path + ".tmp";
  std::string text = KeyToText(key);
  Status written = WritePrivateFile(tmp, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return Fail(written.error());
  // link(2) fails when the file exists: a key made meanwhile is never overwritten.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return key;
  }
  if (errno == EEXIST) {
    auto existing = LoadFileKey(path);
    if (!existing || *existing) {
      ::unlink(tmp.c_str());
      // A key file that cannot be read now is never replaced: secrets may be
      // sealed under it.
      if (!existing) return Fail(existing.error());
      return **existing;
    }
  }
  // A damaged key file (not a key: nothing opens with it), or a file system
  // without hard links.
  if (Status moved = RenameOver(tmp, path); !moved) {
    ::unlink(tmp.c_str());
    return Fail(moved.error());
  }
  return key;
}

}  // namespace corvimesh::platform::secrets
