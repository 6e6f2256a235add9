#include "dmrfec/qr.h"

#include <array>

namespace corvimesh::dmrfec {
namespace {

// Codewords of the single information bits 64, 32, ..., 1; the code is linear.
constexpr std::array<std::uint16_t, 7> kRows{0x804F, 0x411E, 0x21B7, 0x11E2, 0x09C9, 0x04E5, 0x0273};

constexpr std::array<std::uint16_t, 128> MakeTable() {
  std::array<std::uint16_t, 128> t{};
  for (int v = 0; v < 128; ++v) {
    std::uint16_t w = 0;
    for (int i = 0; i < 7; ++i) {
      if (v & (64 >> i)) w ^= kRows[i];
    }
    t[v] = w;
  }
  return t;
}

constexpr std::array<std::uint16_t, 128> kQrEncode1676 = MakeTable();

}  // namespace

std::uint16_t QREncode1676(std::uint8_t v) { return kQrEncode1676[v & 0x7F]; }

}  // namespace corvimesh::dmrfec
