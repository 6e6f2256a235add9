#include "store/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/product.h"
#include "platform/config_dir.h"
#include "platform/file_lock.h"
#include "platform/secret_key.h"
#include "store/file_format.h"

namespace corvimesh::store {

// Everything the file holds, as kept in memory. Secrets are in the clear.
// A protected value from the file that this user's key cannot open is kept
// verbatim beside its field (whose clear value is then empty) and written
// back unchanged until the field is given a new value.
struct Store::State {
  Data data;
  std::vector<std::string> unreadableSecrets;  // one per profile, "" for a secret in the clear
  std::string unreadablePassword;
  bool profilesReadAsArray = false;
  bool talkgroupsReadAsArray = false;
};

namespace {

constexpr std::string_view kDefaultSuffix = "01";

// How a protected secret stands in the file.
constexpr std::string_view kProtectedPrefix = "prot1:";

std::vector<Talkgroup> DefaultTalkgroups() {
  return {{"226", "România"}, {"2261", "România regional"}, {"91", "Worldwide"}, {"92", "Europa"}, {"9", "Local"}};
}

// Empty settings fields take their defaults.
void FillGaps(Settings& s) {
  if (s.HotspotSuffix.empty()) s.HotspotSuffix = kDefaultSuffix;
  if (s.DmrMaster.empty()) s.DmrMaster = kDefaultDmrMaster;
}

// The same, and an empty talkgroup list takes the default one.
void FillGaps(Data& d) {
  if (d.Talkgroups.empty()) d.Talkgroups = DefaultTalkgroups();
  FillGaps(d.Settings);
}

Data Defaults() {
  Data d;
  FillGaps(d);
  return d;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes.
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Turns a secret field read from the file into its clear value. A value
// without the mark is a clear one from an older file and is taken as is (it
// is protected at the next save). False when a protected value cannot be
// opened: it then moves to `unreadable` and the field is left empty.
bool FromStoredForm(platform::SecretProtector& protector, std::string& field, std::string& unreadable) {
  if (!field.starts_with(kProtectedPrefix)) return true;
  if (auto blob = FromBase64(std::string_view(field).substr(kProtectedPrefix.size()))) {
    if (auto clear = protector.Unprotect(*blob)) {
      field = *std::move(clear);
      return true;
    }
  }
  unreadable = std::move(field);
  field.clear();
  return false;
}

// Turns a clear secret field into its stored form: the unreadable original
// when there is one, else the clear value protected (empty stays empty:
// nothing to hide).
Status ToStoredForm(platform::SecretProtector& protector, std::string& field, const std::string& unreadable) {
  if (!unreadable.empty()) {
    field = unreadable;
    return {};
  }
  if (field.empty()) return {};
  auto blob = protector.Protect(field);
  if (!blob) return Fail(blob.error());
  field = std::string(kProtectedPrefix) + Base64(*blob);
  return {};
}

}  // namespace

Store::Store(std::string path, std::unique_ptr<platform::SecretProtector> protector)
    : path_(std::move(path)), protector_(std::move(protector)), state_(std::make_unique<State>()) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open() { return OpenIn(platform::ConfigDir()); }

Result<std::unique_ptr<Store>> Store::OpenIn(const std::string& dir) {
  return OpenIn(dir, platform::NewUserSecretProtector(dir));
}

Result<std::unique_ptr<Store>> Store::OpenIn(const std::string& dir,
                                             std::unique_ptr<platform::SecretProtector> protector) {
  if (Status made = platform::MakePrivateDir(dir); !made) return Fail(made.error());
  std::unique_ptr<Store> s(new Store(dir + "/" + std::string(kFileName), std::move(protector)));

  auto text = platform::ReadWholeFile(s->path_);
  if (!text && !text.error().Is(platform::kErrFileNotFound)) return Fail(text.error());
  if (text) {
    auto file = DecodeFile(*text);
    if (file) {
      State st = s->decoded(*std::move(file), false);
      std::unique_lock lock(s->mu_);
      *s->state_ = std::move(st);
      return s;
    }
    // Set aside for the user to recover by hand; if that fails the bad file
    // is simply overwritten below.
    const std::string aside = s->path_ + std::string(kCorruptSuffix);
    LogStderr(fmt::format("{}: {}; moved to {}", s->path_, file.error().message(), aside));
    (void)platform::RenameOver(s->path_, aside);
  }
  s->state_->data = Defaults();
  // Another copy starting at the same moment may have written the file
  // meanwhile; its file then stands.
  if (Status saved = s->change([](State&) {}); !saved) return Fail(saved.error());
  return s;
}

Store::State Store::decoded(FileData file, bool quiet) const {
  State st;
  st.data = std::move(file.data);
  st.profilesReadAsArray = file.profilesReadAsArray;
  st.talkgroupsReadAsArray = file.talkgroupsReadAsArray;

  st.unreadableSecrets.resize(st.data.Profiles.size());
  int unreadable = 0;
  for (std::size_t i = 0; i < st.data.Profiles.size(); ++i) {
    if (!FromStoredForm(*protector_, st.data.Profiles[i].Secret, st.unreadableSecrets[i])) ++unreadable;
  }
  if (!FromStoredForm(*protector_, st.data.Settings.DmrPassword, st.unreadablePassword)) ++unreadable;
  if (unreadable > 0 && !quiet) {
    LogStderr(fmt::format("{}: {} saved password(s) cannot be opened with this user's key (key missing or keyring "
                          "locked); they read as empty, are kept in the file unchanged and are tried again later",
                          path_, unreadable));
  }

  // Gaps are filled in memory only; they reach the file with the next save.
  FillGaps(st.data);
  return st;
}

Status Store::change(const std::function<void(State&)>& edit) {
  std::lock_guard saving(saveMu_);
  auto fileLock = platform::FileLock::Acquire(path_ + std::string(kLockSuffix));
  State st;
  std::optional<State> onDisk;
  if (fileLock && !unsaved_) {
    if (auto text = platform::ReadWholeFile(path_)) {
      if (auto file = DecodeFile(*text)) onDisk = decoded(*std::move(file), true);
    }
  }
  if (onDisk) {
    st = *std::move(onDisk);
  } else {
    std::shared_lock lock(mu_);
    st = *state_;
  }
  edit(st);
  {
    std::unique_lock lock(mu_);
    *state_ = st;
  }
  // Without the lock the change stays in memory only: writing could undo
  // another copy's edit.
  Status written = fileLock ? write(std::move(st)) : Fail(fileLock.error());
  unsaved_ = !written;
  return written;
}

Status Store::write(State st) {
  FileData file{std::move(st.data), st.profilesReadAsArray, st.talkgroupsReadAsArray};
  for (std::size_t i = 0; i < file.data.Profiles.size(); ++i) {
    if (Status ok = ToStoredForm(*protector_, file.data.Profiles[i].Secret, st.unreadableSecrets[i]); !ok) return ok;
  }
  if (Status ok = ToStoredForm(*protector_, file.data.Settings.DmrPassword, st.unreadablePassword); !ok) return ok;

  const std::string tmp = platform::UniqueTempName(path_, kTempSuffix);
  Status written = platform::WritePrivateFile(tmp, EncodeFile(file));
  if (written) written = platform::RenameOver(tmp, path_);
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return written;
}

void Store::reopenSecrets() const {
  // index of the profile, or npos for the DMR password; the stored form
  constexpr std::size_t kPassword = std::string::npos;
  std::vector<std::pair<std::size_t, std::string>> pending;
  {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < state_->unreadableSecrets.size(); ++i) {
      if (!state_->unreadableSecrets[i].empty()) pending.emplace_back(i, state_->unreadableSecrets[i]);
    }
    if (!state_->unreadablePassword.empty()) pending.emplace_back(kPassword, state_->unreadablePassword);
  }
  for (auto& [index, stored] : pending) {
    std::string clear = stored;
    std::string stillUnreadable;
    if (!FromStoredForm(*protector_, clear, stillUnreadable)) continue;
    std::unique_lock lock(mu_);
    // Only if nothing replaced it meanwhile.
    if (index != kPassword && index >= state_->unreadableSecrets.size()) continue;
    std::string& unreadable = index == kPassword ? state_->unreadablePassword : state_->unreadableSecrets[index];
    if (unreadable != stored) continue;
    unreadable.clear();
    (index == kPassword ? state_->data.Settings.DmrPassword : state_->data.Profiles[index].Secret) = std::move(clear);
  }
}

const std::string& Store::Path() const { return path_; }

Data Store::Snapshot() const {
  reopenSecrets();
  std::shared_lock lock(mu_);
  return state_->data;
}

std::optional<Profile> Store::GetProfile(const std::string& id) const {
  reopenSecrets();
  std::shared_lock lock(mu_);
  const auto& ps = state_->data.Profiles;
  auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& p) { return p.ID == id; });
  if (it == ps.end()) return std::nullopt;
  return *it;
}

Settings Store::GetSettings() const {
  reopenSecrets();
  std::shared_lock lock(mu_);
  return state_->data.Settings;
}

Status Store::SaveProfile(Profile p) {
  return change([&](State& st) {
    auto& ps = st.data.Profiles;
    auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& q) { return q.ID == p.ID; });
    if (it != ps.end()) {
      std::string& unreadable = st.unreadableSecrets[static_cast<std::size_t>(it - ps.begin())];
      // An empty secret keeps the stored one, an unreadable one included.
      if (p.Secret.empty()) {
        p.Secret = it->Secret;
      } else {
        unreadable.clear();
      }
      if (p.Host == it->Host && p.Port == it->Port) {
        p.CaDigest = it->CaDigest;
        p.CaDigestNew = it->CaDigestNew;
      } else {
        p.CaDigest.clear();
        p.CaDigestNew.clear();
      }
      *it = std::move(p);
    } else {
      p.CaDigest.clear();
      p.CaDigestNew.clear();
      ps.push_back(std::move(p));
      st.unreadableSecrets.emplace_back();
    }
    st.profilesReadAsArray = false;
  });
}

Status Store::changeProfile(const std::string& id, const std::function<void(Profile&)>& edit) {
  return change([&](State& st) {
    auto& ps = st.data.Profiles;
    auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& q) { return q.ID == id; });
    if (it != ps.end()) edit(*it);
  });
}

Status Store::KeepCaDigest(const std::string& id, const std::string& digest) {
  return changeProfile(id, [&](Profile& p) {
    p.CaDigest = digest;
    p.CaDigestNew.clear();
  });
}

Status Store::OfferCaDigest(const std::string& id, const std::string& digest) {
  return changeProfile(id, [&](Profile& p) { p.CaDigestNew = digest; });
}

Status Store::AcceptCaDigest(const std::string& id) {
  return changeProfile(id, [](Profile& p) {
    if (p.CaDigestNew.empty()) return;
    p.CaDigest = std::move(p.CaDigestNew);
    p.CaDigestNew.clear();
  });
}

Status Store::DeleteProfile(const std::string& id) {
  return change([&](State& st) {
    auto& ps = st.data.Profiles;
    auto& unreadable = st.unreadableSecrets;
    std::vector<Profile> keptProfiles;
    std::vector<std::string> keptUnreadable;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (ps[i].ID == id) continue;
      keptProfiles.push_back(std::move(ps[i]));
      keptUnreadable.push_back(std::move(unreadable[i]));
    }
    if (keptProfiles.size() != ps.size()) st.profilesReadAsArray = false;
    ps = std::move(keptProfiles);
    unreadable = std::move(keptUnreadable);
  });
}

Status Store::SaveTalkgroup(Talkgroup tg) {
  return change([&](State& st) {
    auto& tgs = st.data.Talkgroups;
    auto it = std::find_if(tgs.begin(), tgs.end(), [&](const Talkgroup& t) { return t.ID == tg.ID; });
    if (it != tgs.end()) {
      *it = std::move(tg);
    } else {
      tgs.push_back(std::move(tg));
    }
    st.talkgroupsReadAsArray = false;
  });
}

Status Store::DeleteTalkgroup(const std::string& id) {
  return change([&](State& st) {
    if (std::erase_if(st.data.Talkgroups, [&](const Talkgroup& t) { return t.ID == id; }) > 0) {
      st.talkgroupsReadAsArray = false;
    }
  });
}

Status Store::SaveSettings(Settings s) {
  return change([&](State& st) {
    Settings& cur = st.data.Settings;
    if (s.DmrPassword.empty()) {
      s.DmrPassword = cur.DmrPassword;
    } else {
      st.unreadablePassword.clear();
    }
    FillGaps(s);
    cur = std::move(s);
  });
}

}  // namespace corvimesh::store
