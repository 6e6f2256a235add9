// Secrets sealed under a key the store cannot reach at start (keyring
// locked) become readable once it can, without opening the store again.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/secret_key.h"
#include "platform/test_env.h"
#include "store/store.h"

namespace corvimesh::store {
namespace {

// Seals by prefixing; opens only while unlocked.
class LockableProtector : public platform::SecretProtector {
 public:
  explicit LockableProtector(std::shared_ptr<std::atomic<bool>> locked) : locked_(std::move(locked)) {}
  Result<std::string> Protect(std::string_view clear) override { return "sealed:" + std::string(clear); }
  Result<std::string> Unprotect(std::string_view blob) override {
    if (*locked_ || !blob.starts_with("sealed:")) return Fail(platform::kErrSecretUnreadable);
    return std::string(blob.substr(7));
  }

 private:
  std::shared_ptr<std::atomic<bool>> locked_;
};

TEST(LockedKeyringTest, SecretsBecomeReadableOnceUnlocked) {
  corvimesh::testing::TempDir tmp;
  auto locked = std::make_shared<std::atomic<bool>>(false);
  {
    auto s = Store::OpenIn(tmp.path(), std::make_unique<LockableProtector>(locked));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->SaveProfile({.ID = "p1", .Secret = "parola-p1"}));
    ASSERT_TRUE((*s)->SaveSettings({.DmrPassword = "parola-dmr"}));
  }

  *locked = true;
  auto s = Store::OpenIn(tmp.path(), std::make_unique<LockableProtector>(locked));
  ASSERT_TRUE(s);
  Store& store = **s;
  EXPECT_EQ(store.GetProfile("p1")->Secret, "");
  EXPECT_EQ(store.GetSettings().DmrPassword, "");

  *locked = false;
  EXPECT_EQ(store.GetProfile("p1")->Secret, "parola-p1");
  EXPECT_EQ(store.GetSettings().DmrPassword, "parola-dmr");
  EXPECT_EQ(store.Snapshot().Profiles.at(0).Secret, "parola-p1");
}

}  // namespace
}  // namespace corvimesh::store
