// Sealing a secret under the user's key: AES-256-GCM, the blob laid out as
// nonce (12 bytes) | ciphertext | tag (16 bytes). Internal to platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/secret_key_text.h"

namespace corvimesh::platform::secrets {

// A fresh random nonce each time.
[[nodiscard]] Result<std::string> Seal(const Key& key, std::string_view clear);

// nullopt when the blob was not sealed under `key` or has been altered.
std::optional<std::string> OpenWith(const Key& key, std::string_view blob);

}  // namespace corvimesh::platform::secrets
