// HomeBrew control messages: what the client sends to log in and keep the
// login alive, and Classify, which sorts what the master sends.
//
//   auto p = hbp::Classify(datagram);
//   if (!p) { /* ErrShortPacket, ErrUnknownPacket or a wrapped ErrBadSize */ }
//   else if (p->kind == hbp::KindAck) { use(p->payload); }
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
struct RepeaterID {
  std::uint32_t value = 0;

  constexpr RepeaterID() = default;
  constexpr RepeaterID(std::uint32_t v) : value(v) {}  // NOLINT: an ID is a number
  constexpr operator std::uint32_t() const { return value; }

  std::array<std::uint8_t, 4> bytes() const;

  friend constexpr bool operator==(RepeaterID, RepeaterID) = default;
};

enum Kind : std::uint8_t {
  KindUnknown = 0,  // always returned with an error
  KindAck = 1,      // "RPTACK"
  KindNak = 2,      // "MSTNAK"
  KindPong = 3,     // "MSTPONG"
  KindClosing = 4,  // "MSTCL"
  KindVoice = 5,    // "DMRD"
};

inline constexpr std::size_t DMRDSize = 55;

inline const Error ErrShortPacket{"hbp: pachet prea scurt"};
inline const Error ErrUnknownPacket{"hbp: tip de pachet necunoscut"};
inline const Error ErrBadSize{"hbp: dimensiune gresita"};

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
Bytes Login(RepeaterID id);                                                      // "RPTL" + id
Bytes AuthResponse(RepeaterID id, ByteView salt, std::string_view password);     // "RPTK" + id + SHA-256(salt ‖ password)
Bytes ConfigMessage(RepeaterID id, const Config& config);                        // "RPTC" + id + config.encode()
Bytes Ping(RepeaterID id);                                                       // "RPTPING" + id
Bytes Close(RepeaterID id);                                                      // "RPTCL" + id

// A classified datagram. `payload` views the caller's buffer: for voice
// the whole datagram, otherwise the bytes after the tag.
struct Packet {
  Kind kind = KindUnknown;
  ByteView payload;
};

// Sorts a received datagram by its tag. Only the tag and, for "DMRD", the
// length are looked at.
[[nodiscard]] Result<Packet> Classify(ByteView datagram);

// The size error of a DMRD datagram: wraps ErrBadSize.
Error BadDMRDSize(std::size_t got);

}  // namespace corvimesh::hbp
