// The spectral-shape search of the encoder: picks the PRBA and higher-order
// rows (b3..b8) whose residual, as a decoder rebuilds it, is nearest the
// residual the frame needs, in weighted squared log2 error.
//
// The decoder rebuilds the residual x_l of harmonic l as a linear function
// of the PRBA vector G (its inverse DCT, then each block's first two
// coefficients) plus each block's higher-order cosines; it then removes the
// mean of x, and the gain sets the level. So the search judges a candidate
// by the weighted error left after the best common offset, a quadratic form
// in G that it evaluates for the PRBA pairs in closed form.
//
// Pure functions; nothing allocates.
#pragma once

#include <array>
#include <cstdint>

#include "opendmr/analysis.h"

namespace corvimesh::opendmr {

struct ResidualShape {
  int b3 = 0;
  int b4 = 0;
  std::array<int, 4> hoc{};  // b5..b8
  // The residual x_l (index l - 1) a decoder rebuilds from the rows, and
  // its plain mean (which the decoder removes).
  std::array<float, kMaxHarmonics> x{};
  float x_mean = 0;
};

// `target` and `weight` are indexed l - 1 for l = 1..harmonics; the weights
// are positive. Only differences between the target's values matter.
ResidualShape SearchShape(const std::array<float, kMaxHarmonics>& target,
                          const std::array<float, kMaxHarmonics>& weight, int harmonics);

}  // namespace corvimesh::opendmr
