// What travels on the reflector's control connection: frames, the field
// primitives inside a message, the message types, the builders of every
// message we write and the decoding of the fields we read.
//
// Everything here is pure and thread-compatible: no state is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"

namespace corvimesh::reflector {

// Largest payload a frame may announce; the length field itself is not counted.
inline constexpr std::uint32_t kMaxFrame = 1048576;

inline constexpr std::uint16_t kProtoMajor = 3;
inline constexpr std::uint16_t kProtoMinor = 0;

inline constexpr std::uint16_t kMsgHeartbeat = 1;
inline constexpr std::uint16_t kMsgProtoVer = 5;
inline constexpr std::uint16_t kMsgProtoVerDowngrade = 6;
inline constexpr std::uint16_t kMsgAuthChallenge = 10;
inline constexpr std::uint16_t kMsgAuthResponse = 11;
inline constexpr std::uint16_t kMsgAuthOk = 12;
inline constexpr std::uint16_t kMsgError = 13;
inline constexpr std::uint16_t kMsgStartEncryptionRequest = 14;
inline constexpr std::uint16_t kMsgStartEncryption = 15;
inline constexpr std::uint16_t kMsgClientCsrRequest = 16;
inline constexpr std::uint16_t kMsgClientCsr = 17;
inline constexpr std::uint16_t kMsgClientCert = 18;
inline constexpr std::uint16_t kMsgCaInfo = 19;
inline constexpr std::uint16_t kMsgCaBundleRequest = 20;
inline constexpr std::uint16_t kMsgCaBundle = 21;
inline constexpr std::uint16_t kMsgServerInfo = 100;
inline constexpr std::uint16_t kMsgNodeList = 101;
inline constexpr std::uint16_t kMsgNodeJoined = 102;
inline constexpr std::uint16_t kMsgNodeLeft = 103;
inline constexpr std::uint16_t kMsgTalkerStart = 104;
inline constexpr std::uint16_t kMsgTalkerStop = 105;
inline constexpr std::uint16_t kMsgSelectTg = 106;
inline constexpr std::uint16_t kMsgRequestQsy = 109;
inline constexpr std::uint16_t kMsgNodeInfo = 111;
inline constexpr std::uint16_t kMsgStartUdpEncryption = 114;

// A read cursor over one received payload (type included). Each read checks
// the bytes left first and leaves `off` where it was when they are too few.
class FrameReader {
 public:
  explicit FrameReader(ByteView data) : data_(data) {}

  // Fails with "date insuficiente: cer N octeti, mai am M" when fewer than n
  // bytes remain.
  [[nodiscard]] corvimesh::Status need(std::size_t n) const;
  [[nodiscard]] Result<std::uint16_t> u16();
  [[nodiscard]] Result<std::uint32_t> u32();
  // u16 length L then L bytes. When the L bytes are missing the two length
  // bytes stay consumed.
  [[nodiscard]] Result<std::string> str();
  // Like str, as a copy of the raw bytes.
  [[nodiscard]] Result<Bytes> bytes();
  // u16 count then that many str.
  [[nodiscard]] Result<std::vector<std::string>> strs();

  std::size_t off() const { return off_; }
  std::size_t remaining() const { return data_.size() - off_; }

 private:
  ByteView data_;
  std::size_t off_ = 0;
};

// A growing buffer of fields. The u16 length prefix of str/bytes is not
// checked: every field we write is far below 64 KiB.
class FrameWriter {
 public:
  FrameWriter& u16(std::uint16_t v);
  FrameWriter& u32(std::uint32_t v);
  FrameWriter& str(std::string_view s);
  FrameWriter& bytes(ByteView b);
  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Builders: each returns the payload (type included), ready to be framed.
Bytes encodeProtoVer();
Bytes encodeProtoVerAt(std::uint16_t major, std::uint16_t minor);  // the downgrade answer
Bytes encodeHeartbeat();
// digest = HMAC-SHA1 keyed with authKey byte for byte (not trimmed) over challenge.
Bytes encodeAuthResponse(std::string_view callsign, std::string_view authKey, ByteView challenge);
Bytes encodeStartEncryptionRequest();
Bytes encodeClientCsr(std::string_view pem);
Bytes encodeCABundleRequest();
Bytes encodeSelectTG(std::uint32_t tg);
// Protocol 3 and above: the audio channel's IV seed (6 bytes) and key (16 bytes).
// Both forms end with nodeInfoJson().
Bytes encodeNodeInfo(ByteView ivRand, ByteView key);
Bytes encodeNodeInfoPlain();
// What the reflector shows about us on its status page.
std::string nodeInfoJson();

// HMAC-SHA1 (RFC 2104), 20 bytes.
Bytes authDigest(std::string_view authKey, ByteView challenge);

// Name of a message type for the log; "necunoscut(N)" for the others.
std::string msgName(std::uint16_t t);

// The 4-byte length then the payload, in one buffer.
Bytes frame(ByteView payload);

// Identity of the "frame above kMaxFrame" error, which is not a read error.
inline const Error kErrFrameTooLarge{"cadru peste limită"};

// Reads one frame's payload through `readFull`, which fills its whole buffer or
// fails. A length above kMaxFrame fails with "cadru de N octeți — peste limită"
// before anything of the payload is read. Lengths 0 and 1 come back as short
// payloads; the caller skips them.
using ReadFull = std::function<corvimesh::Status(std::span<std::uint8_t>)>;
[[nodiscard]] Result<Bytes> readFrame(const ReadFull& readFull);

// The fields the client reads from a received message, by type. Fields a
// type does not carry stay at their defaults.
struct Incoming {
  std::uint16_t type = 0;
  std::uint16_t major = 0, minor = 0;  // kMsgProtoVerDowngrade
  Bytes challenge;                     // kMsgAuthChallenge
  std::string text;                    // kMsgError message, kMsgCaBundle bundle, kMsgClientCert certificate
  std::uint16_t clientID = 0;          // kMsgServerInfo, after a reserved u16
  std::vector<std::string> nodes;      // kMsgServerInfo
  std::vector<std::string> codecs;     // kMsgServerInfo
  std::uint32_t tg = 0;                // kMsgTalkerStart/Stop, kMsgRequestQsy
  std::string callsign;                // kMsgTalkerStart/Stop, kMsgNodeJoined/Left
};

// Decodes a payload of at least 2 bytes. Fails only where a field the client
// cannot do without is missing (downgrade major, challenge, CA bundle, every
// field of the server info); other missing fields read as 0 or empty.
[[nodiscard]] Result<Incoming> parseIncoming(ByteView payload);

}  // namespace corvimesh::reflector
