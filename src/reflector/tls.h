// TLS pieces of the control session: the reflector's own CA bundle as the
// trust roots, the client-side TLS setup and the chain check. The station's
// own key and certificate request are in credentials.h.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "reflector/conn.h"

namespace corvimesh::reflector {

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertPool = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Every parsable "CERTIFICATE" block of `pem`; other blocks and broken
// certificates are skipped. Empty when none is readable.
CertPool certPoolFromPEM(std::string_view pem);

// A TLS client for the control connection: library default versions and
// suites, no server name indication, and no judgement of the server's
// certificate during the handshake (verifyAgainstCA does that afterwards).
[[nodiscard]] Result<SslPtr> NewClientTls();

// Checks the chain the server presented against `pool`: the leaf must chain
// to one of the pool's certificates through the others the server sent. Any
// extended key usage is accepted and no host name is checked: the bundle
// comes from the reflector itself, not from a public CA.
[[nodiscard]] Status verifyAgainstCA(SSL* tlsConn, const CertPool& pool);

}  // namespace corvimesh::reflector
