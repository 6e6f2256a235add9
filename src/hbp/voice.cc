#include "hbp/voice.h"

#include <algorithm>

namespace corvimesh::hbp {

std::uint32_t uint24(ByteView b) { return GetU24(b); }

void putUint24(std::span<std::uint8_t> b, std::uint32_t v) { PutU24(b, v & 0xFFFFFF); }

Bytes Voice::Encode() const {
  Bytes out(kDmrdSize, 0);
  std::span<std::uint8_t> d(out);
  std::copy_n("DMRD", 4, out.begin());
  out[4] = Seq;
  putUint24(d.subspan(5), Src);
  putUint24(d.subspan(8), Dst);
  PutU32(d.subspan(11), Repeater);
  out[15] = static_cast<std::uint8_t>((Slot << 7) | (CallType << 6) | (FrameType << 4) | (DataOrVoiceSeq & 0x0F));
  PutU32(d.subspan(16), StreamID);
  std::copy(Payload.begin(), Payload.end(), out.begin() + 20);
  return out;
}

Result<Voice> ParseVoice(ByteView d) {
  if (d.size() < kDmrdMinSize) return Fail(BadDMRDSize(d.size()));
  if (!std::equal(d.begin(), d.begin() + 4, "DMRD")) return Fail(kErrUnknownPacket);
  Voice v;
  v.Seq = d[4];
  v.Src = uint24(d.subspan(5));
  v.Dst = uint24(d.subspan(8));
  v.Repeater = GetU32(d.subspan(11));
  const std::uint8_t f = d[15];
  v.Slot = static_cast<hbp::Slot>(f >> 7);
  v.CallType = static_cast<hbp::CallType>((f >> 6) & 1);
  v.FrameType = static_cast<hbp::FrameType>((f >> 4) & 3);
  v.DataOrVoiceSeq = f & 0x0F;
  v.StreamID = GetU32(d.subspan(16));
  std::copy_n(d.begin() + 20, kPayloadSize, v.Payload.begin());
  return v;
}

}  // namespace corvimesh::hbp
