#include "dmrfec/bits.h"

#include <algorithm>

namespace corvimesh::dmrfec {

void bytesToBits(ByteView bytes, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int b = 0; b < 8; ++b) out[8 * i + b] = (bytes[i] >> (7 - b)) & 1;
  }
}

void bitsToBytes(std::span<const std::uint8_t> bits, std::span<std::uint8_t> out) {
  std::fill_n(out.begin(), (bits.size() + 7) / 8, std::uint8_t{0});
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] != 0) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
}

Bits BytesToBits(ByteView bytes) {
  Bits out(bytes.size() * 8);
  bytesToBits(bytes, out);
  return out;
}

Bytes BitsToBytes(std::span<const std::uint8_t> bits) {
  Bytes out((bits.size() + 7) / 8);
  bitsToBytes(bits, out);
  return out;
}

}  // namespace corvimesh::dmrfec
