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
#include <variant>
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
  [[nodiscard]] Status need(std::size_t n) const;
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
inline const Error kErrFrameTooLarge{Tx("reflector.frameTooLarge")};

// Reads one frame's payload through `readFull`, which fills its whole buffer or
// fails. A length above kMaxFrame fails with "cadru de N octeți — peste limită"
// before anything of the payload is read. Lengths 0 and 1 come back as short
// payloads; the caller skips them.
using ReadFull = std::function<Status(std::span<std::uint8_t>)>;
[[nodiscard]] Result<Bytes> readFrame(const ReadFull& readFull);

// The messages the client reads, one type each, with the fields it uses;
// each names its type number. Fields a sender leaves out read as 0 or
// empty unless parseIncoming says otherwise.
namespace msg {

struct Heartbeat {
  static constexpr std::uint16_t kType = kMsgHeartbeat;
  bool operator==(const Heartbeat&) const = default;
};
// The server speaks an older protocol: answer at its version.
struct ProtoVerDowngrade {
  static constexpr std::uint16_t kType = kMsgProtoVerDowngrade;
  std::uint16_t major = 0;  // required
  std::uint16_t minor = 0;
  bool operator==(const ProtoVerDowngrade&) const = default;
};
struct AuthChallenge {
  static constexpr std::uint16_t kType = kMsgAuthChallenge;
  Bytes challenge;  // required
  bool operator==(const AuthChallenge&) const = default;
};
struct AuthOk {
  static constexpr std::uint16_t kType = kMsgAuthOk;
  bool operator==(const AuthOk&) const = default;
};
// The server refuses: the log-in ends with its text.
struct Error {
  static constexpr std::uint16_t kType = kMsgError;
  std::string text;
  bool operator==(const Error&) const = default;
};
struct CaInfo {
  static constexpr std::uint16_t kType = kMsgCaInfo;
  bool operator==(const CaInfo&) const = default;
};
struct CaBundle {
  static constexpr std::uint16_t kType = kMsgCaBundle;
  std::string pem;  // required
  bool operator==(const CaBundle&) const = default;
};
struct StartEncryption {
  static constexpr std::uint16_t kType = kMsgStartEncryption;
  bool operator==(const StartEncryption&) const = default;
};
struct ClientCsrRequest {
  static constexpr std::uint16_t kType = kMsgClientCsrRequest;
  bool operator==(const ClientCsrRequest&) const = default;
};
// The certificate the reflector issued for our request; empty: none yet.
struct ClientCert {
  static constexpr std::uint16_t kType = kMsgClientCert;
  std::string pem;
  bool operator==(const ClientCert&) const = default;
};
struct ServerInfo {
  static constexpr std::uint16_t kType = kMsgServerInfo;
  std::uint16_t clientID = 0;       // after a reserved u16; required
  std::vector<std::string> nodes;   // required
  std::vector<std::string> codecs;  // required
  bool operator==(const ServerInfo&) const = default;
};
struct TalkerStart {
  static constexpr std::uint16_t kType = kMsgTalkerStart;
  std::uint32_t tg = 0;
  std::string callsign;
  bool operator==(const TalkerStart&) const = default;
};
struct TalkerStop {
  static constexpr std::uint16_t kType = kMsgTalkerStop;
  std::uint32_t tg = 0;
  std::string callsign;
  bool operator==(const TalkerStop&) const = default;
};
struct NodeJoined {
  static constexpr std::uint16_t kType = kMsgNodeJoined;
  std::string callsign;
  bool operator==(const NodeJoined&) const = default;
};
struct NodeLeft {
  static constexpr std::uint16_t kType = kMsgNodeLeft;
  std::string callsign;
  bool operator==(const NodeLeft&) const = default;
};
// The server suggests moving to another talkgroup.
struct RequestQsy {
  static constexpr std::uint16_t kType = kMsgRequestQsy;
  std::uint32_t tg = 0;
  bool operator==(const RequestQsy&) const = default;
};
struct StartUdpEncryption {
  static constexpr std::uint16_t kType = kMsgStartUdpEncryption;
  bool operator==(const StartUdpEncryption&) const = default;
};
// Any other type (NodeList among them): the client only logs its name.
struct Other {
  std::uint16_t type = 0;
  bool operator==(const Other&) const = default;
};

}  // namespace msg

using Incoming = std::variant<msg::Heartbeat, msg::ProtoVerDowngrade, msg::AuthChallenge, msg::AuthOk, msg::Error,
                              msg::CaInfo, msg::CaBundle, msg::StartEncryption, msg::ClientCsrRequest,
                              msg::ClientCert, msg::ServerInfo, msg::TalkerStart, msg::TalkerStop, msg::NodeJoined,
                              msg::NodeLeft, msg::RequestQsy, msg::StartUdpEncryption, msg::Other>;

// The type number of a decoded message.
std::uint16_t typeOf(const Incoming& m);

// Decodes a payload of at least 2 bytes. Fails only where a field marked
// required above is missing.
[[nodiscard]] Result<Incoming> parseIncoming(ByteView payload);

}  // namespace corvimesh::reflector
