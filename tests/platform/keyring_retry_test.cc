// A keyring that is locked when the program starts and unlocked later.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret_key.h"
#include "platform/test_env.h"

namespace corvimesh::platform {
namespace {

using std::chrono::milliseconds;

// Keys kept "in the keyring"; a locked one answers with none of them.
class FakeKeyring : public std::enable_shared_from_this<FakeKeyring> {
 public:
  Keyring Access(milliseconds retryAfter) {
    auto self = shared_from_this();
    return Keyring{
        .load = [self]() -> Result<std::vector<std::string>> {
          std::lock_guard lock(self->mu_);
          ++self->loads_;
          if (self->locked_) return std::vector<std::string>{};
          return self->keys_;
        },
        .store = [self](const std::string& key) -> Status {
          std::lock_guard lock(self->mu_);
          self->keys_.push_back(key);
          return {};
        },
        .retryAfter = retryAfter,
    };
  }
  void SetLocked(bool locked) {
    std::lock_guard lock(mu_);
    locked_ = locked;
  }
  int Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> keys_;
  bool locked_ = false;
  int loads_ = 0;
};

TEST(KeyringRetryTest, SecretsOpenOnceTheKeyringIsUnlocked) {
  corvimesh::testing::TempDir sealerDir, readerDir;
  auto ring = std::make_shared<FakeKeyring>();
  auto blob = NewUserSecretProtector(sealerDir.path(), ring->Access(milliseconds(0)))->Protect("parolă");
  ASSERT_TRUE(blob) << blob.error().message();

  ring->SetLocked(true);
  auto reader = NewUserSecretProtector(readerDir.path(), ring->Access(milliseconds(100)));
  auto locked = reader->Unprotect(*blob);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(kErrSecretUnreadable));
  // Asked again only after the retry interval, not on every read.
  const int loads = ring->Loads();
  EXPECT_FALSE(reader->Unprotect(*blob));
  EXPECT_EQ(ring->Loads(), loads);

  ring->SetLocked(false);
  std::this_thread::sleep_for(milliseconds(150));
  auto opened = reader->Unprotect(*blob);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "parolă");
}

}  // namespace
}  // namespace corvimesh::platform
