#include "reflector/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <fmt/format.h>

#include "reflector/conn.h"

namespace corvimesh::reflector {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};

}  // namespace

CertPool certPoolFromPEM(std::string_view pem) {
  CertPool pool(sk_X509_new_null());
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return pool;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) sk_X509_push(pool.get(), cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return pool;
}

Result<SslPtr> NewClientTls() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(opensslError(UserText::Verbatim("SSL_CTX_new")));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));  // keeps its own reference to the context
  if (!ssl) return Fail(opensslError(UserText::Verbatim("SSL_new")));
  SSL_set_connect_state(ssl.get());
  return ssl;
}

Status verifyAgainstCA(SSL* tlsConn, const CertPool& pool) {
  X509* leaf = SSL_get0_peer_certificate(tlsConn);
  if (leaf == nullptr) return Fail(Tx("reflector.noServerCertificate"));

  CertPool intermediates(sk_X509_new_null());
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tlsConn)) {
    // On the client side the chain starts with the leaf.
    for (int i = 1; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      X509_up_ref(c);
      sk_X509_push(intermediates.get(), c);
    }
  }

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  for (int i = 0; i < sk_X509_num(pool.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(pool.get(), i));
  // Every certificate of the bundle is a trust anchor, self-signed or not.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates.get()) != 1) {
    return Fail(Tx("reflector.certificateWhy", {{"reason", opensslError(Tx("reflector.verifyImpossible"))}}));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(Tx("reflector.certificateWhy", {{"reason", X509_verify_cert_error_string(code)}}));
  }
  return {};
}

}  // namespace corvimesh::reflector
