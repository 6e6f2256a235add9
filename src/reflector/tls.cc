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
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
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

Result<SslPtr> newClientTLS() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(opensslError("SSL_CTX_new"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));  // keeps its own reference to the context
  if (!ssl) return Fail(opensslError("SSL_new"));
  SSL_set_connect_state(ssl.get());
  return ssl;
}

corvimesh::Status verifyAgainstCA(SSL* tlsConn, const CertPool& pool) {
  X509* leaf = SSL_get0_peer_certificate(tlsConn);
  if (leaf == nullptr) return Fail("serverul n-a trimis niciun certificat");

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
    return Fail(fmt::format("certificat: {}", opensslError("verificare imposibilă")));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(fmt::format("certificat: {}", X509_verify_cert_error_string(code)));
  }
  return {};
}

Result<std::string> makeCSR(std::string_view callsign) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(fmt::format("cheie ECDSA: {}", opensslError("eroare")));
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) return Fail(opensslError("X509_REQ_new"));
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(callsign.data()),
                                 static_cast<int>(callsign.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail(fmt::format("cererea de certificat: {}", opensslError("eroare")));
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return Fail(fmt::format("cererea de certificat: {}", opensslError("eroare")));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace corvimesh::reflector
