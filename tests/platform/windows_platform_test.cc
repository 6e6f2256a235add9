// The Windows platform layer against the real system calls (run under Wine
// in CI).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/windows_text.h"
#include "platform/config_dir.h"
#include "platform/file_lock.h"
#include "platform/secret_key.h"

namespace corvimesh::platform {
namespace {

class ScopedAppData {
 public:
  explicit ScopedAppData(const std::wstring& value) {
    if (const wchar_t* old = ::_wgetenv(L"APPDATA")) old_ = old;
    ::_wputenv_s(L"APPDATA", value.c_str());
  }
  ~ScopedAppData() { ::_wputenv_s(L"APPDATA", old_.c_str()); }

 private:
  std::wstring old_;
};

std::filesystem::path TempRoot() {
  // A user name outside the ANSI code page is what breaks narrow calls.
  auto dir = std::filesystem::temp_directory_path() /
             (L"corvimesh-Ștefan-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()));
  return dir;
}

TEST(WindowsPlatformTest, ConfigFolderUnderAppDataTakesUnicodePaths) {
  const auto root = TempRoot();
  ScopedAppData appdata(root.wstring() + L"\\Roaming");
  const std::string dir = ConfigDir();
  EXPECT_EQ(dir, WideToUtf8(root.wstring()) + "\\Roaming\\Corvimesh");

  ASSERT_TRUE(MakePrivateDir(dir).has_value());
  EXPECT_TRUE(MakePrivateDir(dir).has_value()) << "an existing folder is no error";
  EXPECT_TRUE(std::filesystem::is_directory(root / L"Roaming" / L"Corvimesh"));

  const std::string path = dir + "\\corvimesh.json";
  auto missing = ReadWholeFile(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrFileNotFound));

  // A save: temporary file, then renamed over the one being read.
  ASSERT_TRUE(WritePrivateFile(path, "first").has_value());
  ASSERT_TRUE(WritePrivateFile(path + ".tmp", std::string("second \xC8\x99\n", 10)).has_value());
  ASSERT_TRUE(RenameOver(path + ".tmp", path).has_value());
  auto text = ReadWholeFile(path);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, std::string("second \xC8\x99\n", 10));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Utf8ToWide(path + ".tmp"))));

  // A folder where a file is cannot be made.
  EXPECT_FALSE(MakePrivateDir(path).has_value());

  std::filesystem::remove_all(root);
}

TEST(WindowsPlatformTest, RenameOverWaitsForAReaderOfTheOldFile) {
  const auto root = TempRoot();
  std::filesystem::create_directories(root);
  const std::string path = WideToUtf8((root / L"corvimesh.json").wstring());
  ASSERT_TRUE(WritePrivateFile(path, "old").has_value());
  ASSERT_TRUE(WritePrivateFile(path + ".tmp", "new").has_value());
  // The C library opens files without FILE_SHARE_DELETE: nothing can be
  // renamed over one while it is open.
  FILE* reader = ::_wfopen(Utf8ToWide(path).c_str(), L"rb");
  ASSERT_NE(reader, nullptr);
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fclose(reader);
  });
  auto moved = RenameOver(path + ".tmp", path);
  EXPECT_TRUE(moved.has_value()) << moved.error().message();
  closer.join();
  auto text = ReadWholeFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "new");
  std::filesystem::remove_all(root);
}

TEST(WindowsPlatformTest, SecretsSealedForThisUserOnly) {
  auto protector = NewUserSecretProtector("unused");
  for (const std::string& clear : {std::string(), std::string("parola mea"), std::string(3000, 'k')}) {
    auto blob = protector->Protect(clear);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    EXPECT_EQ(blob->find("parola"), std::string::npos);
    // Another protector (the next start of the program) opens it.
    auto back = NewUserSecretProtector("unused")->Unprotect(*blob);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, clear);
  }
  // Whether a damaged blob is caught is the system's affair (Wine checks
  // less than Windows); what is no blob at all must be refused here.
  for (const std::string& bad : {std::string("not a blob"), std::string(), std::string(200, '\x01')}) {
    auto opened = protector->Unprotect(bad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(kErrSecretUnreadable));
  }
}

TEST(WindowsPlatformTest, FileLockExcludesAnotherHolder) {
  const auto root = TempRoot();
  std::filesystem::create_directories(root);
  const std::string path = WideToUtf8((root / L"corvimesh.json.lock").wstring());
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::atomic<bool> got{false};
  std::jthread other([&] {
    auto second = FileLock::Acquire(path);
    got = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load()) << "the second holder did not wait";
  first->reset();
  other.join();
  EXPECT_TRUE(got.load());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvimesh::platform
