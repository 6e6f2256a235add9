#include "hbp/transmit.h"

#include <openssl/rand.h>

#include <algorithm>

#include "dmrfec/bits.h"
#include "dmrfec/bptc.h"
#include "dmrfec/golay.h"
#include "dmrfec/qr.h"

namespace corvimesh::hbp {
namespace {

// LC start/stop of the EMB by burst position (A has no EMB).
constexpr std::array<std::uint8_t, 6> kLcssTable{0, 1, 3, 3, 2, 0};

constexpr std::uint8_t kDataTypeVoiceHeader = 1;
constexpr std::uint8_t kDataTypeVoiceTerminator = 2;

// Full link control opcodes of the two voice calls.
constexpr std::uint8_t kFlcoGroupVoice = 0;
constexpr std::uint8_t kFlcoUnitToUnitVoice = 3;

template <std::size_t N>
void PutBits(std::uint8_t* out, const std::array<std::uint8_t, N>& bytes) {
  dmrfec::bytesToBits(bytes, std::span<std::uint8_t>(out, 8 * N));
}

}  // namespace

Result<Transmitter> Transmitter::New(std::uint32_t src, std::uint32_t dst, RepeaterId repeater, hbp::Slot slot,
                                     std::uint8_t colorCode, hbp::CallType callType) {
  std::array<std::uint8_t, 4> r{};
  if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) return Fail(kErrRandom);
  Transmitter t;
  t.SrcID = src;
  t.DstID = dst;
  t.Repeater = repeater;
  t.Slot = slot;
  t.ColorCode = colorCode;
  t.CallType = callType;
  t.streamID = GetU32(r);
  return t;
}

dmrfec::LinkControl Transmitter::linkControl() const {
  // Feature set 0 (standard), no service options.
  dmrfec::LinkControl lc{};
  lc[0] = CallType == kPrivateCall ? kFlcoUnitToUnitVoice : kFlcoGroupVoice;
  PutU24(std::span(lc).subspan(3), DstID & 0xFFFFFF);
  PutU24(std::span(lc).subspan(6), SrcID & 0xFFFFFF);
  return lc;
}

std::array<std::uint8_t, 20> Transmitter::slotTypeBits(std::uint8_t dataType) const {
  const auto info = static_cast<std::uint8_t>((ColorCode << 4) | (dataType & 0x0F));
  const std::uint32_t cw = dmrfec::GolayEncode2087(info);
  std::array<std::uint8_t, 20> bits{};
  for (int i = 0; i < 20; ++i) bits[i] = (cw >> (19 - i)) & 1;
  return bits;
}

BurstPayload Transmitter::buildDataFrame(const dmrfec::BptcBits& info, std::uint8_t dataType) const {
  const auto slotType = slotTypeBits(dataType);
  std::array<std::uint8_t, 264> bits{};
  std::copy_n(info.begin(), 98, bits.begin());
  std::copy_n(slotType.begin(), 10, bits.begin() + 98);
  PutBits(&bits[108], kSyncDataMs);
  std::copy_n(slotType.begin() + 10, 10, bits.begin() + 156);
  std::copy_n(info.begin() + 98, 98, bits.begin() + 166);
  BurstPayload p{};
  dmrfec::bitsToBytes(bits, p);
  return p;
}

hbp::Voice Transmitter::frame(const BurstPayload& payload, hbp::FrameType ft, std::uint8_t dataOrVoiceSeq) {
  hbp::Voice v;
  v.Seq = seq++;
  v.Src = SrcID;
  v.Dst = DstID;
  v.Repeater = Repeater;
  v.Slot = Slot;
  v.CallType = CallType;
  v.FrameType = ft;
  v.DataOrVoiceSeq = dataOrVoiceSeq;
  v.StreamID = streamID;
  v.Payload = payload;
  return v;
}

hbp::Voice Transmitter::Header() {
  const auto lc = linkControl();
  emblc = dmrfec::EncodeEmbeddedLC(lc);
  voiceIdx = 0;
  return frame(buildDataFrame(dmrfec::EncodeHeaderLC(lc), kDataTypeVoiceHeader), kFrameDataSync, kDataVoiceHeader);
}

hbp::Voice Transmitter::Terminator() {
  return frame(buildDataFrame(dmrfec::EncodeTerminatorLC(linkControl()), kDataTypeVoiceTerminator), kFrameDataSync,
               kDataVoiceTerminator);
}

hbp::Voice Transmitter::VoiceFrame(const AmbeTriple& ambe) {
  const int idx = voiceIdx;
  voiceIdx = (idx + 1) % 6;

  std::array<std::uint8_t, kMiddleBits> middle{};
  if (idx == 0) {
    PutBits(middle.data(), kSyncVoiceMs);
  } else {
    const auto emb = static_cast<std::uint8_t>(((ColorCode << 3) | kLcssTable[idx]) & 0x7F);
    const std::uint16_t cw = dmrfec::QREncode1676(emb);
    for (int i = 0; i < 8; ++i) middle[i] = (cw >> (15 - i)) & 1;
    if (idx <= 4) std::copy(emblc[idx - 1].begin(), emblc[idx - 1].end(), middle.begin() + 8);
    for (int i = 8; i < 16; ++i) middle[32 + i] = (cw >> (15 - i)) & 1;
  }
  return frame(InsertAmbeFrames(ambe, middle), idx == 0 ? kFrameVoiceSync : kFrameVoice,
               static_cast<std::uint8_t>(idx));
}

}  // namespace corvimesh::hbp
