#include "reflector/ca_trust.h"

#include <fmt/format.h>

#include "reflector/credentials.h"

namespace corvimesh::reflector {

Result<CaSeen> CheckCaBundle(CaTrust* trust, std::string_view pem) {
  CaSeen seen{CaDigest(pem), false};
  if (trust == nullptr) return seen;
  const std::string kept = trust->Kept();
  if (kept.empty()) {
    seen.firstUse = true;
    return seen;
  }
  if (kept == seen.digest) return seen;
  trust->Offer(seen.digest);
  return Fail(Error(Tx("reflector.caChangedTo", {{"why", kErrCaChanged.text()}, {"digest", ShortDigest(seen.digest)}}),
                    kErrCaChanged));
}

bool KeepOnFirstUse(CaTrust* trust, const CaSeen& seen) {
  if (trust == nullptr || !seen.firstUse) return false;
  trust->Keep(seen.digest);
  return true;
}

}  // namespace corvimesh::reflector
