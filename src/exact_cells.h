// Cell probabilities of the mixed-Poisson families, exact at every count.
//
// Write the mixing variable as U = exp(ell + X), where ell is a log-location and
// X has a density f_s on the real line that depends on one shape s only:
//
//   gamma       X = log(U / mu) = log(G / alpha), G ~ Gamma(alpha, 1)   s = alpha
//   inv. Gauss  X = log(U / mu),  U / mu ~ IG(1, lambda / mu)     s = lambda / mu
//   log-normal  X ~ N(-sigma^2 / 2, sigma^2)                      s = sigma
//   Weibull     X = a log E,      E ~ Exp(1)                      s = a = 1 / shape
//   log-logis.  X = a L,          L standard logistic             s = a
//   beta prime  X = logit B,      B ~ Beta(a, a)                  s = a
//
// A cell is an interval [w_k, w_{k+1}] of quantiles of X, and its probability is
//
//   P_k = int_{w_k}^{w_{k+1}} exp(h(x)) dx,  h(x) = log Pois(z | e^{ell + x}) + log f_s(x).
//
// For all six families h is strictly concave in x, so inside a cell the integrand
// peaks at the global mode clamped into the cell, and it falls below e^-T of that
// peak outside an interval found by Newton steps on a concave function.  That
// interval is integrated by adaptive Gauss-Legendre in exp(h - h_peak) (with the
// 20-point rule, by Gauss-Kronrod pairs whose size follows the drop of h across
// each piece), and
// log P_k = h_peak + log(integral): the log scale carries probabilities far below
// the smallest double, and the work per cell does not grow with the count (the
// peak narrows as 1/sqrt(z) but is always resolved on its own scale).
//
// Derivatives of log P_k in mu and phi come from the same nodes: d/dell moves the
// Poisson factor (its log-derivative z - e^{ell + x}), d/ds moves log f_s and the
// cell boundaries (Leibniz terms with dw/ds).
//
// Everything here is R-free: it runs on worker threads.
#ifndef TRAVO_EXACT_CELLS_H
#define TRAVO_EXACT_CELLS_H

#include <algorithm>
#include <cmath>
#include <limits>

#include "exp_inline.h"

namespace exact_cells {

enum Family { kGamma = 0, kInvGauss, kLnorm, kLlogis, kWeibull, kBetaprime };

constexpr double kInf = std::numeric_limits<double>::infinity();

// e^t - 1 - t without cancellation near 0: the Taylor series below |t| = 0.5 by
// Horner's rule (terms to t^15 / 15!, relative error below 1e-17); above,
// e^t - 1 - t loses less than e^|t| / |e^t - 1 - t| <= 12 ulps.  The exponential
// is the inline one of exp_inline.h (about an ulp, like the library's).
inline double expm1_minus(double t) {
  if (std::fabs(t) < 0.5) {
    // 1 / k!, k = 2 .. 15, by Horner's rule written out
    const double p =
        0.5 + t * (0.16666666666666666 +
                   t * (0.041666666666666664 +
                        t * (0.008333333333333333 +
                             t * (0.001388888888888889 +
                                  t * (0.0001984126984126984 +
                                       t * (2.48015873015873e-05 +
                                            t * (2.7557319223985893e-06 +
                                                 t * (2.755731922398589e-07 +
                                                      t * (2.505210838544172e-08 +
                                                           t * (2.08767569878681e-09 +
                                                                t * (1.6059043836821613e-10 +
                                                                     t * (1.1470745597729725e-11 +
                                                                          t * 7.647163731819816e-13))))))))))));
    return t * t * p;
  }
  return (travo_exp::exp_inline(t) - 1.0) - t;
}

// e^t - 1 from the same pieces: t + (e^t - 1 - t) below |t| = 0.5, where the two
// terms do not cancel; within 3 ulps above.
inline double expm1_fast(double t) {
  return std::fabs(t) < 0.5 ? t + expm1_minus(t) : travo_exp::exp_inline(t) - 1.0;
}

// sinh y by its odd Taylor series below |y| = 0.5 (terms to y^15 / 15!), else
// (e^y - e^-y) / 2, within 3 ulps.
inline double sinh_fast(double y) {
  if (std::fabs(y) < 0.5) {
    // 1 / (2k + 1)!, k = 1 .. 7, by Horner's rule in y^2 written out
    const double y2 = y * y;
    const double p =
        0.16666666666666666 +
        y2 * (0.008333333333333333 +
              y2 * (0.0001984126984126984 +
                    y2 * (2.7557319223985893e-06 +
                          y2 * (2.505210838544172e-08 + y2 * (1.6059043836821613e-10 + y2 * 7.647163731819816e-13)))));
    return y + y * y2 * p;
  }
  const double e = travo_exp::exp_inline(y);
  return 0.5 * (e - 1.0 / e);
}

// log cosh(y) without overflow, and without cancellation near 0
// (cosh y - 1 = 2 sinh^2(y / 2)).
inline double log_cosh(double y) {
  const double ay = std::fabs(y);
  if (ay < 1.0) {
    const double sh = sinh_fast(0.5 * ay);
    return std::log1p(2.0 * sh * sh);
  }
  return ay + std::log1p(travo_exp::exp_inline(-2.0 * ay)) - 0.6931471805599453;
}

// log cosh(y) and tanh(y) from one exponential (or one sinh near 0):
// tanh y = sinh y / cosh y = 2 sh ch / (1 + 2 sh^2) with sh = sinh(y / 2),
// ch = sqrt(1 + sh^2); tanh |y| = (1 - e^{-2|y|}) / (1 + e^{-2|y|}) above 1.
inline void log_cosh_tanh(double y, double& lc, double& th) {
  const double ay = std::fabs(y);
  if (ay < 1.0) {
    const double sh = sinh_fast(0.5 * y), q = 2.0 * sh * sh;
    lc = std::log1p(q);
    th = 2.0 * sh * std::sqrt(1.0 + sh * sh) / (1.0 + q);
    return;
  }
  const double e = travo_exp::exp_inline(-2.0 * ay);
  lc = ay + std::log1p(e) - 0.6931471805599453;
  th = std::copysign((1.0 - e) / (1.0 + e), y);
}

// stirlerr(x) = lgamma(x + 1) - (x + 1/2) log x + x - log sqrt(2 pi) by its
// asymptotic series, accurate to rounding for x >= 15.
inline double stirlerr_series(double x) {
  const double r = 1.0 / x, r2 = r * r;
  return r *
         (1.0 / 12 -
          r2 * (1.0 / 360 -
                r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 * (1.0 / 1188 - r2 * 691.0 / 360360)))));
}

// Shape-dependent constants of one family at shape s.
struct ShapeConst {
  double s;
  double c0;   // normalising constant of log f_s
  double ds0;  // constant part of d log f_s / ds (gamma: log alpha - digamma(alpha);
               // beta prime: 2 digamma(2a) - 2 digamma(a) - 2 log 2)
};

// log f_s(x) with its first two x-derivatives.
struct Lf {
  double v, d1, d2;
};

inline Lf log_density(Family fam, const ShapeConst& S, double x) {
  const double s = S.s;
  Lf r{0.0, 0.0, 0.0};
  switch (fam) {
    case kGamma: {
      // log density of log(G / alpha): c0 - alpha (e^x - 1 - x)
      const double em = expm1_minus(x);
      r.v = S.c0 - s * em;
      r.d1 = -s * (em + x);
      r.d2 = -s * travo_exp::exp_inline(x);
      break;
    }
    case kInvGauss: {
      // 0.5 log(s / 2 pi) - x / 2 - s (cosh x - 1), cosh x - 1 = 2 sinh^2(x / 2)
      // sinh x = 2 sh ch and cosh x = 1 + 2 sh^2 with sh = sinh(x / 2), ch = sqrt(1 + sh^2)
      const double sh = sinh_fast(0.5 * x);
      r.v = S.c0 - 0.5 * x - 2.0 * s * sh * sh;
      r.d1 = -0.5 - s * 2.0 * sh * std::sqrt(1.0 + sh * sh);
      r.d2 = -s * (1.0 + 2.0 * sh * sh);
      break;
    }
    case kLnorm: {
      const double q = x + 0.5 * s * s;
      r.v = S.c0 - 0.5 * q * q / (s * s);
      r.d1 = -q / (s * s);
      r.d2 = -1.0 / (s * s);
      break;
    }
    case kWeibull: {
      // -log a + x / a - e^{x / a}
      const double t = x / s;
      const double e = travo_exp::exp_inline(t);
      r.v = S.c0 + t - e;
      r.d1 = -expm1_fast(t) / s;
      r.d2 = -e / (s * s);
      break;
    }
    case kLlogis: {
      // -log a + log of the logistic density at t = x / a: -log(4a) - 2 log cosh(t / 2)
      const double t = x / s;
      double lc, th;
      log_cosh_tanh(0.5 * t, lc, th);
      r.v = S.c0 - 2.0 * lc;
      r.d1 = -th / s;
      r.d2 = -0.5 * (1.0 - th * th) / (s * s);
      break;
    }
    case kBetaprime: {
      // a x - 2 a log(1 + e^x) - lbeta(a, a) = c0 - 2 a log cosh(x / 2), with the
      // constant c0 = -lbeta(a, a) - 2 a log 2 formed without its large cancelling
      // parts, so that large shapes keep their digits
      double lc, th;
      log_cosh_tanh(0.5 * x, lc, th);
      r.v = S.c0 - 2.0 * s * lc;
      r.d1 = -s * th;
      r.d2 = -0.5 * s * (1.0 - th * th);
      break;
    }
  }
  return r;
}

// Value of log f_s(x) only (the integration loops need no derivatives in x).
inline double log_density_value(Family fam, const ShapeConst& S, double x) {
  const double s = S.s;
  switch (fam) {
    case kGamma:
      return S.c0 - s * expm1_minus(x);
    case kInvGauss: {
      const double sh = sinh_fast(0.5 * x);
      return S.c0 - 0.5 * x - 2.0 * s * sh * sh;
    }
    case kLnorm: {
      const double q = x + 0.5 * s * s;
      return S.c0 - 0.5 * q * q / (s * s);
    }
    case kWeibull: {
      const double t = x / s;
      return S.c0 + t - travo_exp::exp_inline(t);
    }
    case kLlogis:
      return S.c0 - 2.0 * log_cosh(0.5 * x / s);
    case kBetaprime:
      return S.c0 - 2.0 * s * log_cosh(0.5 * x);
  }
  return -kInf;
}

// log f_s(x) and its first x-derivative, without the second (the searches for
// cut points need no more); equal to log_density's v and d1.
inline void log_density_v_d1(Family fam, const ShapeConst& S, double x, double& v, double& d1) {
  const double s = S.s;
  switch (fam) {
    case kGamma: {
      const double em = expm1_minus(x);
      v = S.c0 - s * em;
      d1 = -s * (em + x);
      return;
    }
    case kWeibull: {
      // e^t - 1 as expm1_fast forms it, from the same e^t above |t| = 0.5
      const double t = x / s, e = travo_exp::exp_inline(t);
      v = S.c0 + t - e;
      d1 = -(std::fabs(t) < 0.5 ? t + expm1_minus(t) : e - 1.0) / s;
      return;
    }
    default: {
      const Lf f = log_density(fam, S, x);
      v = f.v;
      d1 = f.d1;
    }
  }
}

// d log f_s(x) / ds at fixed x.
inline double log_density_ds(Family fam, const ShapeConst& S, double x) {
  const double s = S.s;
  switch (fam) {
    case kGamma:  // c0'(alpha) = log alpha - digamma(alpha)
      return S.ds0 - expm1_minus(x);
    case kInvGauss: {
      const double sh = std::sinh(0.5 * x);
      return 0.5 / s - 2.0 * sh * sh;
    }
    case kLnorm: {
      const double q = x + 0.5 * s * s;
      return (-1.0 - q + q * q / (s * s)) / s;
    }
    case kWeibull: {
      const double t = x / s;
      return (-1.0 + t * std::expm1(t)) / s;
    }
    case kLlogis: {
      const double t = x / s;
      return (-1.0 + t * std::tanh(0.5 * t)) / s;
    }
    case kBetaprime:
      return S.ds0 - 2.0 * log_cosh(0.5 * x);
  }
  return 0.0;
}

// log f_s(x) and d log f_s(x) / ds together, sharing the special function the
// two have in common; equal to log_density_value and log_density_ds.
inline void log_density_value_ds(Family fam, const ShapeConst& S, double x, double& v, double& ds) {
  const double s = S.s;
  switch (fam) {
    case kGamma: {
      const double em = expm1_minus(x);
      v = S.c0 - s * em;
      ds = S.ds0 - em;
      return;
    }
    case kInvGauss: {
      const double sh = sinh_fast(0.5 * x);
      v = S.c0 - 0.5 * x - 2.0 * s * sh * sh;
      ds = 0.5 / s - 2.0 * sh * sh;
      return;
    }
    case kLnorm: {
      const double q = x + 0.5 * s * s, q2 = q * q / (s * s);
      v = S.c0 - 0.5 * q2;
      ds = (-1.0 - q + q2) / s;
      return;
    }
    case kWeibull: {
      // e^t - 1 from e^t: t (e^t - 1) is added to -1, so its rounding near t = 0
      // is far below an ulp of the result
      const double t = x / s, e = travo_exp::exp_inline(t);
      v = S.c0 + t - e;
      ds = (-1.0 + t * (e - 1.0)) / s;
      return;
    }
    case kLlogis: {
      const double t = x / s;
      double lc, th;
      log_cosh_tanh(0.5 * t, lc, th);
      v = S.c0 - 2.0 * lc;
      ds = (-1.0 + t * th) / s;
      return;
    }
    case kBetaprime: {
      const double lc = log_cosh(0.5 * x);
      v = S.c0 - 2.0 * s * lc;
      ds = S.ds0 - 2.0 * lc;
      return;
    }
    default:
      v = log_density_value(fam, S, x);
      ds = log_density_ds(fam, S, x);
  }
}

// The count z, the constant of log z! = z log z - z + lc, that is
// lc = 0.5 log(2 pi z) + stirlerr(z), and the offset off = ell - log z (ell when
// z = 0).  With t = off + x the Poisson log probability at rate e^{ell + x} is
// -lc - z (e^t - 1 - t): no cancellation between z L, e^L and log z! (which would
// cost all digits at counts near 2^31), and t is formed from the small offset, so
// its rounding does not grow with log z when the mean is near the count.
struct Count {
  double z, lc, off;
};

struct Lp {
  double v, d1, d2;  // log Pois(z | e^{ell + x}) and its derivatives in ell (or x)
};

inline Lp log_pois_t(const Count& C, double t) {
  if (C.z == 0.0) {
    const double e = travo_exp::exp_inline(t);
    return Lp{-e, -e, -e};
  }
  const double em = expm1_minus(t);
  return Lp{-C.lc - C.z * em, -C.z * (em + t), -C.z * travo_exp::exp_inline(t)};
}

inline double log_pois_value_t(const Count& C, double t) {
  if (C.z == 0.0) return -travo_exp::exp_inline(t);
  return -C.lc - C.z * expm1_minus(t);
}

// log Pois and its ell-derivative only (the integration nodes need no more), from
// one e^t - 1 - t; equal to log_pois_t's v and d1 up to rounding.
inline void log_pois_v_d1(const Count& C, double t, double& v, double& d1) {
  if (C.z == 0.0) {
    v = d1 = -travo_exp::exp_inline(t);
    return;
  }
  // e^t - 1 = (e^t - 1 - t) + t, without cancellation at either size of t
  const double em = expm1_minus(t);
  v = -C.lc - C.z * em;
  d1 = -C.z * (em + t);
}

inline Lp log_pois(const Count& C, double x) { return log_pois_t(C, C.off + x); }

inline double log_pois_value(const Count& C, double x) { return log_pois_value_t(C, C.off + x); }

// One observation: family, shape constants, the count (whose offset carries the
// log-location ell) and the chain coefficients from (ell, s) to (mu, phi).
struct Obs {
  Family fam;
  const ShapeConst* S;
  Count C;
  double dell_dmu, dell_dphi, ds_dmu, ds_dphi;
};

struct H {
  double v, d1, d2;
};

inline H h_eval(const Obs& o, double x) {
  const Lp p = log_pois(o.C, x);
  const Lf f = log_density(o.fam, *o.S, x);
  return H{p.v + f.v, p.d1 + f.d1, p.d2 + f.d2};
}

inline double h_value(const Obs& o, double x) {
  return log_pois_value(o.C, x) + log_density_value(o.fam, *o.S, x);
}

// h and its first derivative only (d2 left 0); v and d1 equal h_eval's.
inline H h_v_d1(const Obs& o, double x) {
  double pv, pd1, fv, fd1;
  log_pois_v_d1(o.C, o.C.off + x, pv, pd1);
  log_density_v_d1(o.fam, *o.S, x, fv, fd1);
  return H{pv + fv, pd1 + fd1, 0.0};
}

// Maximiser of log f_s.
inline double density_mode(Family fam, const ShapeConst& S) {
  switch (fam) {
    case kInvGauss:  // -1/2 - s sinh x = 0
      return -std::asinh(0.5 / S.s);
    case kLnorm:
      return -0.5 * S.s * S.s;
    default:
      return 0.0;
  }
}

// Global maximiser of the concave h.  With a count, it lies between the modes of
// the two factors, which bracket it; Newton starts from the mode of the sharper
// factor and is safeguarded as in rtsafe: a step that leaves the bracket or does
// not at least halve the previous one is replaced by bisection (Newton alone
// creeps on the super-exponential flanks of some densities).  Without a count the
// bracket is found by doubling steps from the density's mode.
inline double find_mode(const Obs& o, H& hmode, bool& have_h) {
  have_h = false;
  const double xm = density_mode(o.fam, *o.S);
  double lo, hi, x;
  if (o.C.z > 0.0 && std::isfinite(o.C.off)) {
    const double xp = -o.C.off;
    lo = std::min(xm, xp);
    hi = std::max(xm, xp);
    if (!(hi > lo)) return xm;
    // the maximiser of the sum of the two factors' quadratic models at their
    // modes, a convex combination of the two, inside the bracket
    const double kp = o.C.z, km = -log_density(o.fam, *o.S, xm).d2;
    x = (kp * xp + km * xm) / (kp + km);
    if (!(x > lo && x < hi)) x = (kp >= km) ? xp : xm;
  } else {
    x = xm;
    H hx = h_eval(o, x);
    if (hx.d1 == 0.0) {
      hmode = hx;
      have_h = true;
      return x;
    }
    double step = 1.0;
    if (hx.d2 < 0.0 && std::isfinite(hx.d2)) step = std::min(1.0, 1.0 / std::sqrt(-hx.d2));
    if (!(step > 0.0)) step = 1.0;
    if (hx.d1 > 0.0) {
      lo = hi = x;
      for (; step < 1e300; step *= 2.0) {
        hi = lo + step;
        if (!(h_eval(o, hi).d1 > 0.0)) break;
        lo = hi;
      }
    } else {
      hi = lo = x;
      for (; step < 1e300; step *= 2.0) {
        lo = hi - step;
        if (!(h_eval(o, lo).d1 < 0.0)) break;
        hi = lo;
      }
    }
    x = 0.5 * (lo + hi);
  }
  double dx_old = hi - lo, dx = dx_old;
  for (int it = 0; it < 300; ++it) {
    const H hx = h_eval(o, x);
    hmode = hx;
    have_h = true;
    if (hx.d1 == 0.0) return x;
    if (hx.d1 > 0.0)
      lo = std::max(lo, x);
    else
      hi = std::min(hi, x);
    const bool newton_ok = std::isfinite(hx.d1) && std::isfinite(hx.d2) && hx.d2 < 0.0;
    // a Newton step below the resolution of x: converged
    if (newton_ok && std::fabs(hx.d1 / hx.d2) <= 1e-14 * (1.0 + std::fabs(x))) return x;
    have_h = false;  // x moves on
    const double xn = newton_ok ? x - hx.d1 / hx.d2 : x;
    if (!newton_ok || !(xn > lo && xn < hi) || std::fabs(2.0 * hx.d1) > std::fabs(dx_old * hx.d2)) {
      dx_old = dx;
      dx = 0.5 * (hi - lo);
      x = lo + dx;
    } else {
      dx_old = dx;
      dx = xn - x;
      x = xn;
    }
    if (std::fabs(dx) <= 1e-14 * (1.0 + std::fabs(x)) || !(hi > lo)) return x;
  }
  return x;
}

// The same without h at the maximiser.
inline double find_mode(const Obs& o) {
  H hm;
  bool have;
  return find_mode(o, hm, have);
}

// Where h falls to `level` on side dir (+1 right, -1 left) of c, or the cell
// boundary bnd when h stays above level up to it.  h decreases away from c on
// that side and is concave, so a tangent step from any point short of the
// crossing overshoots it, and Newton steps from the far side then approach it
// monotonically.  The first step is the crossing of the quadratic model at c (no
// longer than the tangent step); a point left short is followed by the tangent
// step from there.  The result is a
// point with h in [level - 1, level], enough for a truncation point.  hcx is h
// with its derivatives at c, hbnd = h and h' at bnd (unused when bnd is
// infinite); h and h' at the returned point go to h_at and g_at.  Every point is
// evaluated with its slope, so that a far point's Newton step needs no second
// evaluation there.
inline double cut_point(const Obs& o, double c, double hc, const H& hcx, double level, double bnd, const H& hbnd,
                        int dir, double& h_at, double& g_at) {
  if (std::isfinite(bnd) && hbnd.v >= level) {
    h_at = hbnd.v;
    g_at = hbnd.d1;
    return bnd;
  }
  const double gap = hc - level;
  const double slope = -dir * hcx.d1;  // rate of descent, >= 0
  // the quadratic model's crossing, s with slope s + k s^2 / 2 = gap, in the form
  // without cancellation; it may fall short where the curvature eases
  const double k = std::max(-hcx.d2, 0.0);
  double step = 2.0 * gap / (std::max(slope, 0.0) + std::sqrt(slope * slope + 2.0 * k * gap));
  if (!(step > 0.0) || !std::isfinite(step)) step = 1.0;
  double near = c, far = 0.0, ffar = 0.0, gfar = 0.0;
  H hnear{hc, hcx.d1, 0.0};
  bool have_far = false;
  for (int it = 0; it < 2000; ++it) {
    double x = near + dir * step;
    if (std::isfinite(bnd) && dir * (x - bnd) >= 0.0) x = bnd;
    const H hx = h_v_d1(o, x);
    const double f = hx.v - level;
    if (!(f > 0.0)) {
      far = x;
      ffar = f;
      gfar = hx.d1;
      have_far = true;
      break;
    }
    // short: the tangent step from x overshoots, else (no slope) doubling
    const double tstep = f / (-dir * hx.d1);
    step = (tstep > 0.0 && std::isfinite(tstep)) ? std::max(tstep, 1e-15 * (1.0 + std::fabs(x))) : 2.0 * step;
    near = x;
    hnear = hx;
  }
  if (!have_far) {
    h_at = hnear.v;
    g_at = hnear.d1;
    return near;
  }
  // Newton from the far side while it at least halves the bracket, else bisection.
  for (int it = 0; it < 200 && !(ffar >= -1.0); ++it) {
    const double width = std::fabs(far - near);
    if (width <= 1e-15 * (1.0 + std::fabs(far))) break;
    double x = 0.5 * (near + far);
    if (std::isfinite(ffar)) {
      const double xn = far - ffar / gfar;
      if (std::isfinite(xn) && dir * (xn - near) > 0.0 && std::fabs(far - xn) >= 0.5 * width) x = xn;
    }
    const H hx = h_v_d1(o, x);
    const double f = hx.v - level;
    if (f > 0.0) {
      near = x;
    } else {
      far = x;
      ffar = f;
      gfar = hx.d1;
    }
  }
  h_at = ffar + level;
  g_at = gfar;
  return far;
}

// A Gauss-Legendre rule on [-1, 1] supplied by the caller; kronrod is set when it
// is the 20-point rule, whose 41-point Kronrod extension (below) then replaces it.
struct Rule {
  const double* x;
  const double* w;
  int m;
  bool kronrod;
};

// The 20-point Gauss-Legendre rule inside its 41-point Kronrod extension on
// [-1, 1]: nodes x >= 0 (each with its mirror -x), the Kronrod weight and the
// Gauss weight (0 at the 21 added nodes).  Computed in 113-bit arithmetic (the
// Stieltjes polynomial's roots, which interlace with the Gauss nodes, and the
// weights from the moment equations) and rounded; the Kronrod rule integrates
// polynomials to degree 61 exactly, the Gauss rule to degree 39.
struct KronrodNode {
  double x, wk, wg;
};
constexpr KronrodNode kKronrod41[21] = {
    {0x1.ff6a7373f8c5cp-1, 0x1.92dc5b1ae9a2ep-9, 0x0p+0},
    {0x1.fc7b5a0c71cep-1, 0x1.19d04ae2253a2p-7, 0x1.209680274e8afp-6},
    {0x1.f6883354d4953p-1, 0x1.df45334fee0c5p-7, 0x0p+0},
    {0x1.ed8dba7bd769fp-1, 0x1.4e0b094f0689bp-6, 0x1.4c9b5ea53b67fp-5},
    {0x1.e1b3811749b67p-1, 0x1.a80d895892edcp-6, 0x0p+0},
    {0x1.d31064173fd92p-1, 0x1.004e3cec648eap-5, 0x1.00b467df7e475p-4},
    {0x1.c1ad7f8a53d29p-1, 0x1.2bd41e8476f4p-5, 0x0p+0},
    {0x1.ada0bd5efd6e7p-1, 0x1.5559f6068dd56p-5, 0x1.5519fe196e24ap-4},
    {0x1.970fab8fa510dp-1, 0x1.7c64e12a20abcp-5, 0x0p+0},
    {0x1.7e1f37346a54ep-1, 0x1.a15683dd277a7p-5, 0x1.a1817a317a821p-4},
    {0x1.62f00bcca07bdp-1, 0x1.c428868bd8602p-5, 0x0p+0},
    {0x1.45a8d3fa710dbp-1, 0x1.e43d97b34c88cp-5, 0x1.e41ff31573b48p-4},
    {0x1.2678cf03651c8p-1, 0x1.00a0ae6494b3ap-4, 0x0p+0},
    {0x1.05905c13f7ff7p-1, 0x1.0da8941a25caap-4, 0x1.0db2c5db26dffp-3},
    {0x1.c63d4a1184386p-2, 0x1.192f59d244d1p-4, 0x0p+0},
    {0x1.7eaccf15652c4p-2, 0x1.2309f6965eec2p-4, 0x1.230348f34a535p-3},
    {0x1.34ddef947687dp-2, 0x1.2b223aa956842p-4, 0x0p+0},
    {0x1.d281636928bcp-3, 0x1.317dd02afd144p-4, 0x1.31819b52c5992p-3},
    {0x1.388936d3347c4p-3, 0x1.3615eb5b71c8p-4, 0x0p+0},
    {0x1.3973df98b86bp-4, 0x1.38d7ffbca307ep-4, 0x1.38d6c490a337p-3},
    {0x0p+0, 0x1.39c1ab089c29fp-4, 0x0p+0},
};

// The 7-point Gauss-Legendre rule inside its 15-point Kronrod extension (degrees
// 13 and 22, 23 by symmetry), computed the same way.
constexpr KronrodNode kKronrod15[8] = {
    {0x1.fba009d4d09b1p-1, 0x1.77c5b67d5747p-6, 0x0p+0},
    {0x1.e5f178e7c6229p-1, 0x1.026cdaa7b61c4p-4, 0x1.092f69f826d57p-3},
    {0x1.bacf827b9bb3ep-1, 0x1.ad384a34814c6p-4, 0x0p+0},
    {0x1.7ba9f9be3a1d6p-1, 0x1.200ed0f46e8c1p-3, 0x1.1e6b1713d8644p-2},
    {0x1.2c13a049dfa24p-1, 0x1.5a1f266e47d5cp-3, 0x0p+0},
    {0x1.9f95df119fd62p-2, 0x1.85d6861c80eb1p-3, 0x1.86fe74ee32b3dp-2},
    {0x1.a98b2892e0c77p-3, 0x1.a2adbcbec9cd8p-3, 0x0p+0},
    {0x0p+0, 0x1.ad04f9087090fp-3, 0x1.abfd7e03c2fa6p-2},
};

// The 10-point Gauss-Legendre rule inside its 21-point Kronrod extension
// (degrees 19 and 31), computed the same way.
constexpr KronrodNode kKronrod21[11] = {
    {0x1.fdc6c69272ae5p-1, 0x1.7f35bdbca883fp-7, 0x0p+0},
    {0x1.f2a3e062af2d8p-1, 0x1.0ab76a4a94042p-5, 0x1.1115f8b62dc1fp-4},
    {0x1.dc3d9a4b011c6p-1, 0x1.c08f7021999a2p-5, 0x0p+0},
    {0x1.bae995e9cb2f3p-1, 0x1.335ccd53722e5p-4, 0x1.32138c878efe5p-3},
    {0x1.8fc7574fa6c62p-1, 0x1.7d711dddcb389p-4, 0x0p+0},
    {0x1.5bdb9228de198p-1, 0x1.c00cbfda8818fp-4, 0x1.c0b059d00bc31p-3},
    {0x1.2021b401fc12p-1, 0x1.f9d2b8f5d2ddep-4, 0x0p+0},
    {0x1.bbcc009016adcp-2, 0x1.13e26d16948d4p-3, 0x1.13baa7a559bfep-2},
    {0x1.2d755295ea137p-2, 0x1.2467b616c0e05p-3, 0x0p+0},
    {0x1.30e507891e27ap-3, 0x1.2e91d6ff21eb5p-3, 0x1.2e9de7014d6efp-2},
    {0x0p+0, 0x1.321082b7cd10fp-3, 0x0p+0},
};

// Whether m nodes and weights are the 20-point Gauss-Legendre rule (in any order,
// to the digits of common tabulations), so that its Kronrod extension may stand in
// for it.
inline bool is_gauss_legendre_20(const double* x, const double* w, int m) {
  if (m != 20) return false;
  for (const KronrodNode& k : kKronrod41) {
    if (k.wg == 0.0) continue;
    // each Gauss node must appear once on each side of 0, with its weight
    int plus = 0, minus = 0;
    for (int j = 0; j < m; ++j) {
      if (!(std::fabs(w[j] - k.wg) <= 1e-13 * k.wg)) continue;
      if (std::fabs(x[j] - k.x) <= 2e-15) ++plus;
      if (std::fabs(x[j] + k.x) <= 2e-15) ++minus;
    }
    if (plus != 1 || minus != 1) return false;
  }
  return true;
}

// Integrals over a piece of exp(h - hc) and, with grad, of that times the
// ell-derivative of the Poisson factor and the s-derivative of log f_s.
struct Acc {
  double I, Jl, Js;
};

// The integrand exp(h(c + d) - hc) at the offset d from the peak c and, with
// grad, the two factors of its scores: the ell-derivative of the Poisson factor
// and the s-derivative of log f_s.  Nodes are placed as offsets from the cell's
// peak: the Poisson factor takes t = (off + c) + d, so the rounding of x = c + d
// (an ulp of |x|, which is about log z far from the density's centre) does not
// reach t, where the Poisson slope of up to sqrt(z) would turn it into noise.
struct Node {
  double e, pl, fs;
};

inline Node node_value(const Obs& o, double tc, double c, double d, double hc, bool grad) {
  const double x = c + d;
  if (grad) {
    double pv, pd1, fv, fds;
    log_pois_v_d1(o.C, tc + d, pv, pd1);
    log_density_value_ds(o.fam, *o.S, x, fv, fds);
    return Node{travo_exp::exp_inline(pv + fv - hc), pd1, fds};
  }
  return Node{travo_exp::exp_inline(log_pois_value_t(o.C, tc + d) + log_density_value(o.fam, *o.S, x) - hc), 0.0,
              0.0};
}

inline Acc gl_piece(const Obs& o, const Rule& R, double a, double b, double c, double hc, bool grad) {
  const double half = 0.5 * (b - a), mid_c = 0.5 * ((a - c) + (b - c));
  const double tc = o.C.off + c;
  Acc r{0.0, 0.0, 0.0};
  for (int j = 0; j < R.m; ++j) {
    const Node n = node_value(o, tc, c, mid_c + half * R.x[j], hc, grad);
    const double e = R.w[j] * n.e;
    r.I += e;
    r.Jl += e * n.pl;
    r.Js += e * n.fs;
  }
  r.I *= half;
  r.Jl *= half;
  r.Js *= half;
  return r;
}

// The 41-point Kronrod and 20-point Gauss estimates of a piece from the same
// nodes, and the Kronrod estimates of the scores' absolute integrals (the scale
// against which the score integrals are judged).
struct GK {
  Acc k, g;
  double al, as;
};

template <int N>
inline GK gk_piece(const Obs& o, const KronrodNode (&rule)[N], double a, double b, double c, double hc, bool grad) {
  const double half = 0.5 * (b - a), mid_c = 0.5 * ((a - c) + (b - c));
  const double tc = o.C.off + c;
  GK r{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0, 0.0};
  for (const KronrodNode& q : rule) {
    for (int side = 0; side < (q.x > 0.0 ? 2 : 1); ++side) {
      const Node n = node_value(o, tc, c, mid_c + (side ? -half : half) * q.x, hc, grad);
      const double ek = q.wk * n.e, eg = q.wg * n.e;
      r.k.I += ek;
      r.g.I += eg;
      if (grad) {
        r.k.Jl += ek * n.pl;
        r.k.Js += ek * n.fs;
        r.g.Jl += eg * n.pl;
        r.g.Js += eg * n.fs;
        r.al += ek * std::fabs(n.pl);
        r.as += ek * std::fabs(n.fs);
      }
    }
  }
  r.k = Acc{r.k.I * half, r.k.Jl * half, r.k.Js * half};
  r.g = Acc{r.g.I * half, r.g.Jl * half, r.g.Js * half};
  r.al *= half;
  r.as *= half;
  return r;
}

// A piece's estimate by the 15-, 21- or 41-point pair (levels 0, 1, 2).
inline GK gk_level(const Obs& o, int level, double a, double b, double c, double hc, bool grad) {
  if (level == 0) return gk_piece(o, kKronrod15, a, b, c, hc, grad);
  if (level == 1) return gk_piece(o, kKronrod21, a, b, c, hc, grad);
  return gk_piece(o, kKronrod41, a, b, c, hc, grad);
}

// Drop of h at which the far half of a split piece is started with the 21-point pair.
constexpr double kFarDrop = 15.0;

// Adaptive integration with the Kronrod pairs: a piece is accepted when its Gauss
// and Kronrod estimates agree to tol (the value integral against the running
// total, each score integral against its absolute integral), and the Kronrod
// value is kept, far more accurate than the Gauss one that was judged (degree 31
// against 19, 61 against 39).  A piece starts at the level given for it in
// start[]; a rejected estimate moves the piece to the next larger pair, a rejected
// 41-point estimate splits it into halves.
inline Acc integrate_kronrod(const Obs& o, const double* ends, const int* start, int pieces, double c, double hc,
                             bool grad) {
  struct Item {
    double a, b;
    GK est;
    int depth, level;
  };
  constexpr int kStack = 192;
  Item stack[kStack];
  int top = 0;
  double scale = 0.0, scale_l = 0.0, scale_s = 0.0;
  for (int i = 0; i < pieces; ++i) {
    const double a = ends[i], b = ends[i + 1];
    if (!(b > a)) continue;
    const int level = start[i];
    const GK e = gk_level(o, level, a, b, c, hc, grad);
    scale += e.k.I;
    scale_l += e.al;
    scale_s += e.as;
    stack[top++] = Item{a, b, e, 0, level};
  }
  Acc tot{0.0, 0.0, 0.0};
  int budget = 800;  // pieces; a safeguard only, smooth cells need a handful
  const double tol = 1e-13 + 2e-14 * std::fabs(hc);  // as in integrate_adaptive
  while (top > 0) {
    const Item it = stack[--top];
    const GK& e = it.est;
    // a first estimate that missed the peak is raised as the peak is found
    scale = std::max(scale, e.k.I);
    scale_l = std::max(scale_l, e.al);
    scale_s = std::max(scale_s, e.as);
    const double m = 0.5 * (it.a + it.b);
    const bool converged = std::fabs(e.k.I - e.g.I) <= tol * scale &&
                           std::fabs(e.k.Jl - e.g.Jl) <= tol * scale_l && std::fabs(e.k.Js - e.g.Js) <= tol * scale_s;
    const bool refine = !converged && it.depth < 31 && --budget > 0;
    if (refine && it.level < 2) {
      stack[top++] = Item{it.a, it.b, gk_level(o, it.level + 1, it.a, it.b, c, hc, grad), it.depth, it.level + 1};
    } else if (refine && top + 2 <= kStack && m > it.a && m < it.b) {
      // the half away from the peak starts with the 21-point pair when h has
      // already dropped by kFarDrop at the midpoint: its share of the total is
      // then below e^-kFarDrop, and so is the part of its error that counts
      const bool right_far = it.a >= c;
      const int far_level = (hc - h_value(o, m) >= kFarDrop) ? 1 : 2;
      const int la = right_far ? 2 : far_level, lb = right_far ? far_level : 2;
      stack[top++] = Item{it.a, m, gk_level(o, la, it.a, m, c, hc, grad), it.depth + 1, la};
      stack[top++] = Item{m, it.b, gk_level(o, lb, m, it.b, c, hc, grad), it.depth + 1, lb};
    } else {
      tot.I += e.k.I;
      tot.Jl += e.k.Jl;
      tot.Js += e.k.Js;
    }
  }
  return tot;
}

// Adaptive bisection: a piece is accepted when its two halves agree with it to
// tol; otherwise both halves are refined.  The integrand is smooth and unimodal
// on the truncated cell, so a few levels suffice.
inline Acc integrate_adaptive(const Obs& o, const Rule& R, const double* ends, const int* start, int pieces,
                              double c, double hc, bool grad) {
  if (R.kronrod) return integrate_kronrod(o, ends, start, pieces, c, hc, grad);
  struct Item {
    double a, b;
    Acc est;
    int depth;
  };
  constexpr int kStack = 192;
  Item stack[kStack];
  int top = 0;
  double scale = 0.0;
  for (int i = 0; i < pieces; ++i) {
    const double a = ends[i], b = ends[i + 1];
    if (!(b > a)) continue;
    const Acc e = gl_piece(o, R, a, b, c, hc, grad);
    scale += e.I;
    stack[top++] = Item{a, b, e, 0};
  }
  Acc tot{0.0, 0.0, 0.0};
  int budget = 400;  // pieces; a safeguard only, smooth cells need a handful
  // h carries a rounding noise of a few ulps of its largest terms (about |hc|),
  // which no refinement removes; ask for no more than that
  const double tol = 1e-13 + 2e-14 * std::fabs(hc);
  while (top > 0) {
    const Item it = stack[--top];
    const double m = 0.5 * (it.a + it.b);
    const Acc L = gl_piece(o, R, it.a, m, c, hc, grad);
    const Acc Rr = gl_piece(o, R, m, it.b, c, hc, grad);
    // a first estimate that missed the peak is raised as the peak is found
    scale = std::max(scale, L.I + Rr.I);
    const double diff = std::fabs(L.I + Rr.I - it.est.I);
    if (diff <= tol * scale || it.depth >= 30 || --budget <= 0 || top + 2 > kStack ||
        !(m > it.a && m < it.b)) {
      tot.I += L.I + Rr.I;
      tot.Jl += L.Jl + Rr.Jl;
      tot.Js += L.Js + Rr.Js;
    } else {
      stack[top++] = Item{it.a, m, L, it.depth + 1};
      stack[top++] = Item{m, it.b, Rr, it.depth + 1};
    }
  }
  return tot;
}

// Truncation depth: parts of a cell below e^-kTrunc of its peak are dropped.  With
// h concave, the part dropped beyond a cut point e at drop T from c is at most
// e^-T / |h'(e)| (h lies below its tangent at e), |h'(e)| >= T / |e - c| (the
// slope at e is at least the chord's), and the side [c, e] holds at least
// |e - c| (1 - e^-T) / T (exp h lies above the exponential through its ends), so
// the relative error is at most e^-T / (1 - e^-T), 2.3e-16 at T = 36: an ulp of
// the cell's probability, a thousandth of the integration tolerance.
constexpr double kTrunc = 36.0;

// Most pieces one side of a cell's peak is cut into.
constexpr int kSidePieces = 48;

// The pair a whole side of a cell starts with, by the drop of h across it: the
// 7-point Gauss rule is accurate to about 1e-15 for an exponential or Gaussian
// decay by up to about 1 (and the 10-point one by up to about 4), their errors
// growing quickly beyond; a miss only costs the nodes of the smaller pair.
inline int start_level(double drop) { return drop <= 1.0 ? 0 : drop <= 4.0 ? 1 : 2; }

// A side is cut at its knee when its curvature at c exceeds kKneeQ times that of
// the Gaussian with the same drop; the cut lies kKneeM knee scales from c, and
// only when that is within the first kKneeF of the side.
constexpr double kKneeQ = 1.5, kKneeM = 3.0, kKneeF = 0.6;

// Break points from c towards the truncation point e (e itself last), with the
// pair each piece starts with in lev.  Where the slope of h levels off far from c
// (a long, nearly exponential tail, as for gamma shapes far below 1), the
// curvature near c sets a scale d0 = (|h'(e)| - |h'(c)|) / |h''(c)| much smaller
// than |e - c|, and whatever h does within d0 of c is a small part of a very long
// piece that no node of a rule over the whole piece would see.  Such a side is cut
// into pieces growing geometrically from d0.
// A milder form of the same shape, a rounded peak running into a straight flank a
// few d0 from c (every log-linear tail of the logistic, Weibull, gamma and beta
// prime densities on a tail cell), defeats the 41-point pair over the whole side
// (the rounded part holds most of the mass but few of the nodes) and costs a
// rejected estimate and two halves.  Such a side is cut once at kKneeM d0: the
// rounded part starts with the pair its own drop asks for, the flank with the
// 41-point one.  Every piece is still accepted only by the running-total test.
// The drop hc - h(e) bounds |h'(e)| from below by its mean over the side (h is
// concave), which settles most sides without the derivative at e and gives d0
// from that mean slope there; ge_raw is h'(e).
inline int side_pieces(const Obs& o, double c, double hc, const H& hcx, double e, double drop, double ge_raw,
                       double* out, int* lev) {
  const double width = std::fabs(e - c);
  if (!(width > 0.0)) return 0;
  const double gc = std::fabs(hcx.d1), kc = std::fabs(hcx.d2);
  const double dir = (e > c) ? 1.0 : -1.0;
  double d0;
  if (std::isfinite(drop) && kc * width * width + 64.0 * gc * width <= 64.0 * drop) {
    d0 = (kc > 0.0) ? std::max(drop / width - gc, 0.0) / kc : width;
  } else {
    const double ge = std::fabs(ge_raw);
    d0 = (ge > gc && kc > 0.0) ? (ge - gc) / kc : width;
    if (std::isfinite(d0) && width > 64.0 * d0) {
      int n = 0;
      for (double d = d0; d < width && n < kSidePieces - 1; d *= 2.0) {
        lev[n] = 2;
        out[n++] = c + dir * d;
      }
      lev[n] = 2;
      out[n++] = e;
      return n;
    }
  }
  if (std::isfinite(drop) && d0 > 0.0 && kc * width * width > 2.0 * kKneeQ * drop &&
      kKneeM * d0 < kKneeF * width) {
    const double k = c + dir * kKneeM * d0;
    lev[0] = start_level(hc - h_value(o, k));
    out[0] = k;
    lev[1] = 2;
    out[1] = e;
    return 2;
  }
  lev[0] = start_level(drop);
  out[0] = e;
  return 1;
}

struct CellOut {
  double logp, dl, ds;  // log P and its derivatives in ell and s
};


// One cell [lo, hi] (either end may be infinite) with boundary derivatives
// dlo = dw_lo/ds and dhi = dw_hi/ds and h with its derivatives, Hlo and Hhi, at
// the finite ends; xmode is the global maximiser of h, and Hmode (when not null)
// h there.  A cell whose peak is an end (every cell but the one holding the mode)
// takes h there from the end.
inline CellOut cell_one(const Obs& o, const Rule& R, double lo, double hi, double dlo, double dhi, const H& Hlo,
                        const H& Hhi, double xmode, const H* Hmode, bool grad) {
  CellOut out{-kInf, 0.0, 0.0};
  if (!(hi > lo)) return out;
  const double c = std::min(std::max(xmode, lo), hi);
  const H hcx = (c == lo) ? Hlo : (c == hi) ? Hhi : (Hmode != nullptr && c == xmode) ? *Hmode : h_eval(o, c);
  const double hc = hcx.v, hlo = Hlo.v, hhi = Hhi.v;
  if (!std::isfinite(hc)) return out;
  const double level = hc - kTrunc;
  double ends[2 * kSidePieces + 1];
  int start[2 * kSidePieces];
  double left[kSidePieces], right[kSidePieces];
  int levl[kSidePieces], levr[kSidePieces];
  double hl = 0.0, hr = 0.0, gl = 0.0, gr = 0.0;
  const double el = cut_point(o, c, hc, hcx, level, lo, Hlo, -1, hl, gl);
  const double er = cut_point(o, c, hc, hcx, level, hi, Hhi, +1, hr, gr);
  const int nl = side_pieces(o, c, hc, hcx, el, hc - hl, gl, left, levl);
  const int nr = side_pieces(o, c, hc, hcx, er, hc - hr, gr, right, levr);
  int m = 0;
  for (int i = nl - 1; i >= 0; --i) {
    start[m] = levl[i];
    ends[m++] = left[i];
  }
  ends[m++] = c;
  for (int i = 0; i < nr; ++i) {
    start[m - 1] = levr[i];
    ends[m++] = right[i];
  }
  const Acc acc = integrate_adaptive(o, R, ends, start, m - 1, c, hc, grad);
  if (!(acc.I > 0.0) || !std::isfinite(acc.I)) return out;
  out.logp = hc + std::log(acc.I);
  if (grad) {
    double bnd = 0.0;
    if (std::isfinite(hi) && dhi != 0.0) bnd += std::exp(hhi - hc) * dhi;
    if (std::isfinite(lo) && dlo != 0.0) bnd -= std::exp(hlo - hc) * dlo;
    out.dl = acc.Jl / acc.I;
    out.ds = (acc.Js + bnd) / acc.I;
  }
  return out;
}

// The same with h at the finite ends computed here.
inline CellOut cell_one(const Obs& o, const Rule& R, double lo, double hi, double dlo, double dhi, double xmode,
                        bool grad) {
  const H none{-kInf, 0.0, 0.0};
  return cell_one(o, R, lo, hi, dlo, dhi, std::isfinite(lo) ? h_eval(o, lo) : none,
                  std::isfinite(hi) ? h_eval(o, hi) : none, xmode, nullptr, grad);
}

// All d cells of one observation.  w and dw hold the d - 1 inner boundaries in x
// and their s-derivatives; results go to logp[k * stride] and, with grad, the
// mu- and phi-derivatives of log P to dmu[k * stride] and dphi[k * stride].
inline void observation_cells(const Obs& o, const Rule& R, int d, const double* w, const double* dw,
                              bool grad, double* logp, double* dmu, double* dphi, long long stride) {
  H hmode;
  bool have_hmode;
  const double xmode = find_mode(o, hmode, have_hmode);
  // h and its derivatives at the shared boundary of cells k and k + 1, carried
  // to the next cell
  H h_prev{-kInf, 0.0, 0.0};
  for (int k = 0; k < d; ++k) {
    const double lo = (k == 0) ? -kInf : w[k - 1];
    const double hi = (k == d - 1) ? kInf : w[k];
    const double dlo = (k == 0) ? 0.0 : dw[k - 1];
    const double dhi = (k == d - 1) ? 0.0 : dw[k];
    const H h_hi = std::isfinite(hi) ? h_eval(o, hi) : H{-kInf, 0.0, 0.0};
    const CellOut c = cell_one(o, R, lo, hi, dlo, dhi, h_prev, h_hi, xmode, have_hmode ? &hmode : nullptr, grad);
    h_prev = h_hi;
    logp[k * stride] = c.logp;
    if (grad) {
      dmu[k * stride] = c.dl * o.dell_dmu + c.ds * o.ds_dmu;
      dphi[k * stride] = c.dl * o.dell_dphi + c.ds * o.ds_dphi;
    }
  }
}
}  // namespace exact_cells

#endif  // TRAVO_EXACT_CELLS_H
