#include "store/sealed_secrets.h"

#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "platform/secret_key.h"

namespace corvimesh::store {
namespace {

// How a sealed secret stands in the file.
constexpr std::string_view kSealedPrefix = "prot1:";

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

// The clear value of a field as read from the file; nullopt when it is
// sealed and cannot be opened.
std::optional<std::string> OpenedValue(platform::SecretProtector& protector, const std::string& stored) {
  if (!stored.starts_with(kSealedPrefix)) return stored;
  if (auto blob = FromBase64(std::string_view(stored).substr(kSealedPrefix.size()))) {
    if (auto clear = protector.Unprotect(*blob)) return *std::move(clear);
  }
  return std::nullopt;
}

// Opens `field` in place; what cannot be opened moves to `unreadable`.
void OpenField(platform::SecretProtector& protector, std::string& field, std::string& unreadable) {
  if (auto clear = OpenedValue(protector, field)) {
    field = *std::move(clear);
    return;
  }
  unreadable = std::move(field);
  field.clear();
}

// The stored form of a clear field: the unreadable original when there is
// one, else the value sealed (empty stays empty: nothing to hide).
Status SealField(platform::SecretProtector& protector, std::string& field, const std::string& unreadable) {
  if (!unreadable.empty()) {
    field = unreadable;
    return {};
  }
  if (field.empty()) return {};
  auto blob = protector.Protect(field);
  if (!blob) return Fail(blob.error());
  field = std::string(kSealedPrefix) + Base64(*blob);
  return {};
}

}  // namespace

std::size_t UnreadableSecrets::size() const {
  std::size_t n = password_.empty() ? 0 : 1;
  for (const auto& [id, values] : profiles_) {
    for (const std::string& v : values) n += v.empty() ? 0 : 1;
  }
  return n;
}

void UnreadableSecrets::Forget(const std::string& id) {
  const auto it = profiles_.find(id);
  if (it != profiles_.end() && !it->second.empty()) it->second.front().clear();
}

UnreadableSecrets UnreadableSecrets::Open(platform::SecretProtector& protector, Data& data) {
  UnreadableSecrets book;
  for (Profile& p : data.Profiles) {
    std::string unreadable;
    OpenField(protector, p.Secret, unreadable);
    auto& values = book.profiles_[p.ID];
    values.push_back(std::move(unreadable));
  }
  std::erase_if(book.profiles_, [](const auto& entry) {
    for (const std::string& v : entry.second) {
      if (!v.empty()) return false;
    }
    return true;
  });
  OpenField(protector, data.Settings.DmrPassword, book.password_);
  return book;
}

Status UnreadableSecrets::Seal(platform::SecretProtector& protector, Data& data) const {
  std::map<std::string, std::size_t> seen;  // profiles of each id so far
  static const std::string kNone;
  for (Profile& p : data.Profiles) {
    const std::size_t n = seen[p.ID]++;
    const auto it = profiles_.find(p.ID);
    const std::string& unreadable = it != profiles_.end() && n < it->second.size() ? it->second[n] : kNone;
    if (Status ok = SealField(protector, p.Secret, unreadable); !ok) return ok;
  }
  return SealField(protector, data.Settings.DmrPassword, password_);
}

std::vector<UnreadableSecrets::Opened> UnreadableSecrets::TryAgain(platform::SecretProtector& protector) const {
  std::vector<Opened> out;
  for (const auto& [id, values] : profiles_) {
    for (std::size_t n = 0; n < values.size(); ++n) {
      if (values[n].empty()) continue;
      if (auto clear = OpenedValue(protector, values[n])) out.push_back({id, n, values[n], *std::move(clear)});
    }
  }
  if (!password_.empty()) {
    if (auto clear = OpenedValue(protector, password_)) out.push_back({"", 0, password_, *std::move(clear)});
  }
  return out;
}

void UnreadableSecrets::Apply(Opened opened, Data& data) {
  if (opened.id.empty()) {
    if (password_ != opened.sealed) return;
    password_.clear();
    data.Settings.DmrPassword = std::move(opened.clear);
    return;
  }
  const auto it = profiles_.find(opened.id);
  if (it == profiles_.end() || opened.nth >= it->second.size() || it->second[opened.nth] != opened.sealed) return;
  std::size_t n = 0;
  for (Profile& p : data.Profiles) {
    if (p.ID != opened.id || n++ != opened.nth) continue;
    p.Secret = std::move(opened.clear);
    it->second[opened.nth].clear();
    break;
  }
}

}  // namespace corvimesh::store
