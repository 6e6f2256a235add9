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

enum Slot : std::uint8_t { TS1 = 0, TS2 = 1 };
enum CallType : std::uint8_t { GroupCall = 0, PrivateCall = 1 };
enum FrameType : std::uint8_t { FrameVoice = 0, FrameVoiceSync = 1, FrameDataSync = 2, FrameReserved = 3 };

// Data types carried in DataOrVoiceSeq of a FrameDataSync burst.
inline constexpr std::uint8_t DataVoiceHeader = 1;
inline constexpr std::uint8_t DataVoiceTerminator = 2;

struct Voice {
  std::uint8_t Seq = 0;        // wraps from 255 to 0 within a call
  std::uint32_t Src = 0;       // 24 bits on the wire
  std::uint32_t Dst = 0;       // 24 bits on the wire
  RepeaterID Repeater;
  hbp::Slot Slot = TS1;
  hbp::CallType CallType = GroupCall;
  hbp::FrameType FrameType = FrameVoice;
  std::uint8_t DataOrVoiceSeq = 0;  // burst A..F as 0..5, or the data type
  std::uint32_t StreamID = 0;       // the same for every datagram of a call
  BurstPayload Payload{};

  // The 55-byte datagram. Only DataOrVoiceSeq is masked (to 4 bits); the
  // caller keeps Slot and CallType at 0 or 1 and FrameType at 0 to 3.
  Bytes Encode() const;

  bool IsVoiceContent() const { return FrameType == FrameVoice || FrameType == FrameVoiceSync; }
  bool IsStart() const { return FrameType == FrameDataSync && DataOrVoiceSeq == DataVoiceHeader; }
  bool IsEnd() const { return FrameType == FrameDataSync && DataOrVoiceSeq == DataVoiceTerminator; }
  AmbeTriple AmbeFrames() const { return ExtractAmbeFrames(Payload); }

  friend bool operator==(const Voice&, const Voice&) = default;
};

// Reads a DMRD datagram: a wrapped ErrBadSize unless it is exactly 55
// bytes, ErrUnknownPacket unless it starts with "DMRD". Bytes 53 and 54
// are ignored.
[[nodiscard]] Result<Voice> ParseVoice(ByteView datagram);

std::uint32_t uint24(ByteView b);
void putUint24(std::span<std::uint8_t> b, std::uint32_t v);

}  // namespace corvimesh::hbp
