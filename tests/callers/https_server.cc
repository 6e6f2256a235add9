#include "callers/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>
#include <chrono>
#include <thread>

#include <httplib.h>

namespace corvimesh::callers::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null, else a server certificate for this machine.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (issuer == nullptr) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string WritePem(X509* cert, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "ca file");
  PEM_write_X509(f, cert);
  std::fclose(f);
  return path;
}

}  // namespace

struct HttpsServer::Impl {
  Key caKey, serverKey;
  Cert caCert, serverCert;
  std::unique_ptr<httplib::SSLServer> http;
  std::thread task;
};

std::unique_ptr<HttpsServer> HttpsServer::Start(const std::string& dir) {
  std::unique_ptr<HttpsServer> s(new HttpsServer);
  s->impl_ = std::make_unique<Impl>();
  Impl& i = *s->impl_;
  i.caKey.reset(EVP_EC_gen("P-256"));
  i.serverKey.reset(EVP_EC_gen("P-256"));
  Check(i.caKey && i.serverKey, "keys");
  i.caCert = MakeCert(i.caKey.get(), "Corvimesh Test CA", nullptr, nullptr, 1);
  i.serverCert = MakeCert(i.serverKey.get(), "127.0.0.1", i.caCert.get(), i.caKey.get(), 2);
  s->caFile_ = WritePem(i.caCert.get(), dir + "/ca.pem");
  i.http = std::make_unique<httplib::SSLServer>(i.serverCert.get(), i.serverKey.get());
  Check(i.http->is_valid(), "ssl server");
  return s;
}

HttpsServer::~HttpsServer() {
  if (impl_->task.joinable()) {
    impl_->http->stop();
    impl_->task.join();
  }
}

httplib::SSLServer& HttpsServer::Routes() { return *impl_->http; }

void HttpsServer::Listen() {
  port_ = impl_->http->bind_to_any_port("127.0.0.1");
  Check(port_ > 0, "bind");
  impl_->task = std::thread([this] { impl_->http->listen_after_bind(); });
  // stop() before the listening loop has begun is lost and leaves it in
  // accept() for good: return only once it runs.
  for (int i = 0; i < 5000 && !impl_->http->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Check(impl_->http->is_running(), "listen");
}

std::string HttpsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string WriteStrangerCa(const std::string& dir) {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  Cert ca = MakeCert(key.get(), "Stranger CA", nullptr, nullptr, 9);
  return WritePem(ca.get(), dir + "/stranger.pem");
}

std::unique_ptr<HttpsServer> ServeList(const std::string& dir, const std::string& path, std::string body,
                                       std::string type, const std::string& gonePath) {
  auto server = HttpsServer::Start(dir);
  server->Routes().Get(path, [body = std::move(body), type = std::move(type)](const httplib::Request&,
                                                                               httplib::Response& w) {
    w.set_content(body, type);
  });
  server->Routes().Get(gonePath, [](const httplib::Request&, httplib::Response& w) { w.status = 404; });
  server->Routes().Get("/page.html", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("<html>mentenanță</html>", "text/html");
  });
  server->Listen();
  return server;
}

}  // namespace corvimesh::callers::testing
