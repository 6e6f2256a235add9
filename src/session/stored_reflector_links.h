// The program's reflector links: the station's key and certificates kept in
// the configuration folder, each profile's CA digest kept in the store.
#pragma once

#include <string>

#include "reflector/ca_trust.h"
#include "session/link.h"
#include "store/store.h"

namespace corvimesh::session {

// A profile's kept CA digest, read and written through the store, so that
// every attempt (reconnects included) sees what the last one kept.
class ProfileCaTrust final : public reflector::CaTrust {
 public:
  ProfileCaTrust(store::Store& store, std::string profileID) : store_(store), id_(std::move(profileID)) {}
  std::string Kept() override;
  void Keep(const std::string& digest) override;
  void Offer(const std::string& digest) override;

 private:
  store::Store& store_;
  const std::string id_;
};

// `store` must outlive every link the factory makes.
ReflectorLinkFactory StoredReflectorLinks(store::Store& store);

}  // namespace corvimesh::session
