// Per-user protection of the secrets the configuration keeps at rest.
//
// On Linux a secret is sealed with AES-256-GCM under a 32-byte key of the
// user's. The key is kept in the desktop's Secret Service when one answers,
// otherwise in an owner-only key file in the configuration folder; both are
// looked in before a new key is made. Values sealed under either key can be
// opened, so a secret sealed while the keyring was out of reach is still
// readable later. On Windows the system's Data Protection API (DPAPI) seals
// it under the user's logon instead, and neither keyring nor key file is
// used.
//
// The keyring is never asked to unlock: a locked keyring would hold start-up
// behind its password prompt. Its keys are left out while it is locked, and
// a blob that no known key opens makes the protector look in the keyring
// again (at most once per Keyring::retryAfter), so secrets become readable
// once the user unlocks it.
//
// Thread-safe: one protector may be used from any number of tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvimesh::platform {

// The blob does not open under any key of this user here (key gone,
// keyring locked, blob damaged).
inline const Error kErrSecretUnreadable{Tx("platform.secretUnreadable")};

// How long the Secret Service may take to answer before the key file is used.
inline constexpr std::chrono::seconds kSecretServiceTimeout{5};
// How often a blob that no known key opens sends the protector back to the
// keyring.
inline constexpr std::chrono::milliseconds kKeyringRetry{2000};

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

// Where the protector keeps keys besides the key file; tests pass fakes.
struct Keyring {
  // The keys kept there that can be read now, as 64 hex digits each; an
  // error when there is no keyring to ask.
  std::function<Result<std::vector<std::string>>()> load;
  // Keeps one more key there.
  std::function<Status(const std::string& keyText)> store;
  std::chrono::milliseconds retryAfter = kKeyringRetry;
};

// The desktop's Secret Service.
Keyring DesktopKeyring();

// The user's protector; `configDir` is where the key file lives.
std::unique_ptr<SecretProtector> NewUserSecretProtector(const std::string& configDir,
                                                        Keyring keyring = DesktopKeyring());

}  // namespace corvimesh::platform
