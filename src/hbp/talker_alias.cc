#include "hbp/talker_alias.h"

#include <algorithm>

#include "dmrfec/bits.h"
#include "dmrfec/embedded_lc_decode.h"

namespace corvimesh::hbp {
namespace {

constexpr std::uint8_t kFlcoAliasHeader = 4;
constexpr std::uint8_t kFlcoAliasLastBlock = 7;
// The fragment's place in the burst: after the EMB's first half in the
// 48-bit middle field that follows the first 108 voice bits.
constexpr std::size_t kFragmentBit = 108 + 8;
// The alias text is one bit string: the last bit of the header's third
// byte, its six last bytes, then the seven last bytes of each block.
constexpr int kHeaderBits = 49;
constexpr int kBlockBits = 56;
constexpr int kAliasBits = kHeaderBits + 3 * kBlockBits;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Control characters (and C1 controls) never reach the screen.
bool Printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

// Keeps the well-formed sequences of UTF-8 text, drops the rest.
std::string CleanUtf8(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + extra >= in.size()) {
      ++i;
      continue;
    }
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const auto nb = static_cast<unsigned char>(in[i + k]);
      if ((nb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (nb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      ++i;
      continue;
    }
    if (Printable(c)) AppendUtf8(out, c);
    i += 1 + extra;
  }
  return out;
}

}  // namespace

std::optional<dmrfec::LinkControl> EmbeddedLcCollector::Feed(const Voice& v) {
  if (!v.IsVoiceContent()) return std::nullopt;
  const int burst = v.DataOrVoiceSeq;  // A..F as 0..5; B..E carry the fragments
  if (burst == 1) next_ = 0;
  if (burst < 1 || burst > 4 || burst - 1 != next_) {
    next_ = 0;
    return std::nullopt;
  }
  std::array<std::uint8_t, 8 * kPayloadSize> bits{};
  dmrfec::bytesToBits(v.Payload, bits);
  std::copy_n(bits.begin() + kFragmentBit, 32, fragments_[next_].begin());
  if (++next_ < 4) return std::nullopt;
  next_ = 0;
  return dmrfec::DecodeEmbeddedLC(fragments_);
}

void TalkerAliasReader::Reset() {
  for (auto& b : blocks_) b.reset();
  text_.clear();
}

bool TalkerAliasReader::Feed(const dmrfec::LinkControl& lc) {
  const bool protectedLC = (lc[0] & 0x80) != 0;
  const std::uint8_t flco = lc[0] & 0x3F;
  const std::uint8_t fid = lc[1];
  if (protectedLC || fid != 0 || flco < kFlcoAliasHeader || flco > kFlcoAliasLastBlock) return false;
  Block block;
  std::copy(lc.begin() + 2, lc.end(), block.begin());
  const int index = flco - kFlcoAliasHeader;
  // A different header starts another alias: the blocks so far belong to the old one.
  if (index == 0 && blocks_[0] && *blocks_[0] != block) {
    for (auto& b : blocks_) b.reset();
  }
  blocks_[index] = block;
  if (!blocks_[0]) return false;

  const std::uint8_t info = (*blocks_[0])[0];
  const auto format = static_cast<AliasFormat>(info >> 6);
  const int length = (info >> 1) & 0x1F;
  std::array<std::uint8_t, kAliasBits> bits{};
  int have = kHeaderBits;
  bits[0] = info & 1;
  dmrfec::bytesToBits(std::span<const std::uint8_t>(blocks_[0]->data() + 1, 6),
                      std::span<std::uint8_t>(bits.data() + 1, 48));
  for (int b = 1; b < 4 && blocks_[b]; ++b) {
    dmrfec::bytesToBits(*blocks_[b], std::span<std::uint8_t>(bits.data() + have, kBlockBits));
    have += kBlockBits;
  }
  auto value = [&](int from, int width) {
    unsigned v = 0;
    for (int i = 0; i < width; ++i) v = (v << 1) | bits[from + i];
    return v;
  };

  // Character width and where the characters begin: 7-bit text starts at
  // the header's odd bit, the byte formats after it.
  const int width = format == kAlias7Bit ? 7 : format == kAliasUtf16 ? 16 : 8;
  const int start = format == kAlias7Bit ? 0 : 1;
  const int chars = std::min(length, (kAliasBits - start) / width);
  if (start + chars * width > have) return false;  // blocks still to come

  std::string text;
  if (format == kAliasUtf8) {
    std::string raw;
    for (int i = 0; i < chars; ++i) raw.push_back(static_cast<char>(value(start + 8 * i, 8)));
    text = CleanUtf8(raw);
  } else {
    for (int i = 0; i < chars; ++i) {
      char32_t c = value(start + width * i, width);
      if (format == kAliasUtf16 && c >= 0xD800 && c <= 0xDBFF && i + 1 < chars) {
        const char32_t low = value(start + width * (i + 1), width);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // a lone surrogate
      if (Printable(c)) AppendUtf8(text, c);
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text == text_) return false;
  text_ = std::move(text);
  return true;
}

}  // namespace corvimesh::hbp
