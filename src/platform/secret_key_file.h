// The user's secrets key in an owner-only file in the configuration folder,
// for desktops without a Secret Service. Internal to platform.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/secret_key_text.h"

namespace corvimesh::platform::secrets {

// nullopt when there is no usable key file; an error when it cannot be read.
[[nodiscard]] Result<std::optional<Key>> LoadFileKey(const std::string& path);

// Puts `key` in the key file, whole or not at all. When another instance has
// made a good key file meanwhile, that key is kept and returned instead.
[[nodiscard]] Result<Key> KeepFileKey(const std::string& path, const Key& key);

}  // namespace corvimesh::platform::secrets
