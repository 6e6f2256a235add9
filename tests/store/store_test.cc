#include "store/store.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/product.h"
#include "platform/config_dir.h"
#include "platform/secret_key.h"
#include "platform/test_env.h"
#include "store/file_format.h"
#include "test_dir.h"

namespace corvimesh::store {
namespace {

using corvimesh::testing::ScopedEnv;
using corvimesh::testing::TempDir;
namespace fs = std::filesystem;

using corvimesh::testing::ReadFile;
using corvimesh::testing::WriteFile;

std::string Golden(const std::string& name) { return ReadFile(std::string(CORVIMESH_STORE_GOLDEN_DIR) + "/" + name); }

// The quoted "prot1:..." values of a file, in order, with their offsets.
std::vector<std::pair<std::size_t, std::string>> ProtectedSpans(const std::string& text) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t at = text.find("\"prot1:"); at != std::string::npos; at = text.find("\"prot1:", at + 1)) {
    out.emplace_back(at, text.substr(at, text.find('"', at + 1) + 1 - at));
  }
  return out;
}

std::vector<std::string> ProtectedValues(const std::string& text) {
  std::vector<std::string> out;
  for (auto& [at, value] : ProtectedSpans(text)) out.push_back(value);
  return out;
}

// Protected values differ at every save (fresh nonce); goldens show them as
// "prot1:*".
std::string MaskProtected(std::string text) {
  auto spans = ProtectedSpans(text);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) text.replace(it->first, it->second.size(), "\"prot1:*\"");
  return text;
}

#ifndef _WIN32
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}
#endif

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> Open() {
    auto s = Store::OpenIn(dir_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string file() const { return dir_ + "/corvimesh.json"; }
  std::string keyFile() const { return dir_ + "/" + std::string(platform::kKeyFileName); }

  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // keys in the key file only
  TempDir tmp_;
  std::string dir_ = tmp_.path() + "/Roaming/Corvimesh";
};

TEST_F(StoreTest, FirstStartWritesDefaults) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path(), file());
  EXPECT_EQ(ReadFile(file()), Golden("first_start.json"));
#ifndef _WIN32  // no mode bits there: the folder inherits the user profile's owner-only access
  EXPECT_EQ(Mode(tmp_.path() + "/Roaming"), 0700u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(file()), 0600u);
#endif
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
  EXPECT_EQ(s->GetSettings().DmrMaster, kDefaultDmrMaster);
}

TEST_F(StoreTest, EditsGoldenAndSecretsProtected) {
  const Settings settings{"YO3ABC", "2260001", "", "", "parolă-hotspot", true};
  const Profile p1{"p1", "Ștefan <b>Țară</b> & Co", "DMR", "bm.example.ro", 62031, "2260001", "s3cret-dmr", "226", ""};
  Profile p2{"p2", "Reflector \"YO\" șăîâț", "ANALOG", "reflector.example.ro", 5300, "YO3ABC", "", "",
             "192.168.1.10", "yo3abc@example.ro"};
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SaveSettings(settings));
    ASSERT_TRUE(s->SaveProfile(p1));
    ASSERT_TRUE(s->SaveProfile(p2));
    ASSERT_TRUE(s->KeepCaDigest("p2", "0f1e"));
    ASSERT_TRUE(s->SaveTalkgroup({"2262", "București"}));
    ASSERT_TRUE(s->SaveTalkgroup({"91", "Worldwide <TG 91>"}));
    ASSERT_TRUE(s->DeleteTalkgroup("9"));
  }
  const std::string text = ReadFile(file());
  EXPECT_EQ(MaskProtected(text), Golden("after_edits.json"));
  EXPECT_EQ(text.find("s3cret-dmr"), std::string::npos);
  EXPECT_EQ(text.find("parolă-hotspot"), std::string::npos);

  // The protected values open again in the next run.
  auto s = Open();
  ASSERT_TRUE(s);
  Data want;
  p2.CaDigest = "0f1e";
  want.Profiles = {p1, p2};
  want.Talkgroups = {{"226", "România"}, {"2261", "România regional"}, {"91", "Worldwide <TG 91>"}, {"92", "Europa"},
                     {"2262", "București"}};
  want.Settings = settings;
  want.Settings.HotspotSuffix = "01";
  want.Settings.DmrMaster = kDefaultDmrMaster;
  EXPECT_EQ(s->Snapshot(), want);
  EXPECT_EQ(ReadFile(file()), text) << "opening writes nothing";
}

TEST_F(StoreTest, CaDigestsAreTheProgramsAndFollowTheReflector) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Profile form{.ID = "r", .Name = "R", .Host = "svx.example.ro", .Port = 5300, .Identity = "YO3ABC"};
  ASSERT_TRUE(s->SaveProfile(form));
  ASSERT_TRUE(s->KeepCaDigest("r", "aaaa"));
  // A form never sets them, whatever it sends.
  Profile edited = form;
  edited.Name = "R2";
  edited.CaDigest = "forged";
  ASSERT_TRUE(s->SaveProfile(edited));
  EXPECT_EQ(s->GetProfile("r")->CaDigest, "aaaa");

  ASSERT_TRUE(s->OfferCaDigest("r", "bbbb"));
  EXPECT_EQ(s->GetProfile("r")->CaDigest, "aaaa");
  EXPECT_EQ(s->GetProfile("r")->CaDigestNew, "bbbb");
  {
    auto again = Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetProfile("r")->CaDigestNew, "bbbb") << "read back from the file";
  }
  ASSERT_TRUE(s->AcceptCaDigest("r"));
  EXPECT_EQ(s->GetProfile("r")->CaDigest, "bbbb");
  EXPECT_EQ(s->GetProfile("r")->CaDigestNew, "");
  ASSERT_TRUE(s->AcceptCaDigest("r")) << "nothing offered: nothing changes";
  EXPECT_EQ(s->GetProfile("r")->CaDigest, "bbbb");

  // Another server is another CA.
  ASSERT_TRUE(s->OfferCaDigest("r", "cccc"));
  edited.Host = "other.example.ro";
  ASSERT_TRUE(s->SaveProfile(edited));
  EXPECT_EQ(s->GetProfile("r")->CaDigest, "");
  EXPECT_EQ(s->GetProfile("r")->CaDigestNew, "");

  EXPECT_TRUE(s->KeepCaDigest("deleted", "dddd"));
  EXPECT_FALSE(s->GetProfile("deleted"));
}

TEST_F(StoreTest, CorruptFileIsSetAsideAndReplacedByDefaults) {
  const std::string cases[] = {
      "{\"profiles\": [",
      "{\"profiles\": [{\"id\": \"a\", \"port\": \"62031\"}]}",
      "{} trailing",
  };
  for (const std::string& bad : cases) {
    fs::create_directories(dir_);
    WriteFile(file(), bad);
    WriteFile(file() + ".stricat", "an earlier one");
    auto s = Open();
    ASSERT_TRUE(s) << bad;
    EXPECT_EQ(ReadFile(file() + ".stricat"), bad);
    EXPECT_EQ(ReadFile(file()), Golden("first_start.json")) << bad;
    EXPECT_TRUE(s->Snapshot().Profiles.empty());
  }
}

TEST_F(StoreTest, OpenFailsWhenFolderOrFileCannotBeUsed) {
  fs::create_directories(dir_ + "/corvimesh.json");  // a folder where the file belongs: reading fails
  EXPECT_FALSE(Store::OpenIn(dir_).has_value());
  EXPECT_FALSE(fs::exists(file() + ".stricat")) << "an unreadable file is not corrupt";

  WriteFile(tmp_.path() + "/plain", "x");
  EXPECT_FALSE(Store::OpenIn(tmp_.path() + "/plain/Corvimesh").has_value());

  const std::string other = tmp_.path() + "/other";
  fs::create_directories(other + "/corvimesh.json.lock");  // the first save cannot lock the file
  EXPECT_FALSE(Store::OpenIn(other).has_value());
}

// With no place to keep a key, a secret cannot be protected: the save fails
// rather than write it in the clear, and the change stays in memory.
TEST_F(StoreTest, SecretIsNeverWrittenInTheClear) {
#ifdef _WIN32
  GTEST_SKIP() << "the user's key is kept by Windows (DPAPI), not in a file a test can take away";
#endif
  auto s = Open();
  ASSERT_TRUE(s);
  fs::create_directories(keyFile());
  const std::string before = ReadFile(file());
  EXPECT_FALSE(s->SaveProfile({.ID = "a", .Secret = "in-the-clear?"}).has_value());
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_EQ(s->GetProfile("a")->Secret, "in-the-clear?");
}

TEST_F(StoreTest, ReadsLenientlyAndFillsGapsInMemoryOnly) {
  const std::string text = R"({"PROFILES": [{"Id": "a", "NAME": "x", "port": 7, "Secret": null,
      "extra": {"k": [1, 2.5, {"z": null}]}}], "talkgroups": [], "settings": {"DMRID": "123",
      "pttToggle": true, "hotspotSuffix": "", "more": [true]}, "other": "ignored"})";
  fs::create_directories(dir_);
  WriteFile(file(), text);
  auto s = Open();
  ASSERT_TRUE(s);
  Data want;
  want.Profiles = {Profile{.ID = "a", .Name = "x", .Port = 7}};
  want.Talkgroups = {{"226", "România"}, {"2261", "România regional"}, {"91", "Worldwide"}, {"92", "Europa"},
                     {"9", "Local"}};
  want.Settings = Settings{.DmrID = "123", .HotspotSuffix = "01", .DmrMaster = std::string(kDefaultDmrMaster),
                           .PttToggle = true};
  EXPECT_EQ(s->Snapshot(), want);
  EXPECT_EQ(ReadFile(file()), text);
}

// The sound settings are optional keys: absent they read as defaults (an
// older file), set they round-trip, and only values off the default are written.
TEST_F(StoreTest, SoundSettingsRoundTripAndDefaultsStayUnwritten) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetSettings().MicGainDb, 6);
  EXPECT_TRUE(s->GetSettings().NoiseSuppression);
  EXPECT_EQ(ReadFile(file()).find("micGainDb"), std::string::npos);

  Settings set = s->GetSettings();
  set.InputDevice = "USB Audio: mic (hw:1,0)";
  set.VolumeDb = -12;
  set.NoiseSuppression = false;
  ASSERT_TRUE(s->SaveSettings(set));
  const std::string text = ReadFile(file());
  EXPECT_NE(text.find("\"inputDevice\": \"USB Audio: mic (hw:1,0)\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"volumeDb\": -12"), std::string::npos) << text;
  EXPECT_NE(text.find("\"noiseSuppression\": false"), std::string::npos) << text;
  EXPECT_EQ(text.find("outputDevice"), std::string::npos) << "defaults stay out of the file";
  EXPECT_EQ(text.find("micGainDb"), std::string::npos);

  auto again = Open();
  ASSERT_TRUE(again);
  const Settings got = again->GetSettings();
  EXPECT_EQ(got.InputDevice, "USB Audio: mic (hw:1,0)");
  EXPECT_EQ(got.OutputDevice, "");
  EXPECT_EQ(got.VolumeDb, -12);
  EXPECT_EQ(got.MicGainDb, 6);
  EXPECT_FALSE(got.NoiseSuppression);
}

TEST_F(StoreTest, EmptyListReadAsArrayStaysArrayUntilChanged) {
  fs::create_directories(dir_);
  WriteFile(file(), R"({"profiles": [], "talkgroups": null, "settings": {}})");
  auto s = Open();
  ASSERT_TRUE(s);
  // Deleting an id that does not exist succeeds and rewrites the file.
  ASSERT_TRUE(s->DeleteProfile("nobody"));
  std::string text = ReadFile(file());
  EXPECT_NE(text.find("\"profiles\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"Local\""), std::string::npos) << "default talkgroups reach the disk";

  ASSERT_TRUE(s->SaveProfile({.ID = "a"}));
  ASSERT_TRUE(s->DeleteProfile("a"));
  EXPECT_NE(ReadFile(file()).find("\"profiles\": null,\n"), std::string::npos);

  for (const Talkgroup& tg : s->Snapshot().Talkgroups) ASSERT_TRUE(s->DeleteTalkgroup(tg.ID));
  EXPECT_NE(ReadFile(file()).find("\"talkgroups\": null,\n"), std::string::npos);
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Snapshot().Talkgroups.size(), 5u) << "the defaults come back at the next start";
}

TEST_F(StoreTest, EmptyValuesKeepOrDefault) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SaveProfile({.ID = "a", .Name = "A", .Secret = "old"}));
  ASSERT_TRUE(s->SaveProfile({.ID = "b", .Name = "B"}));
  ASSERT_TRUE(s->SaveProfile({.ID = "a", .Name = "A2", .Secret = ""}));  // keeps "old", stays first
  ASSERT_TRUE(s->SaveTalkgroup({"91", "Mondial"}));
  ASSERT_TRUE(s->SaveSettings({.DmrMaster = "m:1", .DmrPassword = "pw"}));
  ASSERT_TRUE(s->SaveSettings({.Callsign = "YO3X", .HotspotSuffix = "", .DmrMaster = "", .DmrPassword = ""}));

  const Data d = s->Snapshot();
  ASSERT_EQ(d.Profiles.size(), 2u);
  EXPECT_EQ(d.Profiles[0], (Profile{.ID = "a", .Name = "A2", .Secret = "old"}));
  EXPECT_EQ(d.Profiles[1].Secret, "");
  EXPECT_EQ(d.Talkgroups[2], (Talkgroup{"91", "Mondial"})) << "renamed in place";
  EXPECT_EQ(d.Settings, (Settings{.Callsign = "YO3X", .HotspotSuffix = "01",
                                  .DmrMaster = std::string(kDefaultDmrMaster), .DmrPassword = "pw"}));
  EXPECT_EQ(s->GetProfile("a"), d.Profiles[0]);
  EXPECT_FALSE(s->GetProfile("A").has_value()) << "ids compare exactly";
}

TEST_F(StoreTest, PlainSecretsFromOlderFileAreProtectedAtNextSave) {
  fs::create_directories(dir_);
  const std::string text = R"({"profiles": [{"id": "a", "secret": "plain-one"}],
      "settings": {"dmrPassword": "plain-two"}})";
  WriteFile(file(), text);
  {
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetProfile("a")->Secret, "plain-one");
    EXPECT_EQ(ReadFile(file()), text);
    ASSERT_TRUE(s->SaveTalkgroup({"1", "x"}));
  }
  const std::string saved = ReadFile(file());
  EXPECT_EQ(saved.find("plain-"), std::string::npos);
  EXPECT_EQ(ProtectedValues(saved).size(), 2u);
  auto s = Open();
  EXPECT_EQ(s->GetProfile("a")->Secret, "plain-one");
  EXPECT_EQ(s->GetSettings().DmrPassword, "plain-two");
}

TEST_F(StoreTest, UnreadableSecretsSurviveEverySave) {
#ifdef _WIN32
  GTEST_SKIP() << "the user's key is kept by Windows (DPAPI), not in a file a test can take away";
#endif
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SaveProfile({.ID = "a", .Secret = "secret-a"}));
    ASSERT_TRUE(s->SaveProfile({.ID = "b", .Secret = "secret-b"}));
    ASSERT_TRUE(s->SaveSettings({.DmrPassword = "secret-pw"}));
  }
  // A damaged value is as unreadable as one whose key is gone.
  std::string text = ReadFile(file());
  const auto spanB = ProtectedSpans(text).at(1);
  text.replace(spanB.first, spanB.second.size(), "\"prot1:@@@\"");
  WriteFile(file(), text);
  const std::vector<std::string> before = ProtectedValues(text);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before[1], "\"prot1:@@@\"");

  const std::string key = ReadFile(keyFile());
  fs::remove(keyFile());  // the key is gone (or the keyring locked)
  {
    ::testing::internal::CaptureStderr();
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetProfile("a")->Secret, "");
    EXPECT_EQ(s->GetSettings().DmrPassword, "");
    ASSERT_TRUE(s->SaveProfile({.ID = "a", .Name = "renamed"}));
    ASSERT_TRUE(s->SaveSettings({.Callsign = "YO3X"}));
    ASSERT_TRUE(s->SaveTalkgroup({"1", "x"}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("3 saved password(s) cannot be opened"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "reported once: " << err;
    EXPECT_EQ(ProtectedValues(ReadFile(file())), before);
  }
  WriteFile(keyFile(), key);  // the keyring is back
  {
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetProfile("a")->Secret, "secret-a");
    EXPECT_EQ(s->GetProfile("a")->Name, "renamed");
    EXPECT_EQ(s->GetSettings().DmrPassword, "secret-pw");
    EXPECT_EQ(s->GetProfile("b")->Secret, "");
    ASSERT_TRUE(s->SaveProfile({.ID = "b", .Secret = "new-b"}));  // a new value replaces the unreadable one
  }
  EXPECT_EQ(Open()->GetProfile("b")->Secret, "new-b");
}

// Profiles deleted, added and edited around unreadable ones, in this copy
// and in another: each kept value stays with its profile.
TEST_F(StoreTest, UnreadableSecretsStayWithTheirProfile) {
#ifdef _WIN32
  GTEST_SKIP() << "the user's key is kept by Windows (DPAPI), not in a file a test can take away";
#endif
  {
    auto s = Open();
    ASSERT_TRUE(s);
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(s->SaveProfile({.ID = id, .Secret = std::string("s-") + id}));
  }
  const std::string key = ReadFile(keyFile());
  fs::remove(keyFile());
  {
    ::testing::internal::CaptureStderr();
    auto s = Open();
    auto other = Open();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s && other);
    ASSERT_TRUE(s->DeleteProfile("a"));
    ASSERT_TRUE(other->DeleteProfile("c"));
    ASSERT_TRUE(s->SaveProfile({.ID = "new", .Name = "new"}));
    ASSERT_TRUE(other->SaveProfile({.ID = "b", .Name = "renamed"}));
    ASSERT_TRUE(s->SaveProfile({.ID = "d", .Name = "renamed too"}));
  }
  WriteFile(keyFile(), key);
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Profile& p : s->Snapshot().Profiles) got.emplace_back(p.ID, p.Secret);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"b", "s-b"}, {"d", "s-d"}, {"new", ""}}));
  EXPECT_EQ(s->GetProfile("b")->Name, "renamed");
}

TEST_F(StoreTest, InvalidUtf8IsWrittenSoThatTheFileReadsBack) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SaveTalkgroup({"7", "a\xff" "b"}));
  }
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(file() + ".stricat"));
  EXPECT_EQ(s->Snapshot().Talkgroups.back().Name, "a\xEF\xBF\xBD" "b");
}

// Overlapping saves from several tasks: every state of the file a reader can
// see is one complete encoding, and the last one holds the latest data.
TEST_F(StoreTest, ConcurrentSavesLeaveOneCompleteLatestFile) {
  auto s = Open();
  ASSERT_TRUE(s);
  constexpr int kWriters = 4;
  constexpr int kRounds = 15;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> badReads{0};
  std::thread FrameReader([&] {
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      // Read as the program does: on Windows it lets a save replace the file
      // it has open.
      auto text = platform::ReadWholeFile(file());
      if (!text || !DecodeFile(*text)) badReads.fetch_add(1);
      reads.fetch_add(1);
#ifdef _WIN32
      // A file that is open cannot be replaced there (under Wine not even
      // with FILE_SHARE_DELETE): a reader that never lets go would hold
      // every save in its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(s->SaveProfile({.ID = id, .Name = "n" + id, .Secret = "s" + id}));
        EXPECT_TRUE(s->SaveTalkgroup({id, "tg" + id}));
        if (i % 2 == 1) {
          EXPECT_TRUE(s->DeleteTalkgroup(std::to_string(w) + "-" + std::to_string(i - 1)));
        }
        EXPECT_TRUE(s->SaveSettings({.Callsign = id, .DmrPassword = "pw" + id}));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  FrameReader.join();

  EXPECT_EQ(badReads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
  const Data latest = s->Snapshot();
  EXPECT_EQ(latest.Profiles.size(), static_cast<std::size_t>(kWriters * kRounds));
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Snapshot(), latest);
}

}  // namespace
}  // namespace corvimesh::store
