// The configuration file and its records, under one read/write lock.
//
// Thread-safe: any number of tasks may read and change the store at once.
// Every change is written to disk at once (temporary file + rename). Records
// come back as copies, with the secret fields in the clear.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace corvimesh::platform {
class SecretProtector;
}

namespace corvimesh::store {

// The file's name in the configuration folder, and the names beside it.
inline constexpr std::string_view kFileName = "corvimesh.json";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kCorruptSuffix = ".stricat";

struct FileData;

class Store {
 public:
  // Opens (or creates with the defaults) the file in the user's
  // configuration folder.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open();
  // The same, in a given folder (tests; the folder is created if missing).
  [[nodiscard]] static Result<std::unique_ptr<Store>> OpenIn(const std::string& dir);

  const std::string& Path() const;
  Data Snapshot() const;
  std::optional<Profile> GetProfile(const std::string& id) const;
  Settings GetSettings() const;

  [[nodiscard]] Status SaveProfile(Profile p);
  [[nodiscard]] Status DeleteProfile(const std::string& id);
  [[nodiscard]] Status SaveTalkgroup(Talkgroup tg);
  [[nodiscard]] Status DeleteTalkgroup(const std::string& id);
  [[nodiscard]] Status SaveSettings(Settings s);

  ~Store();

 private:
  struct State;

  Store(std::string path, std::unique_ptr<platform::SecretProtector> protector);
  // Takes a decoded file: opens its protected secrets and fills the gaps.
  void load(FileData file);
  // Writes the latest data: encoded, then ".tmp" + rename.
  [[nodiscard]] Status save();

  const std::string path_;
  const std::unique_ptr<platform::SecretProtector> protector_;
  mutable std::shared_mutex mu_;  // guards *state_
  const std::unique_ptr<State> state_;
  // One save at a time, so that overlapping saves never share the ".tmp"
  // file and the last one to finish wrote the latest data.
  std::mutex saveMu_;
};

}  // namespace corvimesh::store
