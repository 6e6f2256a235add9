// The user's secrets key and its text form, shared by the places that keep
// it (Secret Service, key file) and the sealing that uses it. Internal to
// platform.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvimesh::platform::secrets {

inline constexpr std::size_t kKeySize = 32;

// Wiped when dropped, so no copy of the key outlives its use.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key();
};

// Lower-case hex.
std::string Hex(std::span<const unsigned char> bytes);

// Keys are kept as 64 hex digits, in the key file and the Secret Service.
std::string KeyToText(const Key& key);
// Trailing newlines and spaces are ignored; nullopt for anything else that
// is not exactly a key.
std::optional<Key> KeyFromText(std::string_view text);

}  // namespace corvimesh::platform::secrets
