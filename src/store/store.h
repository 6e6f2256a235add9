// The configuration file and its records, under one read/write lock.
//
// Thread-safe: any number of tasks may read and change the store at once.
// Every change is written to disk at once (temporary file + rename). Records
// come back as copies, with the secret fields in the clear.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "store/records.h"

namespace corvimesh::store {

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
  Store();
  // Implementation details in store.cc.
};

}  // namespace corvimesh::store
