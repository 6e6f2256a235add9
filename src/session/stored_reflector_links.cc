#include "session/stored_reflector_links.h"

#include <filesystem>

#include "base/log.h"
#include "platform/secret_key.h"
#include "reflector/credentials.h"
#include "session/reflector_link.h"

namespace corvimesh::session {

std::string ProfileCaTrust::Kept() {
  auto p = store_.GetProfile(id_);
  return p ? p->CaDigest : std::string();
}

void ProfileCaTrust::Keep(const std::string& digest) {
  // Not kept: the next log-in trusts on first use again, which is no worse.
  if (auto s = store_.KeepCaDigest(id_, digest); !s) LogStderr("CA digest not kept: " + s.error().message());
}

void ProfileCaTrust::Offer(const std::string& digest) {
  if (auto s = store_.OfferCaDigest(id_, digest); !s) LogStderr("CA digest not offered: " + s.error().message());
}

ReflectorLinkFactory StoredReflectorLinks(store::Store& store) {
  const std::string configDir = std::filesystem::path(store.Path()).parent_path().string();
  // One for every link, so that concurrent first log-ins of a callsign make one key.
  auto keys = reflector::Credentials::New(configDir + "/" + std::string(reflector::kCredentialsDirName),
                                          platform::NewUserSecretProtector(configDir));
  return [&store, keys](audio::EngineInterface& engine, OnEvent onEvent) {
    ReflectorLinkOptions o;
    o.credentials = keys;
    o.caTrust = [&store](const store::Profile& p) -> std::shared_ptr<reflector::CaTrust> {
      return std::make_shared<ProfileCaTrust>(store, p.ID);
    };
    return NewReflectorLinkWithOptions(engine, std::move(onEvent), std::move(o));
  };
}

}  // namespace corvimesh::session
