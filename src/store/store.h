// The configuration file and its records, under one read/write lock.
//
// Thread-safe: any number of tasks may read and change the store at once.
// Every change is written to disk at once (temporary file + rename). Records
// come back as copies, with the secret fields in the clear.
#pragma once

#include <functional>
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
  // Takes a decoded file: opens its protected secrets and fills the gaps.
  void load(FileData file);
  // Applies `change` to the profile `id` and saves; nothing when it is missing.
  [[nodiscard]] Status changeProfile(const std::string& id, const std::function<void(Profile&)>& change);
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
