#include "hbp/messages.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>

namespace corvimesh::hbp {
namespace {

Bytes Tagged(std::string_view tag, RepeaterId id, std::size_t extra = 0) {
  Bytes out;
  out.reserve(tag.size() + 4 + extra);
  out.insert(out.end(), tag.begin(), tag.end());
  const auto idb = id.bytes();
  out.insert(out.end(), idb.begin(), idb.end());
  return out;
}

bool HasTag(ByteView d, std::string_view tag) {
  return d.size() >= tag.size() && std::equal(tag.begin(), tag.end(), d.begin());
}

// Byte length of the first `chars` UTF-8 characters of `s` (all of it if shorter).
std::size_t PrefixBytes(std::string_view s, std::size_t chars, std::size_t* counted) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  *counted = n;
  return i;
}

// Cut to `width` characters; pad with spaces on the given side to `width`.
void AppendText(std::string& out, std::string_view s, std::size_t width, bool left) {
  std::size_t chars = 0;
  const std::size_t bytes = PrefixBytes(s, width, &chars);
  const std::string pad(width - chars, ' ');
  if (!left) out += pad;
  out.append(s.substr(0, bytes));
  if (left) out += pad;
}

void AppendNumber(std::string& out, std::uint32_t v, int width) { out += fmt::format("{:0{}}", v, width); }

// Fixed-point with six decimals, zero-padded after any sign to `width`,
// then cut (never rounded) to `width` characters.
void AppendCoordinate(std::string& out, double v, std::size_t width) {
  const std::string text = fmt::format("{:0{}f}", v, width);
  AppendText(out, text, width, false);
}

void AppendChar(std::string& out, std::uint8_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {  // the character of that code, as UTF-8
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::array<std::uint8_t, 4> RepeaterId::bytes() const {
  std::array<std::uint8_t, 4> b{};
  PutU32(b, value);
  return b;
}

std::string Config::encode() const {
  std::string out;
  out.reserve(294);
  AppendText(out, Callsign, 8, true);
  AppendNumber(out, RXFrequency, 9);
  AppendNumber(out, TXFrequency, 9);
  AppendNumber(out, Power, 2);
  AppendNumber(out, ColorCode, 2);
  AppendCoordinate(out, Latitude, 8);
  AppendCoordinate(out, Longitude, 9);
  AppendNumber(out, Height, 3);
  AppendText(out, Location, 20, true);
  AppendText(out, Description, 19, true);
  AppendChar(out, Slots);
  AppendText(out, URL, 124, true);
  AppendText(out, SoftwareID, 40, true);
  AppendText(out, PackageID, 40, true);
  return out;
}

Bytes Login(RepeaterId id) { return Tagged("RPTL", id); }

Bytes AuthResponse(RepeaterId id, ByteView salt, std::string_view password) {
  Bytes input(salt.begin(), salt.end());
  input.insert(input.end(), password.begin(), password.end());
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(input.data(), input.size(), digest.data());
  Bytes out = Tagged("RPTK", id, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Bytes ConfigMessage(RepeaterId id, const Config& config) {
  const std::string text = config.encode();
  Bytes out = Tagged("RPTC", id, text.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes Ping(RepeaterId id) { return Tagged("RPTPING", id); }

Bytes Close(RepeaterId id) { return Tagged("RPTCL", id); }

Bytes OptionsMessage(RepeaterId id, std::string_view options) {
  Bytes out = Tagged("RPTO", id, options.size());
  out.insert(out.end(), options.begin(), options.end());
  return out;
}

Error BadDMRDSize(std::size_t got) {
  return Error(Tx("hbp.badDmrdSize", {{"why", kErrBadSize.text()}, {"got", got}, {"least", kDmrdMinSize}}), kErrBadSize);
}

Result<Packet> Classify(ByteView d) {
  if (d.empty()) return Fail(kErrShortPacket);
  if (HasTag(d, "DMRD")) {
    if (d.size() < kDmrdMinSize) return Fail(BadDMRDSize(d.size()));
    return Packet{kKindVoice, d};
  }
  struct Tag {
    std::string_view text;
    Kind kind;
  };
  static constexpr Tag kTags[] = {
      {"RPTACK", kKindAck}, {"MSTNAK", kKindNak}, {"MSTPONG", kKindPong}, {"MSTCL", kKindClosing}};
  for (const auto& t : kTags) {
    if (HasTag(d, t.text)) return Packet{t.kind, d.subspan(t.text.size())};
  }
  return Fail(kErrUnknownPacket);
}

}  // namespace corvimesh::hbp
