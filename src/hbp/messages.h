// HomeBrew control messages: what the client sends to log in and keep the
// login alive, and Classify, which sorts what the master sends.
//
//   auto p = hbp::Classify(datagram);
//   if (!p) { /* kErrShortPacket, kErrUnknownPacket or a wrapped kErrBadSize */ }
//   else if (p->kind == hbp::kKindAck) { use(p->payload); }
//
// Everything here is a pure function, callable from any task.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/error.h"

namespace corvimesh::hbp {

// The 32-bit repeater ID we log in as; always sent big-endian.
struct RepeaterId {
  std::uint32_t value = 0;

  constexpr RepeaterId() = default;
  constexpr RepeaterId(std::uint32_t v) : value(v) {}  // NOLINT: an ID is a number
  constexpr operator std::uint32_t() const { return value; }

  std::array<std::uint8_t, 4> bytes() const;

  friend constexpr bool operator==(RepeaterId, RepeaterId) = default;
};

enum Kind : std::uint8_t {
  kKindUnknown = 0,  // always returned with an error
  kKindAck = 1,      // "RPTACK"
  kKindNak = 2,      // "MSTNAK"
  kKindPong = 3,     // "MSTPONG"
  kKindClosing = 4,  // "MSTCL"
  kKindVoice = 5,    // "DMRD"
};

inline constexpr std::size_t kDmrdSize = 55;
// Masters relay DMRD at the length they received: private calls that
// crossed a bridge arrive without the last two bytes, which nobody reads.
inline constexpr std::size_t kDmrdMinSize = 53;

inline const Error kErrShortPacket{Tx("hbp.shortPacket")};
inline const Error kErrUnknownPacket{Tx("hbp.unknownPacket")};
inline const Error kErrBadSize{Tx("hbp.badSize")};

// The repeater configuration announced at login ("RPTC").
struct Config {
  std::string Callsign;
  std::uint32_t RXFrequency = 0;
  std::uint32_t TXFrequency = 0;
  std::uint32_t Power = 0;
  std::uint32_t ColorCode = 0;
  double Latitude = 0;
  double Longitude = 0;
  std::uint32_t Height = 0;
  std::string Location;
  std::string Description;
  std::uint8_t Slots = 0;  // character code of the slot indicator
  std::string URL;
  std::string SoftwareID;
  std::string PackageID;

  // The fixed-width configuration text: 294 characters when every value
  // fits its width (numbers too long for theirs are written in full).
  std::string encode() const;
};

// Builders; each returns a new datagram.
Bytes Login(RepeaterId id);                                                      // "RPTL" + id
Bytes AuthResponse(RepeaterId id, ByteView salt, std::string_view password);     // "RPTK" + id + SHA-256(salt ‖ password)
Bytes ConfigMessage(RepeaterId id, const Config& config);                        // "RPTC" + id + config.encode()
Bytes Ping(RepeaterId id);                                                       // "RPTPING" + id
Bytes Close(RepeaterId id);                                                      // "RPTCL" + id
Bytes OptionsMessage(RepeaterId id, std::string_view options);                   // "RPTO" + id + options

// A classified datagram. `payload` views the caller's buffer: for voice
// the whole datagram, otherwise the bytes after the tag.
struct Packet {
  Kind kind = kKindUnknown;
  ByteView payload;
};

// Sorts a received datagram by its tag. Only the tag and, for "DMRD", the
// length are looked at.
[[nodiscard]] Result<Packet> Classify(ByteView datagram);

// The size error of a DMRD datagram: wraps kErrBadSize.
Error BadDMRDSize(std::size_t got);

}  // namespace corvimesh::hbp
