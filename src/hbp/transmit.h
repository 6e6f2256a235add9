// Transmitter: one outgoing DMR voice call, to a talkgroup or (unit to unit)
// to one number, as the Voice records the client sends, in order: Header,
// VoiceFrame for every three AMBE frames (bursts A to F, over and over),
// Terminator.
//
//   auto tx = hbp::Transmitter::New(src, tg, repeater, hbp::kTs2, 1);
//   auto dial = hbp::Transmitter::New(src, 91, repeater, hbp::kTs2, 1, hbp::kPrivateCall);
//   if (!tx) return ...;
//   client.SendVoice(tx->Header());
//   client.SendVoice(tx->VoiceFrame(frames));  // every 60 ms of speech
//   client.SendVoice(tx->Terminator());
//
// Not thread-safe: every operation advances the sequence number, so one
// task at a time uses a transmitter.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "dmrfec/embedded_lc.h"
#include "hbp/voice.h"

namespace corvimesh::hbp {

// MS-sourced synchronisation patterns.
inline constexpr std::array<std::uint8_t, 6> kSyncDataMs{0xD5, 0xD7, 0xF7, 0x7F, 0xD7, 0x57};
inline constexpr std::array<std::uint8_t, 6> kSyncVoiceMs{0x7F, 0x7D, 0x5D, 0xD5, 0x7D, 0xFD};

// Failure of the secure random source that picks a call's stream ID.
inline const Error kErrRandom{Tx("hbp.randomFailed")};

class Transmitter {
 public:
  // A transmitter whose stream ID comes from OpenSSL's secure random
  // source; kErrRandom when that source fails.
  [[nodiscard]] static Result<Transmitter> New(std::uint32_t src, std::uint32_t dst, RepeaterId repeater,
                                               hbp::Slot slot, std::uint8_t colorCode,
                                               hbp::CallType callType = kGroupCall);

  std::uint32_t SrcID = 0;  // 24 bits go on the air
  std::uint32_t DstID = 0;  // talkgroup or called ID, 24 bits on the air
  RepeaterId Repeater;
  hbp::Slot Slot = kTs2;
  std::uint8_t ColorCode = 0;  // 4 bits used
  // A group call's LC carries FLCO 0, a private call's FLCO 3 (unit to
  // unit); the DMRD flags say the same.
  hbp::CallType CallType = kGroupCall;

  // The voice LC header; also restarts the superframe at burst A and
  // computes the embedded LC that bursts B to E carry.
  hbp::Voice Header();

  // The next voice burst (A..F) carrying these three frames.
  hbp::Voice VoiceFrame(const AmbeTriple& ambe);

  // The terminator with LC; complete even without a Header before it.
  hbp::Voice Terminator();

  std::uint32_t StreamID() const { return streamID; }

 private:
  dmrfec::LinkControl linkControl() const;
  std::array<std::uint8_t, 20> slotTypeBits(std::uint8_t dataType) const;
  BurstPayload buildDataFrame(const dmrfec::BptcBits& infoBits, std::uint8_t dataType) const;
  hbp::Voice frame(const BurstPayload& payload, FrameType ft, std::uint8_t dataOrVoiceSeq);

  std::uint32_t streamID = 0;
  std::uint8_t seq = 0;
  int voiceIdx = 0;
  std::array<dmrfec::EmbeddedFragment, 4> emblc{};  // zeros until Header
};

}  // namespace corvimesh::hbp
