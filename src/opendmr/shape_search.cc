#include "opendmr/shape_search.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opendmr/tables.h"

namespace corvimesh::opendmr {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr int kPrbaTerms = 7;  // G2..G8: G2..G4 from PRBA24, G5..G8 from PRBA58
constexpr int kPrba24Rows = 512;
constexpr int kPrba58Rows = 128;
// PRBA24 rows kept for the joint search with every PRBA58 row.
constexpr int kPrbaCandidates = 8;
constexpr int kHocRows[4] = {32, 16, 16, 8};

// Rows of the higher-order codebook of block i.
const float (*HocBook(int i))[4] {
  static const float (*const books[4])[4] = {kAmbeHOCb5, kAmbeHOCb6, kAmbeHOCb7, kAmbeHOCb8};
  return books[i];
}

// cos(pi m (i + 1/2) / 8), the PRBA vector's inverse DCT.
const std::array<std::array<float, 8>, 8>& PrbaCosines() {
  static const auto table = [] {
    std::array<std::array<float, 8>, 8> t{};
    for (int m = 0; m < 8; ++m) {
      for (int i = 0; i < 8; ++i) t[m][i] = static_cast<float>(std::cos(std::numbers::pi * m * (i + 0.5) / 8.0));
    }
    return t;
  }();
  return table;
}

using Matrix4 = std::array<std::array<float, 4>, 4>;
using Vector4 = std::array<float, 4>;

// Solves a x = b for a symmetric positive semi-definite a, slightly damped
// so that a singular a still gives an answer.
Vector4 Solve4(Matrix4 a, Vector4 b) {
  const float trace = a[0][0] + a[1][1] + a[2][2] + a[3][3];
  for (int i = 0; i < 4; ++i) a[i][i] += 1e-4f * trace + 1e-9f;
  for (int i = 0; i < 4; ++i) {
    for (int r = i + 1; r < 4; ++r) {
      const float f = a[r][i] / a[i][i];
      for (int c = i; c < 4; ++c) a[r][c] -= f * a[i][c];
      b[r] -= f * b[i];
    }
  }
  Vector4 x{};
  for (int i = 3; i >= 0; --i) {
    float acc = b[i];
    for (int c = i + 1; c < 4; ++c) acc -= a[i][c] * x[c];
    x[i] = acc / a[i][i];
  }
  return x;
}

Matrix4 Invert4(const Matrix4& a) {
  Matrix4 inverse{};
  for (int b = 0; b < 4; ++b) {
    Vector4 unit{};
    unit[b] = 1.0f;
    const Vector4 col = Solve4(a, unit);
    for (int r = 0; r < 4; ++r) inverse[r][b] = col[r];
  }
  return inverse;
}

// How each sent value moves the rebuilt residual at L harmonics.
struct Basis {
  int L = 0;
  const uint8_t* J = nullptr;  // block lengths
  std::array<int, 4> start{};  // first harmonic (index) of each block
  float prba[kPrbaTerms][kMaxHarmonics];  // d x_n / d G_m
  float hoc[4][4][kMaxHarmonics];  // 2 cos(pi k (j + 1/2) / J), k = 2..5

  explicit Basis(int harmonics) : L(harmonics), J(kAmbeLmprbl[harmonics]) {
    const auto& cs = PrbaCosines();
    constexpr float kHalfSqrt2 = 0.70710678f;
    for (int i = 0, s = 0; i < 4; s += J[i], ++i) {
      start[i] = s;
      // A block's x_j = C1 + 2 C2 cos(pi (j + 1/2) / J), with C1 and C2 from
      // the pair R_{2i}, R_{2i+1} of the PRBA vector's inverse DCT.
      for (int j = 0; j < J[i]; ++j) {
        const float c = std::cos(kPi * (j + 0.5f) / J[i]) * kHalfSqrt2;
        for (int m = 0; m < kPrbaTerms; ++m) {
          prba[m][s + j] = 2.0f * (cs[m + 1][2 * i] * (0.5f + c) + cs[m + 1][2 * i + 1] * (0.5f - c));
        }
      }
      for (int k = 2; k < std::min<int>(J[i], 6); ++k) {
        for (int j = 0; j < J[i]; ++j) hoc[i][k - 2][j] = 2.0f * std::cos(kPi * k * (j + 0.5f) / J[i]);
      }
    }
  }

  // Higher-order coefficients block i has (0 for a block of two).
  int HocUsed(int i) const { return std::min<int>(J[i], 6) - 2; }

  // The part of block i's residual that higher-order row `row` gives.
  void HocPart(int i, int row, float* out) const {
    const float* c = HocBook(i)[row];
    for (int j = 0; j < J[i]; ++j) {
      float acc = 0;
      for (int k = 0; k < HocUsed(i); ++k) acc += c[k] * hoc[i][k][j];
      out[j] = acc;
    }
  }
};

// Removes the weighted mean: what the best common offset leaves.
struct WeightedCentre {
  const std::array<float, kMaxHarmonics>& weight;
  int L;
  float sum = 0;

  WeightedCentre(const std::array<float, kMaxHarmonics>& w, int harmonics) : weight(w), L(harmonics) {
    for (int n = 0; n < L; ++n) sum += weight[n];
  }
  void operator()(float* v) const {
    float m = 0;
    for (int n = 0; n < L; ++n) m += weight[n] * v[n];
    m /= sum;
    for (int n = 0; n < L; ++n) v[n] -= m;
  }
};

// Higher-order rows nearest the target's own coefficients 3..6 of each
// block, unweighted: a start for the PRBA search.
void NearestHocRows(const std::array<float, kMaxHarmonics>& target, const Basis& basis, ResidualShape& shape) {
  for (int i = 0; i < 4; ++i) {
    const int n = basis.J[i];
    const int used = basis.HocUsed(i);
    if (used <= 0) continue;
    float coef[4];
    for (int k = 0; k < used; ++k) {
      float acc = 0;
      for (int j = 0; j < n; ++j) acc += target[basis.start[i] + j] * basis.hoc[i][k][j];
      coef[k] = 0.5f * acc / n;
    }
    float best = 1e30f;
    for (int row = 0; row < kHocRows[i]; ++row) {
      float d = 0;
      for (int k = 0; k < used; ++k) {
        const float e = coef[k] - HocBook(i)[row][k];
        d += e * e;
      }
      if (d < best) {
        best = d;
        shape.hoc[i] = row;
      }
    }
  }
}

// The PRBA pair for a fixed higher-order part `rest` (that part minus the
// target). With every term weighted-centred, the error is the quadratic form
// G'QG + 2G'p + const in G.
void SearchPrba(const Basis& basis, const std::array<float, kMaxHarmonics>& weight, const WeightedCentre& centre,
                std::array<float, kMaxHarmonics> rest, ResidualShape& shape) {
  const int L = basis.L;
  float centred[kPrbaTerms][kMaxHarmonics];
  for (int m = 0; m < kPrbaTerms; ++m) {
    std::copy(basis.prba[m], basis.prba[m] + L, centred[m]);
    centre(centred[m]);
  }
  centre(rest.data());
  float q[kPrbaTerms][kPrbaTerms];
  float p[kPrbaTerms];
  for (int a = 0; a < kPrbaTerms; ++a) {
    float acc = 0;
    for (int n = 0; n < L; ++n) acc += weight[n] * centred[a][n] * rest[n];
    p[a] = acc;
    for (int b = a; b < kPrbaTerms; ++b) {
      float s = 0;
      for (int n = 0; n < L; ++n) s += weight[n] * centred[a][n] * centred[b][n];
      q[a][b] = q[b][a] = s;
    }
  }
  Matrix4 qbb{};
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) qbb[a][b] = q[3 + a][3 + b];
  }
  const Matrix4 qbb_inv = Invert4(qbb);

  // Each PRBA58 row's own part of the error.
  std::array<float, kPrba58Rows> own58{};
  for (int row = 0; row < kPrba58Rows; ++row) {
    const float* g = kAmbePRBA58[row];
    float acc = 0;
    for (int a = 0; a < 4; ++a) {
      acc += 2.0f * g[a] * p[3 + a];
      for (int b = 0; b < 4; ++b) acc += g[a] * q[3 + a][3 + b] * g[b];
    }
    own58[row] = acc;
  }

  // PRBA24 rows ranked by the error they leave with the best unquantised
  // G5..G8; the best few are tried with every PRBA58 row.
  std::array<int, kPrbaCandidates> cand{};
  std::array<float, kPrbaCandidates> cand_err{};
  std::array<Vector4, kPrbaCandidates> cand_cross{};
  std::array<float, kPrbaCandidates> cand_own{};
  cand_err.fill(1e30f);
  for (int row = 0; row < kPrba24Rows; ++row) {
    const float* g = kAmbePRBA24[row];
    float own = 0;
    for (int a = 0; a < 3; ++a) {
      own += 2.0f * g[a] * p[a];
      for (int b = 0; b < 3; ++b) own += g[a] * q[a][b] * g[b];
    }
    Vector4 cross{};  // the cross terms with G5..G8
    Vector4 lin{};
    for (int b = 0; b < 4; ++b) {
      float acc = 0;
      for (int a = 0; a < 3; ++a) acc += q[a][3 + b] * g[a];
      cross[b] = acc;
      lin[b] = acc + p[3 + b];
    }
    float bound = own;
    for (int a = 0; a < 4; ++a) {
      float acc = 0;
      for (int b = 0; b < 4; ++b) acc += qbb_inv[a][b] * lin[b];
      bound -= lin[a] * acc;
    }
    if (bound >= cand_err[kPrbaCandidates - 1]) continue;
    int pos = kPrbaCandidates - 1;
    while (pos > 0 && cand_err[pos - 1] > bound) {
      cand_err[pos] = cand_err[pos - 1];
      cand[pos] = cand[pos - 1];
      cand_cross[pos] = cand_cross[pos - 1];
      cand_own[pos] = cand_own[pos - 1];
      --pos;
    }
    cand_err[pos] = bound;
    cand[pos] = row;
    cand_cross[pos] = cross;
    cand_own[pos] = own;
  }
  float best_err = 1e30f;
  for (int c = 0; c < kPrbaCandidates; ++c) {
    for (int row = 0; row < kPrba58Rows; ++row) {
      const float* g = kAmbePRBA58[row];
      float err = cand_own[c] + own58[row];
      for (int b = 0; b < 4; ++b) err += 2.0f * cand_cross[c][b] * g[b];
      if (err < best_err) {
        best_err = err;
        shape.b3 = cand[c];
        shape.b4 = row;
      }
    }
  }
}

// The PRBA part of the residual for the chosen pair.
std::array<float, kMaxHarmonics> PrbaPart(const Basis& basis, const ResidualShape& shape) {
  std::array<float, kPrbaTerms> g{};
  for (int m = 0; m < 3; ++m) g[m] = kAmbePRBA24[shape.b3][m];
  for (int m = 0; m < 4; ++m) g[3 + m] = kAmbePRBA58[shape.b4][m];
  std::array<float, kMaxHarmonics> prba{};
  for (int n = 0; n < basis.L; ++n) {
    float acc = 0;
    for (int m = 0; m < kPrbaTerms; ++m) acc += g[m] * basis.prba[m][n];
    prba[n] = acc;
  }
  return prba;
}

// Higher-order rows again, now weighted, each block against what the PRBA
// part leaves (`left`, weighted-centred).
void WeightedHocRows(const Basis& basis, const std::array<float, kMaxHarmonics>& weight,
                     const std::array<float, kMaxHarmonics>& left, ResidualShape& shape) {
  for (int i = 0; i < 4; ++i) {
    const int n = basis.J[i];
    if (basis.HocUsed(i) <= 0) continue;
    float best = 1e30f;
    float part[kMaxHarmonics];
    for (int row = 0; row < kHocRows[i]; ++row) {
      basis.HocPart(i, row, part);
      float d = 0;
      for (int j = 0; j < n; ++j) {
        const float e = left[basis.start[i] + j] + part[j];
        d += weight[basis.start[i] + j] * e * e;
      }
      if (d < best) {
        best = d;
        shape.hoc[i] = row;
      }
    }
  }
}

}  // namespace

ResidualShape SearchShape(const std::array<float, kMaxHarmonics>& target,
                          const std::array<float, kMaxHarmonics>& weight, int harmonics) {
  const Basis basis(harmonics);
  const int L = basis.L;
  const WeightedCentre centre(weight, L);
  ResidualShape shape;

  NearestHocRows(target, basis, shape);
  std::array<float, kMaxHarmonics> rest{};
  for (int i = 0; i < 4; ++i) {
    if (basis.HocUsed(i) > 0) basis.HocPart(i, shape.hoc[i], &rest[basis.start[i]]);
  }
  for (int n = 0; n < L; ++n) rest[n] -= target[n];
  SearchPrba(basis, weight, centre, rest, shape);

  const std::array<float, kMaxHarmonics> prba = PrbaPart(basis, shape);
  std::array<float, kMaxHarmonics> left{};
  for (int n = 0; n < L; ++n) left[n] = prba[n] - target[n];
  centre(left.data());
  WeightedHocRows(basis, weight, left, shape);

  float sum = 0;
  for (int i = 0; i < 4; ++i) {
    float part[kMaxHarmonics] = {};
    if (basis.HocUsed(i) > 0) basis.HocPart(i, shape.hoc[i], part);
    for (int j = 0; j < basis.J[i]; ++j) shape.x[basis.start[i] + j] = prba[basis.start[i] + j] + part[j];
  }
  for (int n = 0; n < L; ++n) sum += shape.x[n];
  shape.x_mean = sum / static_cast<float>(L);
  return shape;
}

}  // namespace corvimesh::opendmr
