#include "hbp/alias_bursts.h"

#include <algorithm>

#include "dmrfec/bits.h"

namespace corvimesh::hbp::test {
namespace {

void PushBits(std::vector<std::uint8_t>& out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back((value >> i) & 1);
}

}  // namespace

std::vector<std::uint8_t> Bits7(std::string_view ascii) {
  std::vector<std::uint8_t> out;
  for (char c : ascii) PushBits(out, static_cast<unsigned char>(c) & 0x7F, 7);
  return out;
}

std::vector<std::uint8_t> Bits8(std::string_view bytes) {
  std::vector<std::uint8_t> out{0};
  for (char c : bytes) PushBits(out, static_cast<unsigned char>(c), 8);
  return out;
}

std::vector<std::uint8_t> Bits16(std::u16string_view units) {
  std::vector<std::uint8_t> out{0};
  for (char16_t u : units) PushBits(out, u, 16);
  return out;
}

std::vector<dmrfec::LinkControl> AliasLCs(AliasFormat format, int length, const std::vector<std::uint8_t>& bits) {
  std::vector<std::uint8_t> all = bits;
  const std::size_t blocks = all.size() <= 49 ? 0 : (all.size() - 49 + 55) / 56;
  all.resize(49 + 56 * blocks, 0);
  std::vector<dmrfec::LinkControl> out;
  dmrfec::LinkControl header{};
  header[0] = 4;
  header[2] = static_cast<std::uint8_t>((format << 6) | ((length & 0x1F) << 1) | all[0]);
  dmrfec::bitsToBytes(std::span<const std::uint8_t>(all.data() + 1, 48), std::span(header).subspan(3));
  out.push_back(header);
  for (std::size_t b = 0; b < blocks; ++b) {
    dmrfec::LinkControl lc{};
    lc[0] = static_cast<std::uint8_t>(5 + b);
    dmrfec::bitsToBytes(std::span<const std::uint8_t>(all.data() + 49 + 56 * b, 56), std::span(lc).subspan(2));
    out.push_back(lc);
  }
  return out;
}

void PutEmbeddedFragment(Voice& v, const dmrfec::EmbeddedFragment& fragment) {
  std::array<std::uint8_t, 8 * kPayloadSize> bits{};
  dmrfec::bytesToBits(v.Payload, bits);
  std::copy(fragment.begin(), fragment.end(), bits.begin() + 116);
  dmrfec::bitsToBytes(bits, v.Payload);
}

std::vector<Voice> CallCarrying(Transmitter& tx, const std::vector<dmrfec::LinkControl>& lcs, const AmbeTriple& ambe) {
  std::vector<Voice> out{tx.Header()};
  for (const auto& lc : lcs) {
    const auto fragments = dmrfec::EncodeEmbeddedLC(lc);
    for (int burst = 0; burst < 6; ++burst) {
      Voice v = tx.VoiceFrame(ambe);
      if (burst >= 1 && burst <= 4) PutEmbeddedFragment(v, fragments[burst - 1]);
      out.push_back(v);
    }
  }
  out.push_back(tx.Terminator());
  return out;
}

}  // namespace corvimesh::hbp::test
