// One DMRD datagram (55 bytes): who talks to whom, on which slot, which
// burst of which call, and the 33-byte DMR burst itself.
//
// Pure functions, callable from any task.
#pragma once

#include <array>
#include <cstdint>

#include "base/byte_order.h"
#include "base/error.h"
#include "hbp/ambe_frames.h"
#include "hbp/messages.h"

namespace corvimesh::hbp {

enum Slot : std::uint8_t { kTs1 = 0, kTs2 = 1 };
enum CallType : std::uint8_t { kGroupCall = 0, kPrivateCall = 1 };
enum FrameType : std::uint8_t { kFrameVoice = 0, kFrameVoiceSync = 1, kFrameDataSync = 2, kFrameReserved = 3 };

// Data types carried in DataOrVoiceSeq of a kFrameDataSync burst.
inline constexpr std::uint8_t kDataVoiceHeader = 1;
inline constexpr std::uint8_t kDataVoiceTerminator = 2;

struct Voice {
  std::uint8_t Seq = 0;        // wraps from 255 to 0 within a call
  std::uint32_t Src = 0;       // 24 bits on the wire
  std::uint32_t Dst = 0;       // 24 bits on the wire
  RepeaterId Repeater;
  hbp::Slot Slot = kTs1;
  hbp::CallType CallType = kGroupCall;
  hbp::FrameType FrameType = kFrameVoice;
  std::uint8_t DataOrVoiceSeq = 0;  // burst A..F as 0..5, or the data type
  std::uint32_t StreamID = 0;       // the same for every datagram of a call
  BurstPayload Payload{};

  // The 55-byte datagram. Only DataOrVoiceSeq is masked (to 4 bits); the
  // caller keeps Slot and CallType at 0 or 1 and FrameType at 0 to 3.
  Bytes Encode() const;

  bool IsVoiceContent() const { return FrameType == kFrameVoice || FrameType == kFrameVoiceSync; }
  bool IsStart() const { return FrameType == kFrameDataSync && DataOrVoiceSeq == kDataVoiceHeader; }
  bool IsEnd() const { return FrameType == kFrameDataSync && DataOrVoiceSeq == kDataVoiceTerminator; }
  AmbeTriple AmbeFrames() const { return ExtractAmbeFrames(Payload); }

  friend bool operator==(const Voice&, const Voice&) = default;
};

// Reads a DMRD datagram: a wrapped kErrBadSize when it is shorter than 53
// bytes, kErrUnknownPacket unless it starts with "DMRD". Bytes from 53 on
// are ignored.
[[nodiscard]] Result<Voice> ParseVoice(ByteView datagram);

std::uint32_t uint24(ByteView b);
void putUint24(std::span<std::uint8_t> b, std::uint32_t v);

}  // namespace corvimesh::hbp
