// Run by with_keyring.sh, on a private bus with a Secret Service of its own.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/secret_key.h"
#include "platform/test_env.h"

// libsecret's item proxies keep a few bytes each inside GIO until exit; not
// ours to free. GLib is built without frame pointers, so the leak's stack is
// only complete with the slow unwinder.
extern "C" const char* __lsan_default_suppressions() { return "leak:secret_item_new_for_dbus_path\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

#if defined(__SANITIZE_THREAD__)
// GLib is not built for ThreadSanitizer, which then misreads its worker
// threads' own locking.
extern "C" const char* __tsan_default_suppressions() { return "race:libglib-2.0.so\nrace:libgio-2.0.so\n"; }
#endif

namespace corvimesh::platform {
namespace {

using corvimesh::testing::ScopedEnv;
using corvimesh::testing::TempDir;

TEST(SecretServiceTest, KeyLivesInTheKeyringAndKeyFileKeysStillOpen) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "needs the private bus of with_keyring.sh";
  TempDir one, two;

  // A secret sealed while no keyring answered: its key is in the key file.
  std::string fromFile;
  {
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    fromFile = NewUserSecretProtector(one.path())->Protect("file-key").value();
  }
  ASSERT_TRUE(std::filesystem::exists(one.path() + "/" + std::string(kKeyFileName)));

  auto blob = NewUserSecretProtector(two.path())->Protect("keyring-key");
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_FALSE(std::filesystem::exists(two.path() + "/" + std::string(kKeyFileName)))
      << "with a keyring answering, no key file is made";

  // The keyring's key is the user's, whatever the folder; the key file's
  // key opens what was sealed under it.
  auto protector = NewUserSecretProtector(one.path());
  EXPECT_EQ(protector->Unprotect(*blob).value(), "keyring-key");
  EXPECT_EQ(protector->Unprotect(fromFile).value(), "file-key");
  EXPECT_EQ(NewUserSecretProtector(two.path())->Unprotect(protector->Protect("again").value()).value(), "again")
      << "new secrets use the keyring's key";
}

}  // namespace
}  // namespace corvimesh::platform
