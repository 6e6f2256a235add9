#include "platform/secret_key.h"

#include <windows.h>
#include <dpapi.h>

#include "base/windows_text.h"

// On Windows the system keeps the key: the Data Protection API seals a
// secret under the user's logon credentials, so only this user on this
// machine (or the user's roaming profile) can open it. No key of ours is
// made or stored.

namespace corvimesh::platform {
namespace {

// Mixed into every blob, so that another program calling the same API for
// this user cannot open ours without knowing it.
constexpr char kEntropy[] = "corvimesh configuration secrets";

DATA_BLOB BlobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes the system's output buffer, wiping it after the copy.
std::string TakeBlob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

class DpapiProtector final : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view clear) override {
    DATA_BLOB in = BlobOf(clear);
    DATA_BLOB entropy = BlobOf(std::string_view(kEntropy, sizeof kEntropy - 1));
    DATA_BLOB out{};
    // No prompt may ever hold the program.
    if (!::CryptProtectData(&in, L"Corvimesh", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail(Tx("platform.dpapiFailed", {{"reason", SystemErrorText(::GetLastError())}}));
    }
    return TakeBlob(out);
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    DATA_BLOB in = BlobOf(blob);
    DATA_BLOB entropy = BlobOf(std::string_view(kEntropy, sizeof kEntropy - 1));
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail(kErrSecretUnreadable);
    }
    return TakeBlob(out);
  }
};

}  // namespace

Keyring DesktopKeyring() {
  return Keyring{
      .load = []() -> Result<std::vector<std::string>> { return Fail(Tx("platform.noKeyringWindows")); },
      .store = [](const std::string&) -> Status { return Fail(Tx("platform.noKeyringWindows")); },
  };
}

std::unique_ptr<SecretProtector> NewUserSecretProtector(const std::string&, Keyring) {
  return std::make_unique<DpapiProtector>();
}

}  // namespace corvimesh::platform
