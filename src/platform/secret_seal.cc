#include "platform/secret_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace corvimesh::platform::secrets {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> Seal(const Key& key, std::string_view clear) {
  std::string out(kNonceSize + clear.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(out);
  unsigned char* body = nonce + kNonceSize;
  CipherCtx ctx;
  int len = 0;
  const bool ok = ctx.get() != nullptr && RAND_bytes(nonce, kNonceSize) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
                  (clear.empty() || EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(clear),
                                                      static_cast<int>(clear.size())) == 1) &&
                  EVP_EncryptFinal_ex(ctx.get(), body + clear.size(), &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + clear.size()) == 1;
  if (!ok) return Fail(Tx("platform.sealFailed"));
  return out;
}

std::optional<std::string> OpenWith(const Key& key, std::string_view blob) {
  if (blob.size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t n = blob.size() - kNonceSize - kTagSize;
  const unsigned char* nonce = Bytes(blob);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(nonce + kNonceSize + n, kTagSize, tag.begin());
  std::string out(n, '\0');
  CipherCtx ctx;
  int len = 0;
  const bool ok =
      ctx.get() != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, nonce + kNonceSize, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace corvimesh::platform::secrets
