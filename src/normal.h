// Standard-normal helpers in log space, shared by the Hermite pipeline and the
// Gauss-Hermite evaluators.  R-free (R's NA is recognised by its bit pattern), so
// they may run on worker threads and build without R.
#ifndef TRAVO_NORMAL_H
#define TRAVO_NORMAL_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace travo_normal {

constexpr double kLogSqrt2Pi = 0.9189385332046728;   // log sqrt(2 pi)
constexpr double kInvSqrt2 = 0.7071067811865476;     // 1 / sqrt(2)
constexpr double kInvSqrt2Pi = 0.3989422804014327;   // 1 / sqrt(2 pi)
constexpr double kDblMinNormal = 2.2250738585072014e-308;

// True for R's NA_real_: a NaN whose low-order 32-bit word is 1954 (the bit test
// of R_IsNA, without R).
inline bool is_na_real(double x) {
  if (!std::isnan(x)) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<std::uint32_t>(bits & 0xffffffffu) == 1954u;
}

// Standard normal distribution function through erfc (accurate in the lower tail).
inline double Phi(double z) { return 0.5 * std::erfc(-z * kInvSqrt2); }

// log Phi(z); below -10 the asymptotic (Mills ratio) series keeps the digits that
// erfc would lose to underflow.
inline double log_Phi(double z) {
  if (z < -10.0) {
    const double c = z * z;
    return -0.5 * z * z - std::log(-z) - kLogSqrt2Pi +
           std::log(1.0 - 1.0 / c + 3.0 / (c * c) - 15.0 / (c * c * c));
  }
  const double p = 0.5 * std::erfc(-z * kInvSqrt2);
  return p > 0.0 ? std::log(p) : -INFINITY;
}

// log(1 - Phi(z)), the upper tail, with the same series above 10.
inline double log_Q(double z) {
  if (z > 10.0) {
    const double c = z * z;
    return -0.5 * z * z - std::log(z) - kLogSqrt2Pi +
           std::log(1.0 - 1.0 / c + 3.0 / (c * c) - 15.0 / (c * c * c));
  }
  const double p = 0.5 * std::erfc(z * kInvSqrt2);
  return p > 0.0 ? std::log(p) : -INFINITY;
}

// Standard normal density and its log (the log of the product, so -Inf once the
// exponential underflows).
inline double phi(double z) { return std::exp(z * (-0.5) * z) * kInvSqrt2Pi; }
inline double log_phi(double z) { return std::log(phi(z)); }

// log P(a < Z <= b).  Differences of two CDF values are taken in log space on the
// side of zero where both are small, so deep tails keep their digits; an interval
// straddling zero is floored at the smallest normal double.
inline double log_interval_prob(double a, double b) {
  if (is_na_real(a) || is_na_real(b) || b <= a) return -INFINITY;
  if (a == -INFINITY) return log_Phi(b);
  if (b == INFINITY) return log_Phi(-a);
  if (b <= 0.0) {
    const double la = log_Phi(a), lb = log_Phi(b);
    if (!std::isfinite(lb)) return -INFINITY;
    if (!std::isfinite(la)) return lb;
    if (la < lb) return lb + std::log(-std::expm1(la - lb));
    return -INFINITY;
  }
  if (a < 0.0) {
    const double D = 0.5 * std::erfc(-b * kInvSqrt2) - 0.5 * std::erfc(-a * kInvSqrt2);
    return std::log(D > kDblMinNormal ? D : kDblMinNormal);
  }
  const double qb = log_Q(b), qa = log_Q(a);
  if (!std::isfinite(qa)) return -INFINITY;
  if (!std::isfinite(qb)) return qa;
  if (qa > qb) return qa + std::log(-std::expm1(qb - qa));
  return -INFINITY;
}

// d/dr P(a < Z <= b) = phi(b) b_r - phi(a) a_r, formed in log space so that the
// two terms neither underflow separately nor cancel carelessly.  A bound's term
// is present when the bound is finite and its r-derivative is non-zero.
inline double interval_prob_dr(double a, double b, double a_r, double b_r) {
  const bool hasB = std::isfinite(b) && b_r != 0.0;
  const bool hasA = std::isfinite(a) && a_r != 0.0;
  if (!hasA && !hasB) return 0.0;
  const double sb = b_r > 0.0 ? 1.0 : -1.0;
  const double sa = a_r > 0.0 ? 1.0 : -1.0;
  const double lB = hasB ? log_phi(b) + std::log(std::fabs(b_r)) : 0.0;
  const double lA = hasA ? log_phi(a) + std::log(std::fabs(a_r)) : 0.0;
  if (hasB && !hasA) return sb * std::exp(lB);
  if (hasA && !hasB) return -sa * std::exp(lA);
  if (sb != sa) {
    const double M = lA > lB ? lA : lB, m = lA > lB ? lB : lA;
    if (M == -INFINITY) return 0.0;  // both densities underflowed
    return sb * std::exp(M) * (std::exp(m - M) + 1.0);
  }
  if (lA == lB) return 0.0;
  if (lB > lA) return sb * std::exp(lB) * (-std::expm1(lA - lB));
  return -sb * std::exp(lA) * (-std::expm1(lB - lA));
}

}  // namespace travo_normal

#endif  // TRAVO_NORMAL_H
