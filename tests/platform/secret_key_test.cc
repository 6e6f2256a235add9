#include "platform/secret_key.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_env.h"

#if defined(__SANITIZE_THREAD__)
// GLib (used by the Secret Service client) is not built for ThreadSanitizer,
// which then misreads its worker threads' own locking.
extern "C" const char* __tsan_default_suppressions() { return "race:libglib-2.0.so\n"; }
#endif

namespace corvimesh::platform {
namespace {

using corvimesh::testing::ScopedEnv;
using corvimesh::testing::TempDir;

// No test may reach a real keyring: without a session bus only the key file
// is used.
class SecretKeyTest : public ::testing::Test {
 protected:
  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  TempDir tmp_;
  std::string keyFile() const { return tmp_.path() + "/" + std::string(kKeyFileName); }
};

TEST_F(SecretKeyTest, RoundTripsAndPersistsTheKey) {
  auto protector = NewUserSecretProtector(tmp_.path());
  for (const std::string& clear : std::vector<std::string>{"", "parolă-ștearsă", std::string(1000, 'k')}) {
    auto blob = protector->Protect(clear);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->find(clear.empty() ? "\x01\x02\x03" : clear), std::string::npos);
    EXPECT_EQ(protector->Unprotect(*blob).value(), clear);
  }
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later run finds the same key.
  auto blob = protector->Protect("YO3ABC").value();
  EXPECT_EQ(NewUserSecretProtector(tmp_.path())->Unprotect(blob).value(), "YO3ABC");
}

TEST_F(SecretKeyTest, DamagedBlobOrMissingKeyIsUnreadable) {
  auto blob = NewUserSecretProtector(tmp_.path())->Protect("secret").value();
  auto protector = NewUserSecretProtector(tmp_.path());
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = protector->Unprotect(bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_TRUE(r.error().Is(kErrSecretUnreadable));
  }
  EXPECT_FALSE(protector->Unprotect(blob.substr(0, 27)).has_value());

  std::filesystem::remove(keyFile());
  auto fresh = NewUserSecretProtector(tmp_.path());
  EXPECT_TRUE(fresh->Unprotect(blob).error().Is(kErrSecretUnreadable));
  // A new key is made for new secrets; the old blob stays unreadable.
  EXPECT_EQ(fresh->Unprotect(fresh->Protect("new").value()).value(), "new");
  EXPECT_FALSE(fresh->Unprotect(blob).has_value());
}

TEST_F(SecretKeyTest, UnreachableSecretServiceFallsBackToKeyFile) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_.path() + "/no-bus");
  auto protector = NewUserSecretProtector(tmp_.path());
  auto blob = protector->Protect("x");
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_TRUE(std::filesystem::exists(keyFile()));
  EXPECT_EQ(protector->Unprotect(*blob).value(), "x");
}

}  // namespace
}  // namespace corvimesh::platform
