#include "reflector/cipher.h"

#include <openssl/evp.h>

#include <memory>

namespace corvimesh::reflector {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int len(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::array<std::uint8_t, kIvLen> buildIV(ByteView seed, std::uint16_t clientID, std::uint32_t cntr) {
  std::array<std::uint8_t, kIvLen> iv{};
  for (std::size_t i = 0; i < kIvRandLen && i < seed.size(); ++i) iv[i] = seed[i];
  PutU16(std::span(iv).subspan(6), clientID);
  PutU32(std::span(iv).subspan(8), cntr);
  return iv;
}

Bytes buildAAD(std::uint32_t cntr) {
  Bytes b;
  AppendU32(b, cntr);
  return b;
}

Bytes buildInitialAAD(std::uint32_t cntr, std::uint16_t clientID) {
  Bytes b;
  AppendU32(b, cntr);
  AppendU16(b, clientID);
  return b;
}

Bytes payloadU16(std::uint16_t v) {
  Bytes b;
  AppendU16(b, v);
  return b;
}

Result<Bytes> encryptDatagram(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  if (key.size() != kKeyLen) return Fail(Tx("reflector.badKeyLength"));
  if (iv.size() != kIvLen) return Fail(Tx("reflector.badNonceLength"));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(aad.size() + kTagLen + plaintext.size());
  std::copy(aad.begin(), aad.end(), out.begin());
  int n = 0;
  std::uint8_t* ct = out.data() + aad.size() + kTagLen;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), len(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), ct, &n, plaintext.data(), len(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, len(kTagLen), out.data() + aad.size()) != 1) {
    return Fail(Tx("reflector.encryptFailed"));
  }
  return out;
}

std::optional<Decrypted> decryptDatagram(ByteView key, ByteView seed, ByteView datagram) {
  if (datagram.size() < kAadLen + kTagLen || key.size() != kKeyLen) return std::nullopt;
  Decrypted d;
  d.counter = GetU32(datagram);
  const auto iv = buildIV(seed, 0, d.counter);
  ByteView aad = datagram.first(kAadLen);
  ByteView tag = datagram.subspan(kAadLen, kTagLen);
  ByteView ct = datagram.subspan(kAadLen + kTagLen);
  d.plaintext.resize(ct.size());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  std::uint8_t tagCopy[kTagLen];
  std::copy(tag.begin(), tag.end(), tagCopy);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), len(aad.size())) != 1 ||
      (!ct.empty() && EVP_DecryptUpdate(ctx.get(), d.plaintext.data(), &n, ct.data(), len(ct.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, len(kTagLen), tagCopy) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), d.plaintext.data() + d.plaintext.size(), &n) != 1) {
    return std::nullopt;
  }
  return d;
}

std::optional<Bytes> audioFromPlaintext(ByteView plaintext) {
  if (plaintext.size() < 2 || GetU16(plaintext) != kUdpAudio) return std::nullopt;
  return parseAudioBody(plaintext.subspan(2));
}

std::optional<Bytes> parseAudioBody(ByteView body) {
  if (body.size() < 2) return std::nullopt;
  const std::size_t l = GetU16(body);
  if (body.size() < 2 + l) return std::nullopt;
  return Bytes(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(l));
}

bool appendAudioBody(Bytes& out, ByteView packet) {
  if (packet.size() > 0xFFFF) return false;
  out.reserve(out.size() + 2 + packet.size());
  AppendU16(out, static_cast<std::uint16_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return true;
}

}  // namespace corvimesh::reflector
