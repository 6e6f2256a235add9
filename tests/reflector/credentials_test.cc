/*
 * Checks that keys and certificates survive on disk per callsign and are handed out only where
 * they fit. The disk tests write through one Credentials object and read through a fresh one on
 * the same temporary folder, so a match shows that the files carried the state. A reversible fake
 * sealer makes the stored bytes predictable. Requests are read back with OpenSSL and signed by a
 * CA made during the test, which follows the path from key to request to certificate to identity.
 */
#include "reflector/credentials.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/config_dir.h"
#include "platform/secret_key.h"
#include "platform/test_env.h"
#include "reflector/test_crypto.h"

namespace corvimesh::reflector {
namespace {

using corvimesh::testing::TempDir;
using testing::RequestKey;
using testing::SignRequest;
using testing::TestPki;

// Seals by reversing behind a mark, so that the tests can see what reaches
// the disk and break it on purpose.
class FakeProtector final : public platform::SecretProtector {
 public:
  Result<std::string> Protect(std::string_view clear) override {
    return "sealed:" + std::string(clear.rbegin(), clear.rend());
  }
  Result<std::string> Unprotect(std::string_view blob) override {
    if (!blob.starts_with("sealed:")) return Fail(platform::kErrSecretUnreadable);
    // The mark is 7 characters long: "abc" is stored as "sealed:cba", loses the mark here and is
    // reversed back to "abc".
    blob.remove_prefix(7);
    return std::string(blob.rbegin(), blob.rend());
  }
};

std::shared_ptr<Credentials> open(const std::string& dir) {
  return Credentials::New(dir, std::make_shared<FakeProtector>());
}

// EVP_PKEY_eq compares the public parts, so the public key from a request can match a full key
// pair. It can also return negative values, hence the test for exactly 1.
bool sameKey(EVP_PKEY* a, EVP_PKEY* b) { return EVP_PKEY_eq(a, b) == 1; }

std::vector<std::string> emailsOf(const std::string& csrPEM) {
  BIO* bio = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<std::string> out;
  if (req == nullptr) return out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_EMAIL) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.rfc822Name)),
                       static_cast<std::size_t>(ASN1_STRING_length(n->d.rfc822Name)));
    }
  }
  // The decoded names and the extension stack are copies apart from the request, so each needs its
  // own free.
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  return out;
}

std::string subjectCN(const std::string& csrPEM) {
  BIO* bio = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Zero-filled, so a subject without a common name gives an empty string; a name over 63
  // characters is cut to leave room for the terminator.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  X509_REQ_free(req);
  return cn;
}

TEST(CredentialsTest, KeyIsRsa2048MadeOnceAndSealedAtRest) {
  TempDir tmp;
  auto first = open(tmp.path())->Key("yo3xyz");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(EVP_PKEY_get_base_id(first->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(first->get()), kRsaKeyBits);

  // A new object on the same folder (the next run of the program) finds it;
  // the callsign is matched upper-case.
  auto again = open(tmp.path())->Key("YO3XYZ");
  ASSERT_TRUE(again);
  EXPECT_TRUE(sameKey(first->get(), again->get()));

  auto onDisk = platform::ReadWholeFile(tmp.path() + "/YO3XYZ.key");
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(onDisk->starts_with("sealed:"));
  EXPECT_EQ(onDisk->find("PRIVATE KEY-----\n"), std::string::npos);
#ifndef _WIN32  // Windows has no mode bits: the file is in the user's own profile, sealed with DPAPI
  EXPECT_EQ(std::filesystem::status(tmp.path() + "/YO3XYZ.key").permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);
#endif

  // Another callsign has a key of its own.
  auto other = open(tmp.path())->Key("YO3ABC");
  ASSERT_TRUE(other);
  EXPECT_FALSE(sameKey(first->get(), other->get()));
}

TEST(CredentialsTest, UnreadableKeyIsSetAsideAndReplaced) {
  TempDir tmp;
  auto first = open(tmp.path())->Key("YO3XYZ");
  ASSERT_TRUE(first);
  // This text has a space where the mark has its colon, so Unprotect refuses it, just as if the
  // sealing key were lost.
  ASSERT_TRUE(platform::WritePrivateFile(tmp.path() + "/YO3XYZ.key", "sealed under a key that is gone"));

  auto fresh = open(tmp.path())->Key("YO3XYZ");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(sameKey(first->get(), fresh->get()));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/YO3XYZ.key.stricat"));
  // A third object must get the replacement key, which shows that it was saved and not made anew
  // for each caller.
  auto kept = open(tmp.path())->Key("YO3XYZ");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(sameKey(fresh->get(), kept->get()));
}

TEST(CredentialsTest, RequestCarriesCallsignKeyAndEmail) {
  auto creds = Credentials::InMemory();
  struct Case {
    const char* email;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"", {}}, Case{"yo3xyz@example.org", {"yo3xyz@example.org"}}}) {
    SCOPED_TRACE(c.email);
    auto pem = creds->Request("yo3xyz", c.email);
    ASSERT_TRUE(pem) << pem.error().message();
    EXPECT_EQ(subjectCN(*pem), "YO3XYZ");
    EXPECT_EQ(emailsOf(*pem), c.want);
    // The request must carry the key that Key returns for this callsign, since a certificate
    // issued from it is useless without the matching private key.
    auto key = creds->Key("YO3XYZ");
    ASSERT_TRUE(key);
    auto reqKey = RequestKey(*pem);
    ASSERT_TRUE(reqKey);
    EXPECT_TRUE(sameKey(reqKey.get(), key->get()));
  }
}

TEST(CredentialsTest, CertificateIsKeptPerReflectorCAForOurKeyOnly) {
  TempDir tmp;
  const TestPki pki = TestPki::Make("Credentials Test CA");
  const std::string digest = CaDigest(pki.caPEM);
  auto creds = open(tmp.path());
  auto csr = creds->Request("YO3XYZ", "");
  ASSERT_TRUE(csr);
  auto cert = SignRequest(pki, *csr);
  ASSERT_TRUE(cert);

  // A certificate for someone else's key is not kept.
  auto stranger = Credentials::InMemory()->Request("YO3XYZ", "");
  ASSERT_TRUE(stranger);
  auto foreign = SignRequest(pki, *stranger);
  EXPECT_FALSE(creds->KeepCertificate("YO3XYZ", digest, testing::CertPEM(foreign.get())));
  EXPECT_FALSE(creds->KeepCertificate("YO3XYZ", digest, "no certificate"));
  EXPECT_FALSE(creds->IdentityFor("YO3XYZ", digest));

  // Stored under the lower-case callsign and looked up in upper case through a new object, so both
  // the matching and the saving are tested.
  ASSERT_TRUE(creds->KeepCertificate("yo3xyz", digest, testing::CertPEM(cert.get())));
  auto id = open(tmp.path())->IdentityFor("YO3XYZ", digest);
  ASSERT_TRUE(id);
  EXPECT_EQ(X509_cmp(id->cert.get(), cert.get()), 0);
  auto key = creds->Key("YO3XYZ");
  EXPECT_TRUE(sameKey(id->key.get(), key->get()));
  // Another reflector (another CA) does not get it.
  EXPECT_FALSE(creds->IdentityFor("YO3XYZ", CaDigest(TestPki::Make("Other CA").caPEM)));

  // An expired one is kept but not presented.
  auto expired = SignRequest(pki, *csr, -60);
  ASSERT_TRUE(creds->KeepCertificate("YO3XYZ", digest, testing::CertPEM(expired.get())));
  // The valid certificate stored earlier under this callsign and digest is not offered either: the
  // newer one took its place.
  EXPECT_FALSE(creds->IdentityFor("YO3XYZ", digest));
}

TEST(CredentialsTest, DigestIsSha256OfTheBundleText) {
  EXPECT_EQ(CaDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The short form takes the first 16 of the 32 hex digits given here, in groups of four joined by
  // colons.
  EXPECT_EQ(ShortDigest("e3b0c44298fc1c149afbf4c8996fb924"), "e3b0:c442:98fc:1c14");
}

}  // namespace
}  // namespace corvimesh::reflector
