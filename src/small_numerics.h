// Small numeric helpers shared by the evaluators: probability floors, the clamps
// (each named for what it does with NaN and infinities), unit loading rows and
// the Cholesky factor of a small matrix.
//
// R-free: plain arrays and doubles only, so every function may run on a worker
// thread and build without R.
#ifndef TRAVO_SMALL_NUMERICS_H
#define TRAVO_SMALL_NUMERICS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "normal.h"

namespace travo_num {

using travo_normal::kDblMinNormal;

// The evaluators' probability floor: prob_floor, or the smallest normal double
// when prob_floor is smaller (or NaN).
inline double floor_of(double prob_floor) {
  return prob_floor >= kDblMinNormal ? prob_floor : kDblMinNormal;
}

// max(f, x) for finite x; f for NaN or +-Inf.
inline double floor_finite(double x, double f) {
  if (!std::isfinite(x)) return f;
  return f > x ? f : x;
}

// v held in [eps_u, 1 - eps_u]; NaN gives 1 - eps_u.
inline double clamp_unit(double v, double eps_u) {
  return v < eps_u ? eps_u : std::min(1.0 - eps_u, v);
}

// x held in [lo, hi]; NaN gives lo.
inline double clamp_nan_low(double x, double lo, double hi) {
  if (!(x > lo)) return lo;
  if (!(x < hi)) return hi;
  return x;
}

// Row norms r and unit rows U (both column-major K x L, like Psi) of a K-by-L
// loading matrix; false on the first row whose norm is not a finite number above
// tiny_r.
inline bool unit_rows(const double* Psi, int K, int L, double tiny_r, std::vector<double>& r,
                      std::vector<double>& U) {
  using idx_t = std::ptrdiff_t;
  r.assign(K, 0.0);
  U.assign(static_cast<size_t>(K) * L, 0.0);
  for (int k = 0; k < K; ++k) {
    double ss = 0.0;
    for (int l = 0; l < L; ++l) ss += Psi[k + static_cast<idx_t>(l) * K] * Psi[k + static_cast<idx_t>(l) * K];
    const double rk = std::sqrt(ss);
    if (ss < 0.0 || !std::isfinite(rk) || rk <= tiny_r) return false;
    r[k] = rk;
    for (int l = 0; l < L; ++l)
      U[k + static_cast<size_t>(l) * K] = Psi[k + static_cast<idx_t>(l) * K] / rk;
  }
  return true;
}

// Upper Cholesky factor R (column-major L by L, R' R = P); false when a pivot is
// not a finite number above min_pivot (R is then incomplete).
inline bool chol_upper(const double* P, int L, double* R, double min_pivot = 0.0) {
  for (int i = 0; i < L * L; ++i) R[i] = 0.0;
  for (int j = 0; j < L; ++j) {
    double dsum = P[j + j * L];
    for (int k = 0; k < j; ++k) dsum -= R[k + j * L] * R[k + j * L];
    if (!(dsum > min_pivot) || !std::isfinite(dsum)) return false;
    const double rjj = std::sqrt(dsum);
    R[j + j * L] = rjj;
    for (int c = j + 1; c < L; ++c) {
      double v = P[j + c * L];
      for (int k = 0; k < j; ++k) v -= R[k + j * L] * R[k + c * L];
      R[j + c * L] = v / rjj;
    }
  }
  return true;
}

}  // namespace travo_num

#endif  // TRAVO_SMALL_NUMERICS_H
