#include "platform/secret_key_text.h"

#include <openssl/crypto.h>

namespace corvimesh::platform::secrets {

Key::~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

std::string KeyToText(const Key& key) { return Hex(key.bytes); }

std::optional<Key> KeyFromText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() != 2 * kKeySize) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key key;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

}  // namespace corvimesh::platform::secrets
