#include "platform/secret_keyring.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/secret_key.h"

namespace corvimesh::platform::secrets {
namespace {

// The items are told apart by "id"; "purpose" finds them all.
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kIdAttribute = "id";
constexpr const char* kKeyPurpose = "corvimesh configuration secrets";
// The entry's name in the desktop's password manager, in the language of the moment it is stored.
constexpr std::string_view kKeyLabel = "platform.keyringLabel";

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

// Cancels a Secret Service call that has not ended within the timeout.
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
  Error e(Tx("platform.keyringSays", {{"message", err->message}}));
  g_error_free(err);
  return e;
}

}  // namespace

bool SessionBusKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr != nullptr && *addr != '\0';
}

Result<std::vector<Key>> LoadKeyringKeys() {
  if (!SessionBusKnown()) return Fail(Tx("platform.keyringNoBus"));
  Deadline deadline(kSecretServiceTimeout);
  GError* err = nullptr;
  GList* items = secret_password_search_sync(KeySchema(), SECRET_SEARCH_ALL, deadline.get(), &err, kPurposeAttribute,
                                             kKeyPurpose, nullptr);
  if (err != nullptr) return Fail(TakeGError(err));
  std::vector<Key> keys;
  for (GList* it = items; it != nullptr; it = it->next) {
    if (SECRET_IS_ITEM(it->data) && secret_item_get_locked(SECRET_ITEM(it->data))) continue;
    SecretValue* value =
        secret_retrievable_retrieve_secret_sync(static_cast<SecretRetrievable*>(it->data), deadline.get(), nullptr);
    if (value == nullptr) continue;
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
  if (RAND_bytes(id.data(), id.size()) != 1) return Fail(Tx("platform.noRandom"));
  const std::string idText = Hex(id);
  std::string text = KeyToText(key);
  const std::string label = Render(Tx(kKeyLabel));
  Deadline deadline(kSecretServiceTimeout);
  GError* err = nullptr;
  const gboolean ok =
      secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), deadline.get(), &err,
                                 kPurposeAttribute, kKeyPurpose, kIdAttribute, idText.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (err != nullptr) return Fail(TakeGError(err));
  if (!ok) return Fail(Tx("platform.keyringNotStored"));
  return {};
}

}  // namespace corvimesh::platform::secrets
