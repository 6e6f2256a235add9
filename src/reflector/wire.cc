#include "reflector/wire.h"

#include "base/product.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <type_traits>

namespace corvimesh::reflector {

Status FrameReader::need(std::size_t n) const {
  if (remaining() < n) return Fail(Tx("reflector.shortData", {{"want", n}, {"have", remaining()}}));
  return {};
}

Result<std::uint16_t> FrameReader::u16() {
  if (auto s = need(2); !s) return Fail(s.error());
  std::uint16_t v = GetU16(data_.subspan(off_));
  off_ += 2;
  return v;
}

Result<std::uint32_t> FrameReader::u32() {
  if (auto s = need(4); !s) return Fail(s.error());
  std::uint32_t v = GetU32(data_.subspan(off_));
  off_ += 4;
  return v;
}

Result<Bytes> FrameReader::bytes() {
  auto len = u16();
  if (!len) return Fail(len.error());
  if (auto s = need(*len); !s) return Fail(s.error());
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(off_), data_.begin() + static_cast<std::ptrdiff_t>(off_ + *len));
  off_ += *len;
  return out;
}

Result<std::string> FrameReader::str() {
  auto b = bytes();
  if (!b) return Fail(b.error());
  return std::string(b->begin(), b->end());
}

Result<std::vector<std::string>> FrameReader::strs() {
  auto n = u16();
  if (!n) return Fail(n.error());
  std::vector<std::string> out;
  for (std::uint16_t i = 0; i < *n; ++i) {
    auto s = str();
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

FrameWriter& FrameWriter::u16(std::uint16_t v) {
  AppendU16(buf_, v);
  return *this;
}

FrameWriter& FrameWriter::u32(std::uint32_t v) {
  AppendU32(buf_, v);
  return *this;
}

FrameWriter& FrameWriter::str(std::string_view s) {
  AppendU16(buf_, static_cast<std::uint16_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

FrameWriter& FrameWriter::bytes(ByteView b) {
  AppendU16(buf_, static_cast<std::uint16_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

std::string nodeInfoJson() {
  return fmt::format(R"({{"sw":"{}","swVer":"{}"}})", kProductName, kProductVersion);
}

Bytes encodeProtoVer() { return encodeProtoVerAt(kProtoMajor, kProtoMinor); }

Bytes encodeProtoVerAt(std::uint16_t major, std::uint16_t minor) {
  return FrameWriter().u16(kMsgProtoVer).u16(major).u16(minor).take();
}

Bytes encodeHeartbeat() { return FrameWriter().u16(kMsgHeartbeat).take(); }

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
  return FrameWriter().u16(kMsgAuthResponse).str(callsign).bytes(digest).take();
}

Bytes encodeStartEncryptionRequest() { return FrameWriter().u16(kMsgStartEncryptionRequest).take(); }

Bytes encodeClientCsr(std::string_view pem) { return FrameWriter().u16(kMsgClientCsr).str(pem).take(); }

Bytes encodeCABundleRequest() { return FrameWriter().u16(kMsgCaBundleRequest).take(); }

Bytes encodeSelectTG(std::uint32_t tg) { return FrameWriter().u16(kMsgSelectTg).u32(tg).take(); }

Bytes encodeNodeInfo(ByteView ivRand, ByteView key) {
  return FrameWriter().u16(kMsgNodeInfo).bytes(ivRand).bytes(key).str(nodeInfoJson()).take();
}

Bytes encodeNodeInfoPlain() { return FrameWriter().u16(kMsgNodeInfo).str(nodeInfoJson()).take(); }

std::string msgName(std::uint16_t t) {
  switch (t) {
    case kMsgHeartbeat: return "Heartbeat";
    case kMsgProtoVer: return "ProtoVer";
    case kMsgProtoVerDowngrade: return "ProtoVerDowngrade";
    case kMsgAuthChallenge: return "AuthChallenge";
    case kMsgAuthOk: return "AuthOk";
    case kMsgError: return "Error";
    case kMsgStartEncryption: return "StartEncryption";
    case kMsgClientCsrRequest: return "ClientCsrRequest";
    case kMsgClientCert: return "ClientCert";
    case kMsgCaInfo: return "CAInfo";
    case kMsgCaBundle: return "CABundle";
    case kMsgServerInfo: return "ServerInfo";
    case kMsgNodeList: return "NodeList";
    case kMsgNodeJoined: return "NodeJoined";
    case kMsgNodeLeft: return "NodeLeft";
    case kMsgRequestQsy: return "RequestQsy";
    case kMsgTalkerStart: return "TalkerStart";
    case kMsgTalkerStop: return "TalkerStop";
    case kMsgStartUdpEncryption: return "StartUdpEncryption";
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
  if (n > kMaxFrame) return Fail(Error(Tx("reflector.frameTooLargeOf", {{"bytes", n}}), kErrFrameTooLarge));
  Bytes payload(n);
  if (n > 0) {
    if (auto s = readFull(payload); !s) return Fail(s.error());
  }
  return payload;
}

std::uint16_t typeOf(const Incoming& m) {
  return std::visit(
      [](const auto& x) -> std::uint16_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, msg::Other>) {
          return x.type;
        } else {
          return x.kType;
        }
      },
      m);
}

Result<Incoming> parseIncoming(ByteView payload) {
  FrameReader r(payload);
  auto type = r.u16();
  if (!type) return Fail(type.error());
  switch (*type) {
    case kMsgHeartbeat:
      return msg::Heartbeat{};
    case kMsgProtoVerDowngrade: {
      auto major = r.u16();
      if (!major) return Fail(major.error());
      return msg::ProtoVerDowngrade{*major, r.u16().value_or(0)};
    }
    case kMsgAuthChallenge: {
      auto c = r.bytes();
      if (!c) return Fail(c.error());
      return msg::AuthChallenge{std::move(*c)};
    }
    case kMsgAuthOk:
      return msg::AuthOk{};
    case kMsgError:
      return msg::Error{r.str().value_or(std::string())};
    case kMsgCaInfo:
      return msg::CaInfo{};
    case kMsgCaBundle: {
      auto b = r.str();
      if (!b) return Fail(b.error());
      return msg::CaBundle{std::move(*b)};
    }
    case kMsgStartEncryption:
      return msg::StartEncryption{};
    case kMsgClientCsrRequest:
      return msg::ClientCsrRequest{};
    case kMsgClientCert:
      return msg::ClientCert{r.str().value_or(std::string())};
    case kMsgServerInfo: {
      auto reserved = r.u16();
      Result<std::uint16_t> id = reserved ? r.u16() : Fail(reserved.error());
      if (!id) return Fail(id.error());
      auto nodes = r.strs();
      if (!nodes) return Fail(nodes.error());
      auto codecs = r.strs();
      if (!codecs) return Fail(codecs.error());
      return msg::ServerInfo{*id, std::move(*nodes), std::move(*codecs)};
    }
    case kMsgTalkerStart: {
      const std::uint32_t tg = r.u32().value_or(0);
      return msg::TalkerStart{tg, r.str().value_or(std::string())};
    }
    case kMsgTalkerStop: {
      const std::uint32_t tg = r.u32().value_or(0);
      return msg::TalkerStop{tg, r.str().value_or(std::string())};
    }
    case kMsgNodeJoined:
      return msg::NodeJoined{r.str().value_or(std::string())};
    case kMsgNodeLeft:
      return msg::NodeLeft{r.str().value_or(std::string())};
    case kMsgRequestQsy:
      return msg::RequestQsy{r.u32().value_or(0)};
    case kMsgStartUdpEncryption:
      return msg::StartUdpEncryption{};
    default:
      return msg::Other{*type};
  }
}

}  // namespace corvimesh::reflector
