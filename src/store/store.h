// The configuration file and its records, under one read/write lock.
//
// Thread-safe: any number of tasks may read and change the store at once.
// Every change is written to disk at once (temporary file + rename). Records
// come back as copies, with the secret fields in the clear.
//
// Several copies of the program may run on one file (a second window, a
// second desktop session of the same user). Each change is made under a lock
// on the file shared by all copies, to the file as it is on disk at that
// moment, so that no copy undoes another's edits; each temporary file has a
// name of its own. A copy shows the other's edits from its next change on.
//
// A secret sealed under a key the store cannot reach yet (keyring locked)
// reads as empty and is tried again on each read, so it becomes readable
// once the keyring is unlocked, without a restart.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/config_file.h"
#include "store/records.h"

namespace corvimesh::platform {
class SecretProtector;
}

namespace corvimesh::store {

// The file's name in the configuration folder (the names beside it are in
// config_file.h).
inline constexpr std::string_view kFileName = "corvimesh.json";

struct FileData;

class Store {
 public:
  // Opens (or creates with the defaults) the file in the user's
  // configuration folder.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open();
  // The same, in a given folder (tests; the folder is created if missing).
  [[nodiscard]] static Result<std::unique_ptr<Store>> OpenIn(const std::string& dir);
  // The same with a protector of the caller's (tests).
  [[nodiscard]] static Result<std::unique_ptr<Store>> OpenIn(const std::string& dir,
                                                             std::unique_ptr<platform::SecretProtector> protector);

  const std::string& Path() const;
  Data Snapshot() const;
  std::optional<Profile> GetProfile(const std::string& id) const;
  Settings GetSettings() const;

  // The CA digests are not taken from `p`: the stored ones stay, unless the
  // host or port changed (another reflector: trusted afresh at first use).
  [[nodiscard]] Status SaveProfile(Profile p);
  // Trust on first use of a reflector's CA bundle: Keep sets the trusted
  // digest (and drops an offered one), Offer notes a refused different one,
  // Accept makes the offered one the trusted one. A missing profile is no
  // error: it was deleted meanwhile.
  [[nodiscard]] Status KeepCaDigest(const std::string& id, const std::string& digest);
  [[nodiscard]] Status OfferCaDigest(const std::string& id, const std::string& digest);
  [[nodiscard]] Status AcceptCaDigest(const std::string& id);
  [[nodiscard]] Status DeleteProfile(const std::string& id);
  [[nodiscard]] Status SaveTalkgroup(Talkgroup tg);
  [[nodiscard]] Status DeleteTalkgroup(const std::string& id);
  [[nodiscard]] Status SaveSettings(Settings s);

  ~Store();

 private:
  struct State;

  Store(std::string path, std::unique_ptr<platform::SecretProtector> protector);
  // A decoded file with its protected secrets opened and the gaps filled;
  // `quiet` leaves unreadable secrets unreported.
  State decoded(FileData file, bool quiet) const;
  // Under the file lock: takes the file as it is now (or the data in memory
  // when there is no readable file, or memory holds changes not yet
  // written), applies `edit`, keeps the result and writes it.
  [[nodiscard]] Status change(const std::function<void(State&)>& edit);
  // Writes `st`: secrets sealed, encoded, then the file replaced.
  [[nodiscard]] Status write(State st);
  // Tries again to open the secrets that could not be opened so far.
  void reopenSecrets() const;
  // Applies `edit` to the profile `id` and saves; nothing when it is missing.
  [[nodiscard]] Status changeProfile(const std::string& id, const std::function<void(Profile&)>& edit);

  const ConfigFile file_;
  const std::unique_ptr<platform::SecretProtector> protector_;
  mutable std::shared_mutex mu_;  // guards *state_
  const std::unique_ptr<State> state_;
  // One change at a time in this process; the file lock orders them with
  // the other copies'.
  std::mutex saveMu_;
  bool unsaved_ = false;  // memory holds a change whose write failed; under saveMu_
};

}  // namespace corvimesh::store
