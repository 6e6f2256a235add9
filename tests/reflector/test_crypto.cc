#include "reflector/test_crypto.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace corvimesh::reflector::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
    addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

TestPki TestPki::Make(const std::string& caName, bool withIntermediate) {
  TestPki p;
  p.caKey.reset(EVP_EC_gen("P-256"));
  p.serverKey.reset(EVP_EC_gen("P-256"));
  check(p.caKey && p.serverKey, "keys");
  p.caCert = makeCert(p.caKey.get(), caName, nullptr, nullptr, true, 1);
  X509* issuer = p.caCert.get();
  EVP_PKEY* issuerKey = p.caKey.get();
  if (withIntermediate) {
    p.intermediateKey.reset(EVP_EC_gen("P-256"));
    p.intermediateCert = makeCert(p.intermediateKey.get(), caName + " Intermediate", issuer, issuerKey, true, 3);
    issuer = p.intermediateCert.get();
    issuerKey = p.intermediateKey.get();
  }
  p.serverCert = makeCert(p.serverKey.get(), "reflector.test", issuer, issuerKey, false, 2);
  p.caPEM = CertPEM(p.caCert.get());
  return p;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

CertPtr SignRequest(const TestPki& pki, const std::string& csrPEM, long validSeconds) {
  BIO* bio = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (req == nullptr) return nullptr;
  KeyPtr key(X509_REQ_get_pubkey(req));
  CertPtr cert;
  if (key && X509_REQ_verify(req, key.get()) == 1) {
    cert.reset(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 10);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds);
    X509_set_pubkey(cert.get(), key.get());
    X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req));
    // With an intermediate, it signs as svxreflector's issuing CA does.
    X509* issuer = pki.intermediateCert ? pki.intermediateCert.get() : pki.caCert.get();
    EVP_PKEY* issuerKey = pki.intermediateCert ? pki.intermediateKey.get() : pki.caKey.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), issuer, NID_ext_key_usage, "clientAuth");
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
  }
  X509_REQ_free(req);
  return cert;
}

KeyPtr RequestKey(const std::string& csrPEM) {
  BIO* bio = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (req == nullptr) return nullptr;
  KeyPtr key(X509_REQ_get_pubkey(req));
  X509_REQ_free(req);
  return key;
}

Sealed GcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Sealed s;
  s.ciphertext.resize(plaintext.size() + 16);
  s.tag.resize(8);
  int n = 0, total = 0;
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1, "init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1, "ivlen");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1, "key");
  if (!aad.empty()) check(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1, "aad");
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), s.ciphertext.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1,
          "enc");
    total = n;
  }
  check(EVP_EncryptFinal_ex(ctx.get(), s.ciphertext.data() + total, &n) == 1, "final");
  s.ciphertext.resize(static_cast<std::size_t>(total + n));
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 8, s.tag.data()) == 1, "tag");
  return s;
}

std::optional<Bytes> GcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext, ByteView tag) {
  if (key.size() != 16 || tag.size() != 8) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(ciphertext.size() + 16);
  Bytes tagCopy(tag.begin(), tag.end());
  int n = 0, total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
    return std::nullopt;
  }
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
      return std::nullopt;
    }
    total = n;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 8, tagCopy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &n) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(total + n));
  return out;
}

Bytes HmacSha1(ByteView key, ByteView data) {
  Bytes out(20);
  std::size_t len = 0;
  static const unsigned char kZero = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.empty() ? &kZero : key.data(), key.size(),
            data.empty() ? &kZero : data.data(), data.size(), out.data(), out.size(), &len);
  out.resize(len);
  return out;
}

}  // namespace corvimesh::reflector::testing
