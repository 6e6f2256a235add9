#include "platform/secret_key.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/config_dir.h"

namespace corvimesh::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The Secret Service items that hold keys. Each key is an item of its own
// (told apart by "id"), so that storing a new key never replaces an older one
// that secrets may still be sealed under.
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kIdAttribute = "id";
constexpr const char* kKeyPurpose = "corvimesh configuration secrets";
constexpr const char* kKeyLabel = "Corvimesh: key of the saved passwords";

// Wiped when dropped, so no copy of the key outlives its use.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

// Keys are kept as 64 hex digits, in the key file and the Secret Service.
std::string KeyToText(const Key& key) { return Hex(key.bytes); }

std::optional<Key> KeyFromText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() != 2 * kKeySize) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key key;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// nonce | ciphertext | tag
Result<std::string> Seal(const Key& key, std::string_view clear) {
  std::string out(kNonceSize + clear.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(out);
  unsigned char* body = nonce + kNonceSize;
  CipherCtx ctx;
  int len = 0;
  const bool ok = ctx.get() != nullptr && RAND_bytes(nonce, kNonceSize) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
                  (clear.empty() || EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(clear),
                                                      static_cast<int>(clear.size())) == 1) &&
                  EVP_EncryptFinal_ex(ctx.get(), body + clear.size(), &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + clear.size()) == 1;
  if (!ok) return Fail("secret protection failed (AES-GCM)");
  return out;
}

std::optional<std::string> OpenWith(const Key& key, std::string_view blob) {
  if (blob.size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t n = blob.size() - kNonceSize - kTagSize;
  const unsigned char* nonce = Bytes(blob);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(nonce + kNonceSize + n, kTagSize, tag.begin());
  std::string out(n, '\0');
  CipherCtx ctx;
  int len = 0;
  const bool ok =
      ctx.get() != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, nonce + kNonceSize, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// --- Secret Service ---------------------------------------------------------

const SecretSchema* KeySchema() {
  static const SecretSchema schema = [] {
    SecretSchema sc{};
    sc.name = "ro.corvimesh.ConfigKey";
    sc.flags = SECRET_SCHEMA_NONE;
    sc.attributes[0].name = kPurposeAttribute;
    sc.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    sc.attributes[1].name = kIdAttribute;
    sc.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return sc;
  }();
  return &schema;
}

// Cancels a Secret Service call that has not ended within the timeout, so
// that a hung or prompting service cannot stall start-up.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds timeout)
      : cancellable_(g_cancellable_new()), timer_([this, timeout](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, timeout, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::jthread timer_;
};

Error TakeGError(GError* err) {
  Error e(std::string("secret service: ") + err->message);
  g_error_free(err);
  return e;
}

// Without a session bus there is no Secret Service to ask; checking first
// avoids the library's own attempts to find or start one.
bool SessionBusKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr != nullptr && *addr != '\0';
}

// Every key in the Secret Service (unlocking the keyring if it asks to); an
// error when the service does not answer.
Result<std::vector<Key>> LoadKeyringKeys() {
  if (!SessionBusKnown()) return Fail("secret service: no session bus");
  Deadline deadline(kSecretServiceTimeout);
  GError* err = nullptr;
  GList* items = secret_password_search_sync(
      KeySchema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), deadline.get(), &err,
      kPurposeAttribute, kKeyPurpose, nullptr);
  if (err != nullptr) return Fail(TakeGError(err));
  std::vector<Key> keys;
  for (GList* it = items; it != nullptr; it = it->next) {
    SecretValue* value =
        secret_retrievable_retrieve_secret_sync(static_cast<SecretRetrievable*>(it->data), deadline.get(), nullptr);
    if (value == nullptr) continue;  // still locked: its secrets stay unreadable for now
    if (const gchar* text = secret_value_get_text(value)) {
      if (auto key = KeyFromText(text)) keys.push_back(*key);
    }
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return keys;
}

Status StoreKeyringKey(const Key& key) {
  std::array<unsigned char, 8> id{};
  if (RAND_bytes(id.data(), id.size()) != 1) return Fail("no random source for the secrets' key");
  const std::string idText = Hex(id);
  std::string text = KeyToText(key);
  Deadline deadline(kSecretServiceTimeout);
  GError* err = nullptr;
  const gboolean ok =
      secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, text.c_str(), deadline.get(), &err,
                                 kPurposeAttribute, kKeyPurpose, kIdAttribute, idText.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (err != nullptr) return Fail(TakeGError(err));
  if (!ok) return Fail("secret service: the key was not stored");
  return {};
}

// --- Key file ---------------------------------------------------------------

// nullopt when there is no usable key file.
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

// Puts `key` in the key file, whole or not at all. When another instance has
// made a good key file meanwhile, that key is kept and returned instead.
Result<Key> KeepFileKey(const std::string& path, const Key& key) {
  const std::string tmp = path + ".tmp";
  std::string text = KeyToText(key);
  Status written = WritePrivateFile(tmp, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return Fail(written.error());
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
  if (Status moved = ReplaceFile(tmp, path); !moved) {
    ::unlink(tmp.c_str());
    return Fail(moved.error());
  }
  return key;
}

// --- Protector --------------------------------------------------------------

class UserSecretProtector final : public SecretProtector {
 public:
  explicit UserSecretProtector(const std::string& configDir) : keyFile_(configDir + "/" + std::string(kKeyFileName)) {}

  Result<std::string> Protect(std::string_view clear) override {
    std::lock_guard lock(mu_);
    findKeys();
    if (keys_.empty()) {
      if (Status made = makeKey(); !made) return Fail(made.error());
    }
    return Seal(keys_.front(), clear);
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    std::lock_guard lock(mu_);
    findKeys();
    for (const Key& key : keys_) {
      if (auto clear = OpenWith(key, blob)) return *std::move(clear);
    }
    return Fail(kErrSecretUnreadable);
  }

 private:
  // Once per protector: the keyring's keys first (new secrets use the first
  // key found), then the key file's.
  void findKeys() {
    if (searched_) return;
    searched_ = true;
    if (auto k = LoadKeyringKeys(); k) {
      keyringAnswers_ = true;
      keys_ = *std::move(k);
    } else if (SessionBusKnown()) {
      LogStderr(k.error().message() + "; using the key file " + keyFile_);
    }
    if (auto k = LoadFileKey(keyFile_); k) {
      if (*k) keys_.push_back(**k);
    } else {
      LogStderr(k.error().message());
    }
  }

  Status makeKey() {
    Key key;
    if (RAND_bytes(key.bytes.data(), kKeySize) != 1) return Fail("no random source for the secrets' key");
    if (keyringAnswers_) {
      if (Status stored = StoreKeyringKey(key); stored) {
        keys_.push_back(key);
        return {};
      } else {
        LogStderr(stored.error().message() + "; using the key file " + keyFile_);
      }
    }
    auto kept = KeepFileKey(keyFile_, key);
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
