#include "store/config_file.h"

#include <filesystem>

#include "platform/config_dir.h"

namespace corvimesh::store {

Result<std::string> ConfigFile::Read() const { return platform::ReadWholeFile(path_); }

Result<std::unique_ptr<platform::FileLock>> ConfigFile::Lock() const {
  return platform::FileLock::Acquire(path_ + std::string(kLockSuffix));
}

Status ConfigFile::Replace(std::string_view text) const {
  const std::string tmp = platform::UniqueTempName(path_, kTempSuffix);
  Status written = platform::WritePrivateFile(tmp, text);
  if (written) written = platform::RenameOver(tmp, path_);
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return written;
}

bool ConfigFile::SetAside() const {
  return platform::RenameOver(path_, path_ + std::string(kCorruptSuffix)).has_value();
}

}  // namespace corvimesh::store
