#include "platform/secret_key.h"

#include <openssl/rand.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/secret_key_file.h"
#include "platform/secret_keyring.h"
#include "platform/secret_seal.h"

// The protector ties the three concerns together: where keys are kept
// (secret_keyring, secret_key_file) and how a secret is sealed (secret_seal).

namespace corvimesh::platform {
namespace {

using secrets::Key;

class UserSecretProtector final : public SecretProtector {
 public:
  explicit UserSecretProtector(const std::string& configDir) : keyFile_(configDir + "/" + std::string(kKeyFileName)) {}

  Result<std::string> Protect(std::string_view clear) override {
    std::lock_guard lock(mu_);
    findKeys();
    if (keys_.empty()) {
      if (Status made = makeKey(); !made) return Fail(made.error());
    }
    return secrets::Seal(keys_.front(), clear);
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    std::lock_guard lock(mu_);
    findKeys();
    for (const Key& key : keys_) {
      if (auto clear = secrets::OpenWith(key, blob)) return *std::move(clear);
    }
    return Fail(kErrSecretUnreadable);
  }

 private:
  // Once per protector: the keyring's keys first (new secrets use the first
  // key found), then the key file's.
  void findKeys() {
    if (searched_) return;
    searched_ = true;
    if (auto k = secrets::LoadKeyringKeys(); k) {
      keyringAnswers_ = true;
      keys_ = *std::move(k);
    } else if (secrets::SessionBusKnown()) {
      LogStderr(k.error().message() + "; using the key file " + keyFile_);
    }
    if (auto k = secrets::LoadFileKey(keyFile_); k) {
      if (*k) keys_.push_back(**k);
    } else {
      LogStderr(k.error().message());
    }
  }

  Status makeKey() {
    Key key;
    if (RAND_bytes(key.bytes.data(), secrets::kKeySize) != 1) return Fail("no random source for the secrets' key");
    if (keyringAnswers_) {
      if (Status stored = secrets::StoreKeyringKey(key); stored) {
        keys_.push_back(key);
        return {};
      } else {
        LogStderr(stored.error().message() + "; using the key file " + keyFile_);
      }
    }
    auto kept = secrets::KeepFileKey(keyFile_, key);
    if (!kept) return Fail(kept.error());
    keys_.push_back(*kept);
    return {};
  }

  const std::string keyFile_;
  std::mutex mu_;  // guards the fields below
  bool searched_ = false;
  bool keyringAnswers_ = false;
  std::vector<Key> keys_;
};

}  // namespace

std::unique_ptr<SecretProtector> NewUserSecretProtector(const std::string& configDir) {
  return std::make_unique<UserSecretProtector>(configDir);
}

}  // namespace corvimesh::platform
