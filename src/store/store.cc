#include "store/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/product.h"
#include "platform/config_dir.h"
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
  if (Status made = platform::MakePrivateDir(dir); !made) return Fail(made.error());
  std::unique_ptr<Store> s(new Store(dir + "/" + std::string(kFileName), platform::NewUserSecretProtector(dir)));

  auto text = platform::ReadWholeFile(s->path_);
  if (!text && !text.error().Is(platform::kErrFileNotFound)) return Fail(text.error());
  if (text) {
    auto file = DecodeFile(*text);
    if (file) {
      s->load(*std::move(file));
      return s;
    }
    // Set aside for the user to recover by hand; if that fails the bad file
    // is simply overwritten below.
    const std::string aside = s->path_ + std::string(kCorruptSuffix);
    LogStderr(fmt::format("{}: {}; moved to {}", s->path_, file.error().message(), aside));
    (void)platform::ReplaceFile(s->path_, aside);
  }
  s->state_->data = Defaults();
  if (Status saved = s->save(); !saved) return Fail(saved.error());
  return s;
}

void Store::load(FileData file) {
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
  if (unreadable > 0) {
    LogStderr(fmt::format("{}: {} saved password(s) cannot be opened with this user's key (key missing or keyring "
                          "locked); they read as empty and are kept in the file unchanged",
                          path_, unreadable));
  }

  // Gaps are filled in memory only; they reach the file with the next save.
  FillGaps(st.data);

  std::unique_lock lock(mu_);
  *state_ = std::move(st);
}

Status Store::save() {
  std::lock_guard saving(saveMu_);
  // Copied under saveMu_: whichever save runs last copies the latest data.
  State st;
  {
    std::shared_lock lock(mu_);
    st = *state_;
  }
  FileData file{std::move(st.data), st.profilesReadAsArray, st.talkgroupsReadAsArray};
  for (std::size_t i = 0; i < file.data.Profiles.size(); ++i) {
    if (Status ok = ToStoredForm(*protector_, file.data.Profiles[i].Secret, st.unreadableSecrets[i]); !ok) return ok;
  }
  if (Status ok = ToStoredForm(*protector_, file.data.Settings.DmrPassword, st.unreadablePassword); !ok) return ok;

  const std::string tmp = path_ + std::string(kTempSuffix);
  if (Status written = platform::WritePrivateFile(tmp, EncodeFile(file)); !written) return written;
  return platform::ReplaceFile(tmp, path_);
}

const std::string& Store::Path() const { return path_; }

Data Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_->data;
}

std::optional<Profile> Store::GetProfile(const std::string& id) const {
  std::shared_lock lock(mu_);
  const auto& ps = state_->data.Profiles;
  auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& p) { return p.ID == id; });
  if (it == ps.end()) return std::nullopt;
  return *it;
}

Settings Store::GetSettings() const {
  std::shared_lock lock(mu_);
  return state_->data.Settings;
}

Status Store::SaveProfile(Profile p) {
  {
    std::unique_lock lock(mu_);
    auto& ps = state_->data.Profiles;
    auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& q) { return q.ID == p.ID; });
    if (it != ps.end()) {
      std::string& unreadable = state_->unreadableSecrets[static_cast<std::size_t>(it - ps.begin())];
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
      state_->unreadableSecrets.emplace_back();
    }
    state_->profilesReadAsArray = false;
  }
  return save();
}

Status Store::changeProfile(const std::string& id, const std::function<void(Profile&)>& change) {
  {
    std::unique_lock lock(mu_);
    auto& ps = state_->data.Profiles;
    auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& q) { return q.ID == id; });
    if (it == ps.end()) return {};
    change(*it);
  }
  return save();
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
  {
    std::unique_lock lock(mu_);
    auto& ps = state_->data.Profiles;
    auto& unreadable = state_->unreadableSecrets;
    std::vector<Profile> keptProfiles;
    std::vector<std::string> keptUnreadable;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (ps[i].ID == id) continue;
      keptProfiles.push_back(std::move(ps[i]));
      keptUnreadable.push_back(std::move(unreadable[i]));
    }
    if (keptProfiles.size() != ps.size()) state_->profilesReadAsArray = false;
    ps = std::move(keptProfiles);
    unreadable = std::move(keptUnreadable);
  }
  return save();
}

Status Store::SaveTalkgroup(Talkgroup tg) {
  {
    std::unique_lock lock(mu_);
    auto& tgs = state_->data.Talkgroups;
    auto it = std::find_if(tgs.begin(), tgs.end(), [&](const Talkgroup& t) { return t.ID == tg.ID; });
    if (it != tgs.end()) {
      *it = std::move(tg);
    } else {
      tgs.push_back(std::move(tg));
    }
    state_->talkgroupsReadAsArray = false;
  }
  return save();
}

Status Store::DeleteTalkgroup(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    if (std::erase_if(state_->data.Talkgroups, [&](const Talkgroup& t) { return t.ID == id; }) > 0) {
      state_->talkgroupsReadAsArray = false;
    }
  }
  return save();
}

Status Store::SaveSettings(Settings s) {
  {
    std::unique_lock lock(mu_);
    Settings& cur = state_->data.Settings;
    if (s.DmrPassword.empty()) {
      s.DmrPassword = cur.DmrPassword;
    } else {
      state_->unreadablePassword.clear();
    }
    FillGaps(s);
    cur = std::move(s);
  }
  return save();
}

}  // namespace corvimesh::store
