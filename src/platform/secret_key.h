// Per-user protection of the secrets the configuration keeps at rest.
//
// On Linux a secret is sealed with AES-256-GCM under a 32-byte key of the
// user's. The key is kept in the desktop's Secret Service when one answers,
// otherwise in an owner-only key file in the configuration folder; both are
// looked in before a new key is made. Values sealed under either key can be
// opened, so a secret sealed while the keyring was out of reach is still
// readable later. (Windows would use the system's DPAPI behind the same
// interface.)
//
// Thread-safe: one protector may be used from any number of tasks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimesh::platform {

// The blob does not open under any key of this user here (key gone,
// keyring locked, blob damaged).
inline const Error kErrSecretUnreadable{"protected secret cannot be opened with this user's key"};

// How long the Secret Service may take to answer before the key file is used.
inline constexpr std::chrono::seconds kSecretServiceTimeout{5};

// The key file beside the configuration when no Secret Service answers.
inline constexpr std::string_view kKeyFileName = "corvimesh.key";

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;

  // Binary blob that only this user can open. The first call may make and
  // store the user's key; an error means no key could be kept anywhere.
  [[nodiscard]] virtual Result<std::string> Protect(std::string_view clear) = 0;
  // The clear text of a blob from Protect; an error Is(kErrSecretUnreadable)
  // when no key of this user opens it.
  [[nodiscard]] virtual Result<std::string> Unprotect(std::string_view blob) = 0;
};

// The user's protector; `configDir` is where the key file lives.
std::unique_ptr<SecretProtector> NewUserSecretProtector(const std::string& configDir);

}  // namespace corvimesh::platform
