// Test-side cryptography, written against OpenSSL directly so that the
// tests check the library's layouts with code of their own: a CA and a
// server certificate made at test time, AES-128-GCM with an 8-byte tag, and
// HMAC-SHA1.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "base/byte_order.h"

namespace corvimesh::reflector::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A CA, and a server certificate it signed, directly or (with an
// intermediate) through an intermediate CA that the server sends along.
struct TestPki {
  KeyPtr caKey;
  CertPtr caCert;
  KeyPtr intermediateKey;
  CertPtr intermediateCert;  // null without an intermediate
  KeyPtr serverKey;
  CertPtr serverCert;
  std::string caPEM;

  static TestPki Make(const std::string& caName, bool withIntermediate = false);
};

std::string CertPEM(X509* cert);

// A client certificate for the key and subject of a PEM certificate request,
// signed by `pki`'s CA (its intermediate, when it has one) as a reflector
// signs one; valid from an hour ago for
// `validSeconds` (negative: already expired). Null when the request does not
// parse or its signature is wrong.
CertPtr SignRequest(const TestPki& pki, const std::string& csrPEM, long validSeconds = 3600L * 24);

// The public key of a PEM certificate request; null when it does not parse.
KeyPtr RequestKey(const std::string& csrPEM);

struct Sealed {
  Bytes ciphertext;
  Bytes tag;  // 8 bytes
};
Sealed GcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
std::optional<Bytes> GcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext, ByteView tag);

Bytes HmacSha1(ByteView key, ByteView data);

}  // namespace corvimesh::reflector::testing
