// The sealing of encrypted audio datagrams: AES-128-GCM with a 12-byte nonce
// and a tag cut to 8 bytes, laid out as clear counter (and, for the register
// datagram, client id), tag, ciphertext.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/byte_order.h"
#include "base/error.h"

namespace corvimesh::reflector {

inline constexpr std::size_t kKeyLen = 16;
inline constexpr std::size_t kIvLen = 12;
inline constexpr std::size_t kIvRandLen = 6;
inline constexpr std::size_t kTagLen = 8;
inline constexpr std::size_t kAadLen = 4;
inline constexpr std::size_t kInitAadLen = 6;

// Plaintext message types, shared with the plain channel's datagram types.
inline constexpr std::uint16_t kUdpHeartbeat = 1;
inline constexpr std::uint16_t kUdpAudio = 101;
inline constexpr std::uint16_t kUdpFlushSamples = 102;

// seed (6) | client id (2) | counter (4), big-endian. The id is ours for what
// we send and 0 for what we receive.
std::array<std::uint8_t, kIvLen> buildIV(ByteView seed, std::uint16_t clientID, std::uint32_t cntr);
Bytes buildAAD(std::uint32_t cntr);
Bytes buildInitialAAD(std::uint32_t cntr, std::uint16_t clientID);
Bytes payloadU16(std::uint16_t v);

// aad | tag | ciphertext. Fails on a key that is not 16 bytes.
[[nodiscard]] Result<Bytes> encryptDatagram(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);

struct Decrypted {
  std::uint32_t counter = 0;
  Bytes plaintext;
};
// Opens a received datagram (4-byte counter as associated data, nonce with
// id 0); nothing when it is short or does not authenticate.
std::optional<Decrypted> decryptDatagram(ByteView key, ByteView seed, ByteView datagram);

// The Opus packet of a kUdpAudio plaintext; nothing for other plaintexts and
// for a length field that runs past the data.
std::optional<Bytes> audioFromPlaintext(ByteView plaintext);

// An audio message body, the same on both channels: u16 length, then the
// Opus packet. Nothing when the body is short or the length runs past it.
std::optional<Bytes> parseAudioBody(ByteView body);
// Appends that body to `out`; false, with nothing appended, for a packet
// the length field cannot describe.
[[nodiscard]] bool appendAudioBody(Bytes& out, ByteView packet);

}  // namespace corvimesh::reflector
