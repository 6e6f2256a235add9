#include "platform/secret_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <optional>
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
  UserSecretProtector(const std::string& configDir, Keyring keyring)
      : keyFile_(configDir + "/" + std::string(kKeyFileName)), keyring_(std::move(keyring)) {}

  Result<std::string> Protect(std::string_view clear) override {
    std::lock_guard lock(mu_);
    findKeys(keys_.empty());
    if (keys_.empty()) {
      if (Status made = makeKey(); !made) return Fail(made.error());
    }
    return secrets::Seal(keys_.front(), clear);
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    std::lock_guard lock(mu_);
    findKeys(false);
    if (auto clear = openWithAny(blob)) return *std::move(clear);
    // Sealed under a key of a keyring that was locked: unlocked by now?
    if (findKeys(true) && keysAdded_) {
      if (auto clear = openWithAny(blob)) return *std::move(clear);
    }
    return Fail(kErrSecretUnreadable);
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::optional<std::string> openWithAny(std::string_view blob) const {
    for (const Key& key : keys_) {
      if (auto clear = secrets::OpenWith(key, blob)) return clear;
    }
    return std::nullopt;
  }

  // The first time: the keyring's keys (new secrets use the first key
  // found), then the key file's. With `again`, the keyring once more unless
  // it was asked less than retryAfter ago. True when the keyring was asked.
  bool findKeys(bool again) {
    keysAdded_ = false;
    const auto now = Clock::now();
    if (lastSearch_ && (!again || now - *lastSearch_ < keyring_.retryAfter)) return false;
    const bool first = !lastSearch_;
    lastSearch_ = now;
    if (auto found = keyring_.load(); found) {
      keyringAnswers_ = true;
      for (std::string& text : *found) {
        if (auto key = secrets::KeyFromText(text)) addKey(*key);
        OPENSSL_cleanse(text.data(), text.size());
      }
    } else if (first && secrets::SessionBusKnown()) {
      LogStderr(found.error().message() + "; using the key file " + keyFile_);
    }
    if (!first) return true;
    if (auto k = secrets::LoadFileKey(keyFile_); k) {
      if (*k) addKey(**k);
    } else {
      LogStderr(k.error().message());
    }
    return true;
  }

  void addKey(const Key& key) {
    const bool known = std::ranges::any_of(
        keys_, [&](const Key& k) { return CRYPTO_memcmp(k.bytes.data(), key.bytes.data(), secrets::kKeySize) == 0; });
    if (known) return;
    keys_.push_back(key);
    keysAdded_ = true;
  }

  Status makeKey() {
    Key key;
    if (RAND_bytes(key.bytes.data(), secrets::kKeySize) != 1) return Fail(Tx("platform.noRandom"));
    if (keyringAnswers_) {
      std::string text = secrets::KeyToText(key);
      Status stored = keyring_.store(text);
      OPENSSL_cleanse(text.data(), text.size());
      if (stored) {
        keys_.push_back(key);
        return {};
      }
      LogStderr(stored.error().message() + "; using the key file " + keyFile_);
    }
    auto kept = secrets::KeepFileKey(keyFile_, key);
    if (!kept) return Fail(kept.error());
    keys_.push_back(*kept);
    return {};
  }

  const std::string keyFile_;
  const Keyring keyring_;
  std::mutex mu_;  // guards the fields below
  std::optional<Clock::time_point> lastSearch_;
  bool keyringAnswers_ = false;
  bool keysAdded_ = false;  // by the last findKeys
  std::vector<Key> keys_;
};

}  // namespace

Keyring DesktopKeyring() {
  return Keyring{
      .load = []() -> Result<std::vector<std::string>> {
        auto keys = secrets::LoadKeyringKeys();
        if (!keys) return Fail(keys.error());
        std::vector<std::string> texts;
        for (const Key& key : *keys) texts.push_back(secrets::KeyToText(key));
        return texts;
      },
      .store = [](const std::string& text) -> Status {
        auto key = secrets::KeyFromText(text);
        if (!key) return Fail(Tx("platform.keyringNotAKey"));
        return secrets::StoreKeyringKey(*key);
      },
  };
}

std::unique_ptr<SecretProtector> NewUserSecretProtector(const std::string& configDir, Keyring keyring) {
  return std::make_unique<UserSecretProtector>(configDir, std::move(keyring));
}

}  // namespace corvimesh::platform
