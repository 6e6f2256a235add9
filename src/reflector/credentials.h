// The station's certificate material for reflectors, kept the way SvxLink's
// own node keeps it: one RSA-2048 key pair per callsign, made once and kept
// (sealed with the user's key, like the other secrets), and the certificate
// a reflector issued for that key, kept per reflector CA.
//
//   auto creds = reflector::Credentials::New(dir, std::move(protector));
//   auto pem = creds->Request("YO3XYZ", "yo3xyz@example.org");  // for ClientCsr
//   (void)creds->KeepCertificate("YO3XYZ", CaDigest(bundle), certPEM);
//   if (auto id = creds->IdentityFor("YO3XYZ", CaDigest(bundle))) ...  // TLS
//
// The key must not change between log-ins: a reflector compares a new
// request with the one it holds for the callsign, and every new key replaces
// the pending request there and mails its operator.
//
// Files in the folder: "<CALLSIGN>.key" (the sealed PEM key, owner-only) and
// "<CALLSIGN>-<first 16 hex digits of the CA digest>.crt" (PEM). A key file
// that no longer opens (user key lost) is set aside as "*.stricat" and a new
// key made, since the old one is of no use to anyone any more.
//
// Thread-safe: one object may serve any number of clients at once.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvimesh::platform {
class SecretProtector;
}

namespace corvimesh::reflector {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The folder beside the configuration file that holds the files.
inline constexpr std::string_view kCredentialsDirName = "certificate";

inline constexpr int kRsaKeyBits = 2048;

// SHA-256 of a CA bundle's PEM text, 64 lower-case hex digits: the same
// digest SvxLink's node compares its kept bundle by.
std::string CaDigest(std::string_view pem);

// A digest shortened for people: the first 16 hex digits in groups of four.
std::string ShortDigest(std::string_view digest);

class Credentials {
 public:
  // Keeps its files in `dir` (made owner-only when missing). An empty `dir`
  // keeps everything in memory for the object's lifetime (tests, and a
  // client built without a store).
  static std::shared_ptr<Credentials> New(std::string dir, std::shared_ptr<platform::SecretProtector> protector);
  static std::shared_ptr<Credentials> InMemory();

  // The callsign's key pair, made and kept on first use. Callsigns are
  // matched upper-case.
  [[nodiscard]] Result<PkeyPtr> Key(std::string_view callsign);

  // A PEM certificate request for that key, signed with SHA-256: subject
  // CN=callsign; a client certificate's usual extensions; `email`, when not
  // empty, as an e-mail subject alternative name.
  [[nodiscard]] Result<std::string> Request(std::string_view callsign, std::string_view email);

  // Keeps a certificate a reflector (known by its CA digest) issued. Refused
  // when it is unreadable or not for the callsign's key.
  [[nodiscard]] Status KeepCertificate(std::string_view callsign, std::string_view caDigest, std::string_view pem);

  struct Identity {
    X509Ptr cert;
    PkeyPtr key;
    // The issuing CAs the reflector sent after our certificate: it trusts
    // only its root, so the handshake presents them too.
    std::vector<X509Ptr> chain;
  };
  // The kept certificate for this reflector with its key, for the TLS
  // handshake; none when there is none, it does not match the key or it has
  // expired.
  std::optional<Identity> IdentityFor(std::string_view callsign, std::string_view caDigest);

  Credentials(std::string dir, std::shared_ptr<platform::SecretProtector> protector);

 private:
  // Needs mu_.
  Result<std::string> keyPEM(const std::string& callsign);
  std::string certPath(const std::string& callsign, std::string_view caDigest) const;

  const std::string dir_;
  const std::shared_ptr<platform::SecretProtector> protector_;
  std::mutex mu_;
  std::map<std::string, std::string> keys_;   // callsign -> key PEM, once loaded or made
  std::map<std::string, std::string> certs_;  // memory-only mode: callsign + digest -> PEM
};

}  // namespace corvimesh::reflector
