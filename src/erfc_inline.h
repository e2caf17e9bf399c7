// erfc(x) inline for |x| < 1.25, for the hot loop of the sequential QMC evaluator,
// which takes d - 1 values of erfc per point and outcome at arguments that mostly
// lie there; the call into the library costs a fifth of the value itself.
//
// The rational approximations are those of fdlibm's s_erf.c, whose notice reads:
//
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//
//   Developed at SunSoft, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this
//   software is freely granted, provided that this notice
//   is preserved.
//
// Their error is below 2^-57 on their intervals:
//   |x| < 0.84375:        erfc(x) = 1 - x - x R(x^2),  R = P/Q of degrees 4 and 5;
//   0.84375 <= |x| < 1.25: erfc(x) = 1 - erx - P(s)/Q(s) (x > 0) or 1 + erx + P(s)/Q(s),
//                         s = |x| - 1, P and Q of degree 6, erx = erf(1) to 24 bits.
// Polynomials are summed in the grouping of the GNU C library's erfc (Estrin-like:
// pairs of coefficients, then powers of z^2 and z^4), so the value here equals that
// of std::erfc there to the last bit; with another C library it is within an ulp of
// it.  Other arguments (the tails, +-Inf, NaN) go to std::erfc.
#ifndef TRAVO_ERFC_INLINE_H
#define TRAVO_ERFC_INLINE_H

#include <cmath>

namespace travo_erfc {

// |x| < 0.84375
constexpr double kPp0 = 1.28379167095512558561e-01, kPp1 = -3.25042107247001499370e-01,
                 kPp2 = -2.84817495755985104766e-02, kPp3 = -5.77027029648944159157e-03,
                 kPp4 = -2.37630166566501626084e-05;
constexpr double kQq1 = 3.97917223959155352819e-01, kQq2 = 6.50222499887672944485e-02,
                 kQq3 = 5.08130628187576562776e-03, kQq4 = 1.32494738004321644526e-04,
                 kQq5 = -3.96022827877536812320e-06;
// 0.84375 <= |x| < 1.25
constexpr double kErx = 8.45062911510467529297e-01;
constexpr double kPa0 = -2.36211856075265944077e-03, kPa1 = 4.14856118683748331666e-01,
                 kPa2 = -3.72207876035701323847e-01, kPa3 = 3.18346619901161753674e-01,
                 kPa4 = -1.10894694282396677476e-01, kPa5 = 3.54783043256182359371e-02,
                 kPa6 = -2.16637559486879084300e-03;
constexpr double kQa1 = 1.06420880400844228286e-01, kQa2 = 5.40397917702171048937e-01,
                 kQa3 = 7.18286544141962662868e-02, kQa4 = 1.26171219808761642112e-01,
                 kQa5 = 1.36370839120290507362e-02, kQa6 = 1.19844998467991074170e-02;

#if defined(__GNUC__)
#define TRAVO_ERFC_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define TRAVO_ERFC_ALWAYS_INLINE inline
#endif

// For |x| < 2^-56 the library returns 1 - x, which rounds to 1 as 1 - (x + x R)
// does, so no branch of its own is needed.  Where the compiler may fuse a product
// and a sum into one rounding (a target with fused multiply-add), the groupings
// above would round otherwise than the library's, so there the library is called
// throughout.
TRAVO_ERFC_ALWAYS_INLINE double erfc_inline(double x) {
#if defined(__FMA__) || defined(__FP_FAST_FMA)
  return std::erfc(x);
#else
  const double ax = std::fabs(x);
  if (ax < 0.84375) {
    const double z = x * x, z2 = z * z, z4 = z2 * z2;
    const double r = kPp4 * z4 + ((kPp3 * z + kPp2) * z2 + (kPp1 * z + kPp0));
    const double s = (kQq5 * z + kQq4) * z4 + ((kQq3 * z + kQq2) * z2 + (kQq1 * z + 1.0));
    const double xy = x * (r / s);
    if (x < 0.25) return 1.0 - (x + xy);
    return 0.5 - ((x - 0.5) + xy);
  }
  if (ax < 1.25) {
    const double s = ax - 1.0, s2 = s * s, s4 = s2 * s2, s6 = s2 * s4;
    const double P =
        (((kPa3 * s + kPa2) * s2 + (kPa1 * s + kPa0)) + (kPa5 * s + kPa4) * s4) + kPa6 * s6;
    const double Q =
        ((kQa5 * s + kQa4) * s4 + ((kQa3 * s + kQa2) * s2 + (kQa1 * s + 1.0))) + kQa6 * s6;
    if (x >= 0.0) return (1.0 - kErx) - P / Q;
    return 1.0 + (kErx + P / Q);
  }
  return std::erfc(x);
#endif
}

}  // namespace travo_erfc

#endif  // TRAVO_ERFC_INLINE_H
