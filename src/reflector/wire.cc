#include "reflector/wire.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace corvimesh::reflector {

corvimesh::Status reader::need(std::size_t n) const {
  if (remaining() < n) return Fail(fmt::format("date insuficiente: cer {} octeti, mai am {}", n, remaining()));
  return {};
}

Result<std::uint16_t> reader::u16() {
  if (auto s = need(2); !s) return Fail(s.error());
  std::uint16_t v = GetU16(data_.subspan(off_));
  off_ += 2;
  return v;
}

Result<std::uint32_t> reader::u32() {
  if (auto s = need(4); !s) return Fail(s.error());
  std::uint32_t v = GetU32(data_.subspan(off_));
  off_ += 4;
  return v;
}

Result<Bytes> reader::bytes() {
  auto len = u16();
  if (!len) return Fail(len.error());
  if (auto s = need(*len); !s) return Fail(s.error());
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(off_), data_.begin() + static_cast<std::ptrdiff_t>(off_ + *len));
  off_ += *len;
  return out;
}

Result<std::string> reader::str() {
  auto b = bytes();
  if (!b) return Fail(b.error());
  return std::string(b->begin(), b->end());
}

writer& writer::u16(std::uint16_t v) {
  AppendU16(buf_, v);
  return *this;
}

writer& writer::u32(std::uint32_t v) {
  AppendU32(buf_, v);
  return *this;
}

writer& writer::str(std::string_view s) {
  AppendU16(buf_, static_cast<std::uint16_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

writer& writer::bytes(ByteView b) {
  AppendU16(buf_, static_cast<std::uint16_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

namespace {
constexpr std::string_view kNodeInformation = "{}";
}  // namespace

Bytes encodeProtoVer() { return encodeProtoVerAt(protoMajor, protoMinor); }

Bytes encodeProtoVerAt(std::uint16_t major, std::uint16_t minor) {
  return writer().u16(msgProtoVer).u16(major).u16(minor).take();
}

Bytes encodeHeartbeat() { return writer().u16(msgHeartbeat).take(); }

Bytes authDigest(std::string_view authKey, ByteView challenge) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  // HMAC refuses a null key pointer even with length 0.
  static const unsigned char kEmpty = 0;
  const void* key = authKey.empty() ? &kEmpty : static_cast<const void*>(authKey.data());
  static const unsigned char kNoData = 0;
  const unsigned char* data = challenge.empty() ? &kNoData : challenge.data();
  HMAC(EVP_sha1(), key, static_cast<int>(authKey.size()), data, challenge.size(), md.data(), &mdLen);
  return Bytes(md.begin(), md.begin() + mdLen);
}

Bytes encodeAuthResponse(std::string_view callsign, std::string_view authKey, ByteView challenge) {
  Bytes digest = authDigest(authKey, challenge);
  return writer().u16(msgAuthResponse).str(callsign).bytes(digest).take();
}

Bytes encodeStartEncryptionRequest() { return writer().u16(msgStartEncryptionRequest).take(); }

Bytes encodeClientCsr(std::string_view pem) { return writer().u16(msgClientCsr).str(pem).take(); }

Bytes encodeCABundleRequest() { return writer().u16(msgCABundleRequest).take(); }

Bytes encodeSelectTG(std::uint32_t tg) { return writer().u16(msgSelectTG).u32(tg).take(); }

Bytes encodeNodeInfo(ByteView ivRand, ByteView key) {
  return writer().u16(msgNodeInfo).bytes(ivRand).bytes(key).str(kNodeInformation).take();
}

Bytes encodeNodeInfoPlain() { return writer().u16(msgNodeInfo).str(kNodeInformation).take(); }

std::string msgName(std::uint16_t t) {
  switch (t) {
    case msgHeartbeat: return "Heartbeat";
    case msgProtoVer: return "ProtoVer";
    case msgProtoVerDowngrade: return "ProtoVerDowngrade";
    case msgAuthChallenge: return "AuthChallenge";
    case msgAuthOk: return "AuthOk";
    case msgError: return "Error";
    case msgStartEncryption: return "StartEncryption";
    case msgClientCsrRequest: return "ClientCsrRequest";
    case msgClientCert: return "ClientCert";
    case msgCAInfo: return "CAInfo";
    case msgCABundle: return "CABundle";
    case msgServerInfo: return "ServerInfo";
    case msgNodeList: return "NodeList";
    case msgTalkerStart: return "TalkerStart";
    case msgTalkerStop: return "TalkerStop";
    case msgStartUdpEncryption: return "StartUdpEncryption";
    default: return fmt::format("necunoscut({})", t);
  }
}

Bytes frame(ByteView payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  AppendU32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Bytes> readFrame(const ReadFull& readFull) {
  std::array<std::uint8_t, 4> head{};
  if (auto s = readFull(head); !s) return Fail(s.error());
  const std::uint32_t n = GetU32(head);
  if (n > maxFrame) return Fail(Error(fmt::format("cadru de {} octeți — peste limită", n), errFrameTooLarge));
  Bytes payload(n);
  if (n > 0) {
    if (auto s = readFull(payload); !s) return Fail(s.error());
  }
  return payload;
}

Result<Incoming> parseIncoming(ByteView payload) {
  reader r(payload);
  auto type = r.u16();
  if (!type) return Fail(type.error());
  Incoming m;
  m.type = *type;
  switch (m.type) {
    case msgProtoVerDowngrade: {
      auto major = r.u16();
      if (!major) return Fail(major.error());
      m.major = *major;
      m.minor = r.u16().value_or(0);
      break;
    }
    case msgAuthChallenge: {
      auto c = r.bytes();
      if (!c) return Fail(c.error());
      m.challenge = std::move(*c);
      break;
    }
    case msgError:
      m.text = r.str().value_or(std::string());
      break;
    case msgCABundle: {
      auto b = r.str();
      if (!b) return Fail(b.error());
      m.text = std::move(*b);
      break;
    }
    case msgServerInfo: {
      auto id = r.u16();
      if (!id) return Fail(id.error());
      m.clientID = *id;
      break;
    }
    case msgTalkerStart: {
      // The first field is not used; a short body reads the talker as 0.
      auto first = r.u32();
      auto talker = first ? r.u32() : Result<std::uint32_t>(0u);
      m.talker = talker.value_or(0);
      break;
    }
    default:
      break;
  }
  return m;
}

}  // namespace corvimesh::reflector
