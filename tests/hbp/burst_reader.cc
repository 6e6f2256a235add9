#include "hbp/burst_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "dmrfec/bits.h"
#include "dmrfec/codeword_check.h"
#include "hbp/transmit.h"

namespace corvimesh::hbp::test {
namespace {

std::uint32_t Word(const dmrfec::Bits& bits, std::size_t from, std::size_t n) {
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w = (w << 1) | bits[from + i];
  return w;
}

bool MiddleIs(const dmrfec::Bits& bits, const std::array<std::uint8_t, 6>& sync) {
  const auto want = dmrfec::BytesToBits(sync);
  return std::equal(want.begin(), want.end(), bits.begin() + 108);
}

}  // namespace

Result<dmrfec::LinkControl> ReadFullLC(const Voice& v, std::uint8_t colorCode) {
  if (!v.IsStart() && !v.IsEnd()) return Fail("neither a voice LC header nor a terminator");
  const auto bits = dmrfec::BytesToBits(v.Payload);
  if (!MiddleIs(bits, kSyncDataMs)) return Fail("no data sync");
  const std::uint32_t slotType = (Word(bits, 98, 10) << 10) | Word(bits, 156, 10);
  if (!dmrfec::check::IsGolay2087(slotType)) return Fail("slot type is no Golay(20,8,7) codeword");
  const std::uint32_t info = slotType >> 12;
  if ((info >> 4) != colorCode) return Fail(fmt::format("slot type colour code {}", info >> 4));
  if ((info & 0x0F) != v.DataOrVoiceSeq) return Fail(fmt::format("slot type data type {}", info & 0x0F));
  dmrfec::BptcBits air{};
  std::copy_n(bits.begin(), 98, air.begin());
  std::copy_n(bits.begin() + 166, 98, air.begin() + 98);
  return dmrfec::check::DecodeFullLC(air, v.IsStart() ? dmrfec::check::kHeaderMask : dmrfec::check::kTerminatorMask);
}

Result<std::vector<dmrfec::LinkControl>> ReadEmbeddedLCs(const std::vector<Voice>& bursts, std::uint8_t colorCode) {
  constexpr int kLcss[6] = {0, 1, 3, 3, 2, 0};
  std::vector<dmrfec::LinkControl> out;
  std::array<dmrfec::EmbeddedFragment, 4> frags{};
  int next = 0;  // the burst position expected next
  for (std::size_t n = 0; n < bursts.size(); ++n) {
    const Voice& v = bursts[n];
    if (!v.IsVoiceContent()) continue;
    const auto bits = dmrfec::BytesToBits(v.Payload);
    const int idx = v.DataOrVoiceSeq;
    if (idx != next) return Fail(fmt::format("burst {}: position {}, expected {}", n, idx, next));
    next = (idx + 1) % 6;
    if (idx == 0) {
      if (v.FrameType != kFrameVoiceSync || !MiddleIs(bits, kSyncVoiceMs)) return Fail(fmt::format("burst {}: no voice sync", n));
      continue;
    }
    const std::uint32_t emb = (Word(bits, 108, 8) << 8) | Word(bits, 148, 8);
    if (!dmrfec::check::IsQR1676(emb)) return Fail(fmt::format("burst {}: EMB is no QR(16,7,6) codeword", n));
    const std::uint32_t embInfo = emb >> 9;
    if ((embInfo >> 3) != colorCode || (embInfo & 3) != static_cast<std::uint32_t>(kLcss[idx])) {
      return Fail(fmt::format("burst {}: EMB colour code {} LCSS {}", n, embInfo >> 3, embInfo & 3));
    }
    if (idx <= 4) std::copy_n(bits.begin() + 116, 32, frags[idx - 1].begin());
    if (idx == 5) {
      auto lc = dmrfec::check::DecodeEmbeddedLC(frags);
      if (!lc) return Fail(fmt::format("superframe ending at burst {}: {}", n, lc.error().message()));
      out.push_back(*lc);
    }
  }
  return out;
}

VoiceLC Fields(const dmrfec::LinkControl& lc) {
  return {.flco = lc[0] & 0x3F,
          .dst = (std::uint32_t{lc[3]} << 16) | (std::uint32_t{lc[4]} << 8) | lc[5],
          .src = (std::uint32_t{lc[6]} << 16) | (std::uint32_t{lc[7]} << 8) | lc[8]};
}

}  // namespace corvimesh::hbp::test
