#include "store/store.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/product.h"
#include "platform/config_dir.h"
#include "platform/secret_key.h"
#include "store/defaults.h"
#include "store/file_format.h"
#include "store/sealed_secrets.h"

namespace corvimesh::store {

// Everything the file holds, as kept in memory. Secrets are in the clear;
// those that could not be opened are kept in `unreadable`.
struct Store::State {
  Data data;
  UnreadableSecrets unreadable;
  bool profilesReadAsArray = false;
  bool talkgroupsReadAsArray = false;
};

Store::Store(std::string path, std::unique_ptr<platform::SecretProtector> protector)
    : file_(std::move(path)), protector_(std::move(protector)), state_(std::make_unique<State>()) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open() { return OpenIn(platform::ConfigDir()); }

Result<std::unique_ptr<Store>> Store::OpenIn(const std::string& dir) {
  return OpenIn(dir, platform::NewUserSecretProtector(dir));
}

Result<std::unique_ptr<Store>> Store::OpenIn(const std::string& dir,
                                             std::unique_ptr<platform::SecretProtector> protector) {
  if (Status made = platform::MakePrivateDir(dir); !made) return Fail(made.error());
  std::unique_ptr<Store> s(new Store(dir + "/" + std::string(kFileName), std::move(protector)));

  auto text = s->file_.Read();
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
    LogStderr(fmt::format("{}: {}; moved to {}{}", s->Path(), file.error().message(), s->Path(), kCorruptSuffix));
    (void)s->file_.SetAside();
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
  st.unreadable = UnreadableSecrets::Open(*protector_, st.data);
  if (!st.unreadable.empty() && !quiet) {
    LogStderr(fmt::format("{}: {} saved password(s) cannot be opened with this user's key (key missing or keyring "
                          "locked); they read as empty, are kept in the file unchanged and are tried again later",
                          Path(), st.unreadable.size()));
  }
  // Gaps are filled in memory only; they reach the file with the next save.
  FillGaps(st.data);
  return st;
}

Status Store::change(const std::function<void(State&)>& edit) {
  std::lock_guard saving(saveMu_);
  auto fileLock = file_.Lock();
  State st;
  std::optional<State> onDisk;
  if (fileLock && !unsaved_) {
    if (auto text = file_.Read()) {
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
  if (Status ok = st.unreadable.Seal(*protector_, st.data); !ok) return ok;
  return file_.Replace(EncodeFile({std::move(st.data), st.profilesReadAsArray, st.talkgroupsReadAsArray}));
}

void Store::reopenSecrets() const {
  UnreadableSecrets kept;
  {
    std::shared_lock lock(mu_);
    if (state_->unreadable.empty()) return;
    kept = state_->unreadable;
  }
  auto opened = kept.TryAgain(*protector_);
  if (opened.empty()) return;
  std::unique_lock lock(mu_);
  for (auto& o : opened) state_->unreadable.Apply(std::move(o), state_->data);
}

const std::string& Store::Path() const { return file_.Path(); }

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
      // An empty secret keeps the stored one, an unreadable one included.
      if (p.Secret.empty()) {
        p.Secret = it->Secret;
      } else {
        st.unreadable.Forget(p.ID);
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
    if (std::erase_if(st.data.Profiles, [&](const Profile& p) { return p.ID == id; }) > 0) {
      st.profilesReadAsArray = false;
    }
    st.unreadable.ForgetAll(id);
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
      st.unreadable.ForgetPassword();
    }
    FillGaps(s);
    cur = std::move(s);
  });
}

}  // namespace corvimesh::store
