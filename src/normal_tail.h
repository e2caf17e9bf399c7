// The standard normal upper tail Q(u) = 1 - Phi(u) together with the density
// phi(u), for the node cell tables of the fit evaluators, which need both at
// every cell bound.  Beyond |u| = 1.25 sqrt(2) the tail is written through
// Mills' ratio,
//   Q(u) = phi(u) m(u),   u m(u) = g(1/u),
// with g smooth on (0, 0.566]: one exponential serves the tail and the
// density.  g is a Chebyshev series on each of four pieces of t = 1/u (degrees
// 10 to 12, summed as polynomials), fitted at Chebyshev points to R's
// pnorm() / dnorm() for u <= 10 and to the asymptotic series of Mills' ratio
// beyond; relative error below 4e-15 against that reference.  exp(-u^2 / 2)
// is taken with u^2 split exactly into two doubles, so that the rounding of
// u^2 does not grow with u.  Nearer 0 the tail is fdlibm's erfc
// (erfc_inline.h); beyond |u| = 38.5, where it leaves the normal range, the
// library's erfc.
#ifndef TRAVO_NORMAL_TAIL_H
#define TRAVO_NORMAL_TAIL_H

#include <cmath>

#include "erfc_inline.h"
#include "exp_inline.h"
#include "normal.h"

namespace travo_tail {

// t in [0.025974025974025976, 0.10000000000000001], y = A t + B
constexpr double kA1 = 27.017543859649123, kB1 = -1.7017543859649125;
constexpr double kP1[11] = {
    0.99607894455165458,
    -0.0045548692855791563,
    -0.0012767425530751941,
    3.4799407847495878e-05,
    4.1510816022125789e-06,
    -3.0612946315021861e-07,
    -1.5289420961618235e-08,
    2.9700777986020233e-09,
    -9.57876202598775e-12,
    -2.8354495519199542e-11,
    1.6071184787010266e-12};
// t in [0.10000000000000001, 0.20000000000000001], y = A t + B
constexpr double kA2 = 20, kB2 = -3.0000000000000004;
constexpr double kP2[12] = {
    0.97887040298681172,
    -0.013259067466884683,
    -0.0017086852287864487,
    0.00013749222147263485,
    1.4388131556827804e-06,
    -1.1485482123892627e-06,
    8.8960419475370132e-08,
    3.0983470603966148e-09,
    -1.3886693276769317e-09,
    1.275364998794733e-10,
    4.0169349328304325e-12,
    -2.6290081223123707e-12};
// t in [0.20000000000000001, 0.34999999999999998], y = A t + B
constexpr double kA3 = 13.333333333333336, kB3 = -3.6666666666666679;
constexpr double kP3[13] = {
    0.93715777426142721,
    -0.02895987115835285,
    -0.001690505192297264,
    0.00036110066011624042,
    -2.6552480645963405e-05,
    -5.3413106624554832e-07,
    4.3437415435494574e-07,
    -6.4111437430804432e-08,
    4.3424975068809059e-09,
    3.0148168149980192e-10,
    -1.4161226037965838e-10,
    2.4225262821394505e-11,
    -1.9807745187650793e-12};
// t in [0.34999999999999998, 0.56568542495023799], y = A t + B
constexpr double kA4 = 9.2727637969113168, kB4 = -4.2454673289189611;
constexpr double kP4[13] = {
    0.86082132101513309,
    -0.046370419334860732,
    0.0001376357788347822,
    0.00041078204051472563,
    -6.9569329659889228e-05,
    7.0211324911069784e-06,
    -2.9764722051175761e-07,
    -5.8551964875411041e-08,
    1.8624264387111768e-08,
    -3.1894504558794581e-09,
    3.8235288439654352e-10,
    -2.1889011970498674e-11,
    -2.3568155973827326e-12};
constexpr double kEdge[5] = {0.025974025974025976, 0.10000000000000001, 0.20000000000000001, 0.34999999999999998, 0.56568542495023799};


constexpr double kTailStart = 1.7677669529663689;  // 1.25 sqrt(2)
constexpr double kTailEnd = 38.5;

// p[0] + p[1] y + ... + p[J] y^J by Horner's rule, unrolled: acc holds p[J].
template <int J>
TRAVO_ERFC_ALWAYS_INLINE double horner(const double* p, double y, double acc) {
  if constexpr (J == 0) {
    return acc;
  } else {
    return horner<J - 1>(p, y, acc * y + p[J - 1]);
  }
}

// g(t) = u Q(u) / phi(u) at t = 1/u, t in [kEdge[0], kEdge[4]]: on each piece
// the Chebyshev series in y = A t + B in [-1, 1], summed as a polynomial in y
// (its coefficients are below 1, so Horner's rule keeps the digits).
TRAVO_ERFC_ALWAYS_INLINE double mills_g(double t) {
  if (t < kEdge[1]) return horner<10>(kP1, kA1 * t + kB1, kP1[10]);
  if (t < kEdge[2]) return horner<11>(kP2, kA2 * t + kB2, kP2[11]);
  if (t < kEdge[3]) return horner<12>(kP3, kA3 * t + kB3, kP3[12]);
  return horner<12>(kP4, kA4 * t + kB4, kP4[12]);
}

// q = Q(|u|), and dens = phi(u) where `density` asks for it or where it comes
// with the tail (|u| >= 1.77); elsewhere dens is left as is.  phi is 0 beyond
// |u| = 39, where it underflows.
TRAVO_ERFC_ALWAYS_INLINE void tail_density(double u, bool density, double& q, double& dens) {
  const double au = std::fabs(u);
  if (au < kTailStart) {
    q = 0.5 * travo_erfc::erfc_inline(au * travo_normal::kInvSqrt2);
    if (density) dens = travo_normal::kInvSqrt2Pi * travo_exp::exp_inline(-0.5 * u * u);
  } else if (au < kTailEnd) {
    // u^2 = sq + err exactly (Dekker's product): exp(-u^2/2) = exp(-sq/2)(1 - err/2)
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double cu = kSplit * au;
    const double hu = cu - (cu - au), lu = au - hu;
    const double sq = au * au;
    const double err = ((hu * hu - sq) + 2.0 * hu * lu) + lu * lu;
    const double e =
        travo_normal::kInvSqrt2Pi * travo_exp::exp_inline(-0.5 * sq) * (1.0 - 0.5 * err);
    const double t = 1.0 / au;
    q = e * t * mills_g(t);
    dens = e;
  } else {
    q = 0.5 * std::erfc(au * travo_normal::kInvSqrt2);
    dens = au < 39.0 ? travo_normal::kInvSqrt2Pi * std::exp(-0.5 * u * u) : 0.0;
  }
}

}  // namespace travo_tail

#endif  // TRAVO_NORMAL_TAIL_H
