// The user's secrets keys in the desktop's Secret Service (libsecret). Each
// key is an item of its own, so that storing a new key never replaces an
// older one that secrets may still be sealed under. Every call gives up after
// kSecretServiceTimeout, so a hung or prompting service cannot stall
// start-up. Internal to platform.
#pragma once

#include <vector>

#include "base/error.h"
#include "platform/secret_key_text.h"

namespace corvimesh::platform::secrets {

// Without a session bus there is no Secret Service to ask; checking first
// avoids the library's own attempts to find or start one.
bool SessionBusKnown();

// Every key in the Secret Service that can be read without unlocking
// anything; an error when the service does not answer. Items in a locked
// keyring are left out: asking to unlock would hold the caller behind the
// keyring's password prompt.
[[nodiscard]] Result<std::vector<Key>> LoadKeyringKeys();

// Adds `key` as a new item.
[[nodiscard]] Status StoreKeyringKey(const Key& key);

}  // namespace corvimesh::platform::secrets
