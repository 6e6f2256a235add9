// Bit work of one AMBE+2 frame: interleave, Golay(24,12)/(23,12) protection,
// C1 scrambling, and the order of the 49 parameter bits.
//
// Layout: a frame is held as four code words fr[row][col], one bit per byte:
// C0 (24 bits), C1 (23), C2 (11), C3 (14). d[0..11] are C0's data bits
// (fr[0][23 - i] = d[i]), d[12..23] C1's (fr[1][22 - i] = d[12 + i]),
// fr[2][j] = d[34 - j] and fr[3][j] = d[48 - j]. fr[0][0] is C0's parity
// bit, fr[0][1..11] and fr[1][0..10] the check bits.
//
// Everything here is stateless and allocation-free.
#pragma once

#include <array>
#include <cstdint>

namespace corvimesh::opendmr {

inline constexpr int kFrameBytes = 9;
inline constexpr int kFrameBits = 72;
inline constexpr int kParamBits = 49;
inline constexpr int kParamCount = 9;

// Frame bit 2k is fr[W[k]][X[k]], frame bit 2k + 1 is fr[Y[k]][Z[k]].
inline constexpr uint8_t kAmbeInterleaveW[36] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                                 0, 1, 0, 1, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2};
inline constexpr uint8_t kAmbeInterleaveX[36] = {23, 10, 22, 9, 21, 8, 20, 7, 19, 6, 18, 5,
                                                 17, 4,  16, 3, 15, 2, 14, 1, 13, 0, 12, 10,
                                                 11, 9,  10, 8, 9,  7, 8,  6, 7,  5, 6,  4};
inline constexpr uint8_t kAmbeInterleaveY[36] = {0, 2, 0, 2, 0, 2, 0, 2, 0, 3, 0, 3, 1, 3, 1, 3, 1, 3,
                                                 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3};
inline constexpr uint8_t kAmbeInterleaveZ[36] = {5,  3, 4,  2, 3,  1, 2,  0, 1,  13, 0,  12,
                                                 22, 11, 21, 10, 20, 9, 19, 8, 18, 7,  17, 6,
                                                 16, 5, 15, 4, 14, 3, 13, 2, 12, 1,  11, 0};

using CodeWords = std::array<std::array<uint8_t, 24>, 4>;

// b0..b8: pitch, voicing, gain, PRBA 2-4, PRBA 5-8, higher-order blocks 1-4.
using Params = std::array<int, kParamCount>;
inline constexpr int kParamWidths[kParamCount] = {7, 5, 5, 9, 7, 5, 4, 4, 3};

// The 23-bit Golay(23,12) code word of a 12-bit data word: data in bits
// 0..11, check bits in bits 12..22 (generator 0xAE3, least significant bit
// first).
uint32_t Golay2312Encode(uint32_t data);

// Corrects up to three errors of a 23-bit word in place (four or more give
// the nearest code word, which is wrong: the code is perfect). Returns the
// number of data bits (0..11) it changed; corrected check bits are not
// counted.
int Golay2312Correct(uint32_t& word);

// Frame bytes to code words and back.
void Deinterleave(const uint8_t frame[kFrameBytes], CodeWords& fr);
void Interleave(const CodeWords& fr, uint8_t frame[kFrameBytes]);

// XORs C1 with the pseudo-random sequence seeded from C0's data bits; its own
// inverse, so it scrambles and descrambles.
void ScrambleC1(CodeWords& fr);

// Corrected-bit counts of C0 and C1 (data bits only), and what the
// corrections say about the channel.
struct FecCounts {
  int c0 = 0;
  int c1 = 0;
  int c0_weight = 0;  // bits the Golay(23,12) correction changed, check bits included
  int c1_weight = 0;
  // C0's parity bit disagrees with its corrected word after three
  // corrections: four or more errors, so C0 (and with it C1's descrambling)
  // is wrong.
  bool c0_uncorrectable = false;
};

// De-interleave, correct C0, descramble and correct C1, gather d[0..48].
FecCounts decode_ambe_frame(const uint8_t frame[kFrameBytes], uint8_t d[kParamBits]);

// d[0..48] (lowest bit of each byte) to a frame: check bits, parity,
// scrambling, interleave.
void pack_ambe_frame(const uint8_t d[kParamBits], uint8_t frame[kFrameBytes]);

// d <-> b0..b8 by the parameter bit order (each index MSB first).
Params GatherParams(const uint8_t d[kParamBits]);
// Values are masked to each field's width.
void SpreadParams(const Params& b, uint8_t d[kParamBits]);

}  // namespace corvimesh::opendmr
