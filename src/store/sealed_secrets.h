// The secret fields at rest: sealed with this user's key in the file
// ("prot1:" and base64), in the clear in memory.
//
// A sealed value the key cannot open (key missing, keyring locked, value
// damaged) reads as an empty field and is kept verbatim in an
// UnreadableSecrets book beside the data, by the profile it belongs to, so
// that it is written back unchanged until its field gets a new value, and
// can be tried again later.
//
// Not thread-safe: the store calls these under its own locks.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace corvimesh::platform {
class SecretProtector;
}

namespace corvimesh::store {

class UnreadableSecrets {
 public:
  bool empty() const { return profiles_.empty() && password_.empty(); }
  std::size_t size() const;

  // The (first) profile of `id` has a new secret: its kept value goes.
  void Forget(const std::string& id);
  // The profiles of `id` are gone.
  void ForgetAll(const std::string& id) { profiles_.erase(id); }
  // The settings' password has a new value.
  void ForgetPassword() { password_.clear(); }

  // Opens the sealed secrets of `data` in place. Values without the mark
  // are clear ones from an older file and stay as they are.
  static UnreadableSecrets Open(platform::SecretProtector& protector, Data& data);
  // Seals the clear secrets of `data` for writing; a field that is empty
  // because its value was unreadable gets that value back.
  [[nodiscard]] Status Seal(platform::SecretProtector& protector, Data& data) const;
  // A kept value that opens now.
  struct Opened {
    std::string id;         // the profile's, or empty for the password
    std::size_t nth = 0;    // which profile of that id
    std::string sealed;     // as kept
    std::string clear;
  };
  // Tries the kept values again and changes nothing; opening may ask the
  // keyring, so the store calls this on a copy, without its lock.
  std::vector<Opened> TryAgain(platform::SecretProtector& protector) const;
  // Puts an opened value into its field of `data`, unless the book no
  // longer keeps that value (the field got a new one meanwhile).
  void Apply(Opened opened, Data& data);

 private:
  // By profile id: the n-th profile of an id owns the n-th value ("" for one
  // that was readable). Ids are unique but in a file edited by hand.
  std::map<std::string, std::vector<std::string>> profiles_;
  std::string password_;
};

}  // namespace corvimesh::store
