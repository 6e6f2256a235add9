// Trust on first use of a reflector's CA bundle. The bundle comes from the
// reflector itself over the still plain connection, so the only defence
// against a man in the middle is noticing that it changed: the digest seen
// at the first log-in is kept (with the profile) and a later bundle with
// another digest is refused until the user accepts it.
//
//   auto seen = CheckCaBundle(trust, bundle);  // kErrCaChanged: refused, offered
//   ... TLS handshake, chain verified against the bundle ...
//   if (KeepOnFirstUse(trust, *seen)) note("... reținut ...");
//
// Thread notes: called from the client's log-in task; implementations must
// be safe to call from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimesh::reflector {

// A refused bundle; the text tells the user where to accept it.
inline const Error kErrCaChanged{Tx("reflector.caChanged")};

class CaTrust {
 public:
  virtual ~CaTrust() = default;
  // The digest kept for this reflector; empty before the first log-in.
  virtual std::string Kept() = 0;
  // A bundle with this digest passed the first log-in: keep it.
  virtual void Keep(const std::string& digest) = 0;
  // A bundle with this digest was refused: offer it to the user.
  virtual void Offer(const std::string& digest) = 0;
};

// One log-in's look at a bundle: its digest, and whether none was kept yet.
struct CaSeen {
  std::string digest;
  bool firstUse = false;  // keep `digest` once TLS stands on the bundle
};

// Takes a bundle whose digest is the kept one, or any bundle when none is
// kept yet (or `trust` is null). A bundle with another digest is offered to
// the user and refused with kErrCaChanged, naming its short digest.
[[nodiscard]] Result<CaSeen> CheckCaBundle(CaTrust* trust, std::string_view pem);

// The server proved it holds a certificate of the bundle: a first-use
// digest is kept now. True when it was.
bool KeepOnFirstUse(CaTrust* trust, const CaSeen& seen);

// Kept in memory only, starting from `kept`.
class MemoryCaTrust final : public CaTrust {
 public:
  explicit MemoryCaTrust(std::string kept = {}) : kept_(std::move(kept)) {}
  std::string Kept() override;
  void Keep(const std::string& digest) override;
  void Offer(const std::string& digest) override;
  std::string Offered();

 private:
  std::mutex mu_;
  std::string kept_, offered_;
};

inline std::string MemoryCaTrust::Kept() {
  std::lock_guard lock(mu_);
  return kept_;
}
inline void MemoryCaTrust::Keep(const std::string& digest) {
  std::lock_guard lock(mu_);
  kept_ = digest;
}
inline void MemoryCaTrust::Offer(const std::string& digest) {
  std::lock_guard lock(mu_);
  offered_ = digest;
}
inline std::string MemoryCaTrust::Offered() {
  std::lock_guard lock(mu_);
  return offered_;
}

}  // namespace corvimesh::reflector
