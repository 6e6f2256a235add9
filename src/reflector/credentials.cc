#include "reflector/credentials.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/config_dir.h"
#include "platform/secret_key.h"
#include "reflector/conn.h"

namespace corvimesh::reflector {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

// A callsign as part of a file name: letters, digits and '-' stay, anything
// else (a '/' of "YO3XYZ/P") becomes '_' and its hex code.
std::string fileStem(const std::string& callsign) {
  std::string out;
  for (unsigned char c : callsign) {
    if (std::isalnum(c) != 0 || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("_{:02x}", c);
    }
  }
  return out;
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

PkeyPtr keyFromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

// Every certificate of `pem`, in order; empty when the first does not read.
std::vector<X509Ptr> certsFromPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  ERR_clear_error();
  return out;
}

X509Ptr certFromPEM(std::string_view pem) {
  auto certs = certsFromPEM(pem);
  return certs.empty() ? nullptr : std::move(certs.front());
}

Result<std::string> newKeyPEM() {
  PkeyPtr key(EVP_RSA_gen(kRsaKeyBits));
  if (!key) return Fail(Tx("reflector.rsaKey", {{"reason", opensslError(Tx("reflector.error"))}}));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Tx("reflector.rsaKey", {{"reason", opensslError(Tx("reflector.error"))}}));
  }
  return bioText(out.get());
}

bool addExtension(STACK_OF(X509_EXTENSION) * exts, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str());
  if (ext == nullptr) return false;
  sk_X509_EXTENSION_push(exts, ext);
  return true;
}

}  // namespace

std::string CaDigest(std::string_view pem) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(pem.data(), pem.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string ShortDigest(std::string_view digest) {
  std::string out;
  for (std::size_t i = 0; i < 16 && i < digest.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ':';
    out += digest[i];
  }
  return out;
}

std::shared_ptr<Credentials> Credentials::New(std::string dir, std::shared_ptr<platform::SecretProtector> protector) {
  return std::make_shared<Credentials>(std::move(dir), std::move(protector));
}

std::shared_ptr<Credentials> Credentials::InMemory() { return New("", nullptr); }

Credentials::Credentials(std::string dir, std::shared_ptr<platform::SecretProtector> protector)
    : dir_(std::move(dir)), protector_(std::move(protector)) {}

std::string Credentials::certPath(const std::string& callsign, std::string_view caDigest) const {
  return fmt::format("{}/{}-{}.crt", dir_, fileStem(callsign), caDigest.substr(0, 16));
}

Result<std::string> Credentials::keyPEM(const std::string& callsign) {
  if (auto it = keys_.find(callsign); it != keys_.end()) return it->second;
  if (dir_.empty() || !protector_) {
    auto made = newKeyPEM();
    if (!made) return made;
    return keys_[callsign] = *made;
  }

  const std::string path = fmt::format("{}/{}.key", dir_, fileStem(callsign));
  auto blob = platform::ReadWholeFile(path);
  if (blob) {
    auto clear = protector_->Unprotect(*blob);
    if (clear && keyFromPEM(*clear)) return keys_[callsign] = *clear;
    const std::string aside = path + ".stricat";
    LogStderr(fmt::format("{}: the key does not open with this user's key; moved to {}, a new one is made", path,
                          aside));
    (void)platform::RenameOver(path, aside);
  } else if (!blob.error().Is(platform::kErrFileNotFound)) {
    return Fail(blob.error());
  }

  if (auto made = platform::MakePrivateDir(dir_); !made) return Fail(made.error());
  auto pem = newKeyPEM();
  if (!pem) return pem;
  auto sealed = protector_->Protect(*pem);
  if (!sealed) return Fail(Wrap(Tx("reflector.keyNotSealed"), sealed.error()));
  if (auto w = platform::WritePrivateFile(path, *sealed); !w) return Fail(w.error());
  return keys_[callsign] = *pem;
}

Result<PkeyPtr> Credentials::Key(std::string_view callsign) {
  std::lock_guard lock(mu_);
  auto pem = keyPEM(AsciiUpper(callsign));
  if (!pem) return Fail(pem.error());
  PkeyPtr key = keyFromPEM(*pem);
  if (!key) return Fail(Tx("reflector.keyUnreadable"));
  return key;
}

Result<std::string> Credentials::Request(std::string_view callsign, std::string_view email) {
  const std::string cn = AsciiUpper(callsign);
  auto key = Key(cn);
  if (!key) return Fail(key.error());
  auto failed = [] { return Fail(Tx("reflector.csrFailed", {{"reason", opensslError(Tx("reflector.error"))}})); };

  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) return failed();
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return failed();
  }
  // What SvxLink's node asks for; a reflector copies only the alternative
  // names into the certificate, but some check them.
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree> exts(sk_X509_EXTENSION_new_null());
  bool ok = exts && addExtension(exts.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(exts.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement") &&
            addExtension(exts.get(), NID_ext_key_usage, "clientAuth");
  if (ok && !email.empty()) ok = addExtension(exts.get(), NID_subject_alt_name, "email:" + std::string(email));
  if (!ok || X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key->get()) != 1 ||
      X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
    return failed();
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return failed();
  return bioText(out.get());
}

Status Credentials::KeepCertificate(std::string_view callsign, std::string_view caDigest, std::string_view pem) {
  const std::string cs = AsciiUpper(callsign);
  X509Ptr cert = certFromPEM(pem);
  if (!cert) return Fail(Tx("reflector.certUnreadable"));
  auto key = Key(cs);
  if (!key) return Fail(key.error());
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key->get()) != 1) {
    ERR_clear_error();
    return Fail(Tx("reflector.certNotOurs"));
  }
  std::lock_guard lock(mu_);
  if (dir_.empty()) {
    certs_[cs + "|" + std::string(caDigest)] = std::string(pem);
    return {};
  }
  if (auto made = platform::MakePrivateDir(dir_); !made) return Fail(made.error());
  const std::string path = certPath(cs, caDigest);
  if (auto w = platform::WritePrivateFile(path + ".tmp", pem); !w) return w;
  return platform::RenameOver(path + ".tmp", path);
}

std::optional<Credentials::Identity> Credentials::IdentityFor(std::string_view callsign, std::string_view caDigest) {
  const std::string cs = AsciiUpper(callsign);
  std::string pem;
  {
    std::lock_guard lock(mu_);
    if (dir_.empty()) {
      auto it = certs_.find(cs + "|" + std::string(caDigest));
      if (it == certs_.end()) return std::nullopt;
      pem = it->second;
    } else {
      auto text = platform::ReadWholeFile(certPath(cs, caDigest));
      if (!text) return std::nullopt;
      pem = *std::move(text);
    }
  }
  auto certs = certsFromPEM(pem);
  if (certs.empty() || X509_cmp_current_time(X509_get0_notAfter(certs.front().get())) <= 0) return std::nullopt;
  auto key = Key(cs);
  if (!key || EVP_PKEY_eq(X509_get0_pubkey(certs.front().get()), key->get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  X509Ptr cert = std::move(certs.front());
  certs.erase(certs.begin());
  return Identity{std::move(cert), *std::move(key), std::move(certs)};
}

}  // namespace corvimesh::reflector
