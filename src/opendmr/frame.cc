#include "opendmr/frame.h"

#include <bit>
#include <cstring>

#include "opendmr/opendmr.h"
#include "opendmr/tables.h"

namespace corvimesh::opendmr {
namespace {

constexpr uint32_t kGolayGenerator = 0xAE3;

constexpr uint32_t golayCheckBits(uint32_t data) {
  uint32_t x = data & 0xFFF;
  for (int i = 0; i < 12; ++i) {
    if (x & 1) x ^= kGolayGenerator;
    x >>= 1;
  }
  return x;
}

constexpr uint32_t syndromeOf(uint32_t word) { return golayCheckBits(word & 0xFFF) ^ (word >> 12); }

// Error pattern for each of the 2048 syndromes. Golay(23,12) is perfect: the
// patterns of weight 0..3 (1 + 23 + 253 + 1771 = 2048) fill the table exactly.
constexpr std::array<uint32_t, 2048> makeSyndromeTable() {
  std::array<uint32_t, 2048> table{};
  for (int a = 0; a < 23; ++a) {
    table[syndromeOf(1u << a)] = 1u << a;
    for (int b = a + 1; b < 23; ++b) {
      const uint32_t two = (1u << a) | (1u << b);
      table[syndromeOf(two)] = two;
      for (int c = b + 1; c < 23; ++c) {
        const uint32_t three = two | (1u << c);
        table[syndromeOf(three)] = three;
      }
    }
  }
  return table;
}

constexpr std::array<uint32_t, 2048> kSyndromeTable = makeSyndromeTable();

// The sequence seed reads C0's data bits with fr[0][23] as the most
// significant bit, the order in which receivers take them.
uint32_t scrambleSeed(const CodeWords& fr) {
  uint32_t seed = 0;
  for (int col = 23; col >= 12; --col) seed = (seed << 1) | fr[0][col];
  return seed;
}

}  // namespace

uint32_t Golay2312Encode(uint32_t data) { return (data & 0xFFF) | (golayCheckBits(data) << 12); }

int Golay2312Correct(uint32_t& word) {
  word &= 0x7FFFFF;
  const uint32_t error = kSyndromeTable[syndromeOf(word)];
  word ^= error;
  return std::popcount(error & 0xFFF);
}

void Deinterleave(const uint8_t frame[kFrameBytes], CodeWords& fr) {
  for (auto& row : fr) row.fill(0);
  for (int k = 0; k < 36; ++k) {
    const int even = 2 * k;
    const int odd = even + 1;
    fr[kAmbeInterleaveW[k]][kAmbeInterleaveX[k]] = (frame[even / 8] >> (7 - even % 8)) & 1;
    fr[kAmbeInterleaveY[k]][kAmbeInterleaveZ[k]] = (frame[odd / 8] >> (7 - odd % 8)) & 1;
  }
}

void Interleave(const CodeWords& fr, uint8_t frame[kFrameBytes]) {
  std::memset(frame, 0, kFrameBytes);
  for (int k = 0; k < 36; ++k) {
    const int even = 2 * k;
    const int odd = even + 1;
    if (fr[kAmbeInterleaveW[k]][kAmbeInterleaveX[k]] & 1) frame[even / 8] |= 0x80 >> (even % 8);
    if (fr[kAmbeInterleaveY[k]][kAmbeInterleaveZ[k]] & 1) frame[odd / 8] |= 0x80 >> (odd % 8);
  }
}

void ScrambleC1(CodeWords& fr) {
  uint32_t p = 16 * scrambleSeed(fr);
  for (int col = 22; col >= 0; --col) {
    p = (173 * p + 13849) & 0xFFFF;
    fr[1][col] ^= static_cast<uint8_t>(p >> 15);
  }
}

FecCounts decode_ambe_frame(const uint8_t frame[kFrameBytes], uint8_t d[kParamBits]) {
  CodeWords fr;
  Deinterleave(frame, fr);
  FecCounts counts;

  // C0: fr[0][23 - i] is bit i; the parity bit fr[0][0] only tells whether
  // the correction can be trusted.
  uint32_t c0 = 0;
  for (int i = 0; i < 23; ++i) c0 |= uint32_t{fr[0][23 - i]} << i;
  const uint32_t c0_received = c0;
  counts.c0 = Golay2312Correct(c0);
  counts.c0_weight = std::popcount(c0 ^ c0_received);
  const bool parity_ok = ((std::popcount(c0) + fr[0][0]) & 1) == 0;
  counts.c0_uncorrectable = counts.c0_weight == 3 && !parity_ok;
  for (int i = 0; i < 23; ++i) fr[0][23 - i] = (c0 >> i) & 1;

  ScrambleC1(fr);

  uint32_t c1 = 0;
  for (int i = 0; i < 23; ++i) c1 |= uint32_t{fr[1][22 - i]} << i;
  const uint32_t c1_received = c1;
  counts.c1 = Golay2312Correct(c1);
  counts.c1_weight = std::popcount(c1 ^ c1_received);

  for (int i = 0; i < 12; ++i) d[i] = (c0 >> i) & 1;
  for (int i = 0; i < 12; ++i) d[12 + i] = (c1 >> i) & 1;
  for (int j = 0; j < 11; ++j) d[34 - j] = fr[2][j];
  for (int j = 0; j < 14; ++j) d[48 - j] = fr[3][j];
  return counts;
}

void pack_ambe_frame(const uint8_t d[kParamBits], uint8_t frame[kFrameBytes]) {
  CodeWords fr{};
  uint32_t u0 = 0;
  uint32_t u1 = 0;
  for (int i = 0; i < 12; ++i) {
    u0 |= uint32_t{d[i] & 1u} << i;
    u1 |= uint32_t{d[12 + i] & 1u} << i;
  }
  uint32_t w0 = Golay2312Encode(u0);
  w0 |= static_cast<uint32_t>(std::popcount(w0) & 1) << 23;  // even parity over 24 bits
  for (int i = 0; i < 24; ++i) fr[0][23 - i] = (w0 >> i) & 1;
  const uint32_t w1 = Golay2312Encode(u1);
  for (int i = 0; i < 23; ++i) fr[1][22 - i] = (w1 >> i) & 1;
  for (int j = 0; j < 11; ++j) fr[2][j] = d[34 - j] & 1;
  for (int j = 0; j < 14; ++j) fr[3][j] = d[48 - j] & 1;
  ScrambleC1(fr);
  Interleave(fr, frame);
}

Params GatherParams(const uint8_t d[kParamBits]) {
  Params b{};
  for (int p = 0; p < kParamBits; ++p) b[kBitLayout[p][0]] |= (d[p] & 1) << kBitLayout[p][1];
  return b;
}

void SpreadParams(const Params& b, uint8_t d[kParamBits]) {
  for (int p = 0; p < kParamBits; ++p) d[p] = (b[kBitLayout[p][0]] >> kBitLayout[p][1]) & 1;
}

}  // namespace corvimesh::opendmr

using namespace corvimesh::opendmr;

extern "C" int opendmr_extract_voice_bits(const unsigned char frame[9], unsigned char bits[49]) {
  if (frame == nullptr || bits == nullptr) return 0;
  decode_ambe_frame(frame, bits);
  return 1;
}

extern "C" int opendmr_pack_voice_bits(const unsigned char bits[49], unsigned char frame[9]) {
  if (bits == nullptr || frame == nullptr) return 0;
  pack_ambe_frame(bits, frame);
  return 1;
}

extern "C" int opendmr_convert_frame(unsigned char frame[9], unsigned char bits[72], int to_bits) {
  if (frame == nullptr || bits == nullptr) return 0;
  if (to_bits) {
    for (int n = 0; n < kFrameBits; ++n) bits[n] = (frame[n / 8] >> (7 - n % 8)) & 1;
  } else {
    std::memset(frame, 0, kFrameBytes);
    for (int n = 0; n < kFrameBits; ++n) {
      if (bits[n] & 1) frame[n / 8] |= 0x80 >> (n % 8);
    }
  }
  return 1;
}

extern "C" const char* opendmr_version(void) { return "1.0.0"; }
