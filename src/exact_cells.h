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
// interval is integrated by adaptive Gauss-Legendre in exp(h - h_peak), and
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

namespace exact_cells {

enum Family { kGamma = 0, kInvGauss, kLnorm, kLlogis, kWeibull, kBetaprime };

constexpr double kInf = std::numeric_limits<double>::infinity();

// e^t - 1 - t without cancellation near 0: the Taylor series below |t| = 0.1
// (terms to t^12 / 12!, relative error below 1e-17); above, expm1(t) - t loses
// less than a factor 2 / |t| <= 20 of an ulp.
inline double expm1_minus(double t) {
  if (std::fabs(t) < 0.1) {
    double term = t * t * 0.5, s = term;
    for (int k = 3; k <= 12; ++k) {
      term *= t / k;
      s += term;
    }
    return s;
  }
  return std::expm1(t) - t;
}

// log cosh(y) without overflow, and without cancellation near 0
// (cosh y - 1 = 2 sinh^2(y / 2)).
inline double log_cosh(double y) {
  const double ay = std::fabs(y);
  if (ay < 1.0) {
    const double sh = std::sinh(0.5 * ay);
    return std::log1p(2.0 * sh * sh);
  }
  return ay + std::log1p(std::exp(-2.0 * ay)) - 0.6931471805599453;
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
      r.v = S.c0 - s * expm1_minus(x);
      r.d1 = -s * std::expm1(x);
      r.d2 = -s * std::exp(x);
      break;
    }
    case kInvGauss: {
      // 0.5 log(s / 2 pi) - x / 2 - s (cosh x - 1), cosh x - 1 = 2 sinh^2(x / 2)
      const double sh = std::sinh(0.5 * x);
      r.v = S.c0 - 0.5 * x - 2.0 * s * sh * sh;
      r.d1 = -0.5 - s * std::sinh(x);
      r.d2 = -s * std::cosh(x);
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
      r.v = S.c0 + t - std::exp(t);
      r.d1 = -std::expm1(t) / s;
      r.d2 = -std::exp(t) / (s * s);
      break;
    }
    case kLlogis: {
      // -log a + log of the logistic density at t = x / a: -log(4a) - 2 log cosh(t / 2)
      const double t = x / s, th = std::tanh(0.5 * t);
      r.v = S.c0 - 2.0 * log_cosh(0.5 * t);
      r.d1 = -th / s;
      r.d2 = -0.5 * (1.0 - th * th) / (s * s);
      break;
    }
    case kBetaprime: {
      // a x - 2 a log(1 + e^x) - lbeta(a, a) = c0 - 2 a log cosh(x / 2), with the
      // constant c0 = -lbeta(a, a) - 2 a log 2 formed without its large cancelling
      // parts, so that large shapes keep their digits
      const double th = std::tanh(0.5 * x);
      r.v = S.c0 - 2.0 * s * log_cosh(0.5 * x);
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
      const double sh = std::sinh(0.5 * x);
      return S.c0 - 0.5 * x - 2.0 * s * sh * sh;
    }
    case kLnorm: {
      const double q = x + 0.5 * s * s;
      return S.c0 - 0.5 * q * q / (s * s);
    }
    case kWeibull: {
      const double t = x / s;
      return S.c0 + t - std::exp(t);
    }
    case kLlogis:
      return S.c0 - 2.0 * log_cosh(0.5 * x / s);
    case kBetaprime:
      return S.c0 - 2.0 * s * log_cosh(0.5 * x);
  }
  return -kInf;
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
      const double sh = std::sinh(0.5 * x);
      v = S.c0 - 0.5 * x - 2.0 * s * sh * sh;
      ds = 0.5 / s - 2.0 * sh * sh;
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
    const double e = std::exp(t);
    return Lp{-e, -e, -e};
  }
  return Lp{-C.lc - C.z * expm1_minus(t), -C.z * std::expm1(t), -C.z * std::exp(t)};
}

inline double log_pois_value_t(const Count& C, double t) {
  if (C.z == 0.0) return -std::exp(t);
  return -C.lc - C.z * expm1_minus(t);
}

// log Pois and its ell-derivative only (the integration nodes need no more), with
// one expm1 serving both away from t = 0; equal to log_pois_t's v and d1.
inline void log_pois_v_d1(const Count& C, double t, double& v, double& d1) {
  if (C.z == 0.0) {
    v = d1 = -std::exp(t);
    return;
  }
  if (std::fabs(t) < 0.1) {
    v = -C.lc - C.z * expm1_minus(t);
    d1 = -C.z * std::expm1(t);
    return;
  }
  const double em1 = std::expm1(t);
  v = -C.lc - C.z * (em1 - t);
  d1 = -C.z * em1;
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
inline double find_mode(const Obs& o) {
  const double xm = density_mode(o.fam, *o.S);
  double lo, hi, x;
  if (o.C.z > 0.0 && std::isfinite(o.C.off)) {
    const double xp = -o.C.off;
    lo = std::min(xm, xp);
    hi = std::max(xm, xp);
    if (!(hi > lo)) return xm;
    const double kp = o.C.z, km = -log_density(o.fam, *o.S, xm).d2;
    x = (kp >= km) ? xp : xm;
  } else {
    x = xm;
    H hx = h_eval(o, x);
    if (hx.d1 == 0.0) return x;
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
    if (hx.d1 == 0.0) return x;
    if (hx.d1 > 0.0)
      lo = std::max(lo, x);
    else
      hi = std::min(hi, x);
    const bool newton_ok = std::isfinite(hx.d1) && std::isfinite(hx.d2) && hx.d2 < 0.0;
    // a Newton step below the resolution of x: converged
    if (newton_ok && std::fabs(hx.d1 / hx.d2) <= 1e-14 * (1.0 + std::fabs(x))) return x;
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

// Where h falls to `level` on side dir (+1 right, -1 left) of c, or the cell
// boundary bnd when h stays above level up to it.  h decreases away from c on
// that side and is concave, so a tangent step from c overshoots the crossing and
// Newton steps from the far side then approach it monotonically; the result is a
// point with h in [level - 1, level], enough for a truncation point.
inline double cut_point(const Obs& o, double c, double hc, double level, double bnd, int dir) {
  if (std::isfinite(bnd) && h_value(o, bnd) >= level) return bnd;
  const double gap = hc - level;
  const H hcx = h_eval(o, c);
  const double slope = -dir * hcx.d1;  // rate of descent, >= 0
  // the tangent step overshoots the crossing; the quadratic step may fall short
  double step = std::sqrt(2.0 * gap / std::max(-hcx.d2, 1e-300));
  if (slope > 0.0) step = std::min(step, gap / slope);
  if (!(step > 0.0) || !std::isfinite(step)) step = 1.0;
  double near = c, far = 0.0, ffar = 0.0;
  bool have_far = false;
  for (int it = 0; it < 2000; ++it) {
    double x = near + dir * step;
    if (std::isfinite(bnd) && dir * (x - bnd) >= 0.0) x = bnd;
    const double f = h_value(o, x) - level;
    if (!(f > 0.0)) {
      far = x;
      ffar = f;
      have_far = true;
      break;
    }
    near = x;
    step *= 2.0;
  }
  if (!have_far) return near;
  // Newton from the far side while it at least halves the bracket, else bisection.
  for (int it = 0; it < 200 && !(ffar >= -1.0); ++it) {
    const double width = std::fabs(far - near);
    if (width <= 1e-15 * (1.0 + std::fabs(far))) break;
    double x = 0.5 * (near + far);
    if (std::isfinite(ffar)) {
      const double xn = far - ffar / h_eval(o, far).d1;
      if (std::isfinite(xn) && dir * (xn - near) > 0.0 && std::fabs(far - xn) >= 0.5 * width) x = xn;
    }
    const double f = h_value(o, x) - level;
    if (f > 0.0) {
      near = x;
    } else {
      far = x;
      ffar = f;
    }
  }
  return far;
}

// A Gauss-Legendre rule on [-1, 1] supplied by the caller.
struct Rule {
  const double* x;
  const double* w;
  int m;
};

// Integrals over a piece of exp(h - hc) and, with grad, of that times the
// ell-derivative of the Poisson factor and the s-derivative of log f_s.
struct Acc {
  double I, Jl, Js;
};

// Nodes are placed as offsets d from the cell's peak c: the Poisson factor takes
// t = (off + c) + d, so the rounding of x = c + d (an ulp of |x|, which is about
// log z far from the density's centre) does not reach t, where the Poisson slope
// of up to sqrt(z) would turn it into noise.
inline Acc gl_piece(const Obs& o, const Rule& R, double a, double b, double c, double hc, bool grad) {
  const double half = 0.5 * (b - a), mid_c = 0.5 * ((a - c) + (b - c));
  const double tc = o.C.off + c;
  Acc r{0.0, 0.0, 0.0};
  for (int j = 0; j < R.m; ++j) {
    const double d = mid_c + half * R.x[j];
    const double x = c + d;
    if (grad) {
      double pv, pd1, fv, fds;
      log_pois_v_d1(o.C, tc + d, pv, pd1);
      log_density_value_ds(o.fam, *o.S, x, fv, fds);
      const double e = R.w[j] * std::exp(pv + fv - hc);
      r.I += e;
      r.Jl += e * pd1;
      r.Js += e * fds;
    } else {
      r.I += R.w[j] * std::exp(log_pois_value_t(o.C, tc + d) + log_density_value(o.fam, *o.S, x) - hc);
    }
  }
  r.I *= half;
  r.Jl *= half;
  r.Js *= half;
  return r;
}

// Adaptive bisection: a piece is accepted when its two halves agree with it to
// tol; otherwise both halves are refined.  The integrand is smooth and unimodal
// on the truncated cell, so a few levels suffice.
inline Acc integrate_adaptive(const Obs& o, const Rule& R, const double* ends, int pieces, double c, double hc,
                              bool grad) {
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

// Truncation depth: parts of a cell below e^-kTrunc of its peak are dropped.
constexpr double kTrunc = 40.0;

// Most pieces one side of a cell's peak is cut into.
constexpr int kSidePieces = 48;

// Break points from c towards the truncation point e (e itself last).  Where the
// slope of h levels off far from c (a long, nearly exponential tail, as for gamma
// shapes far below 1), the curvature near c sets a scale d0 = (|h'(e)| - |h'(c)|) /
// |h''(c)| much smaller than |e - c|, and whatever h does within d0 of c is a small
// part of a very long piece that no node of a rule over the whole piece would see.
// Such a side is cut into pieces growing geometrically from d0; other sides stay
// whole.
inline int side_pieces(const Obs& o, double c, const H& hcx, double e, double* out) {
  const double width = std::fabs(e - c);
  if (!(width > 0.0)) return 0;
  const double ge = std::fabs(h_eval(o, e).d1), gc = std::fabs(hcx.d1), kc = std::fabs(hcx.d2);
  const double d0 = (ge > gc && kc > 0.0) ? (ge - gc) / kc : width;
  int n = 0;
  if (std::isfinite(d0) && width > 64.0 * d0) {
    const double dir = (e > c) ? 1.0 : -1.0;
    for (double d = d0; d < width && n < kSidePieces - 1; d *= 2.0) out[n++] = c + dir * d;
  }
  out[n++] = e;
  return n;
}

struct CellOut {
  double logp, dl, ds;  // log P and its derivatives in ell and s
};

// One cell [lo, hi] (either end may be infinite) with boundary derivatives
// dlo = dw_lo/ds and dhi = dw_hi/ds; xmode is the global maximiser of h.
inline CellOut cell_one(const Obs& o, const Rule& R, double lo, double hi, double dlo, double dhi,
                        double xmode, bool grad) {
  CellOut out{-kInf, 0.0, 0.0};
  if (!(hi > lo)) return out;
  const double c = std::min(std::max(xmode, lo), hi);
  const double hc = h_value(o, c);
  if (!std::isfinite(hc)) return out;
  const double level = hc - kTrunc;
  double ends[2 * kSidePieces + 1];
  double left[kSidePieces], right[kSidePieces];
  const H hcx = h_eval(o, c);
  const int nl = side_pieces(o, c, hcx, cut_point(o, c, hc, level, lo, -1), left);
  const int nr = side_pieces(o, c, hcx, cut_point(o, c, hc, level, hi, +1), right);
  int m = 0;
  for (int i = nl - 1; i >= 0; --i) ends[m++] = left[i];
  ends[m++] = c;
  for (int i = 0; i < nr; ++i) ends[m++] = right[i];
  const Acc acc = integrate_adaptive(o, R, ends, m - 1, c, hc, grad);
  if (!(acc.I > 0.0) || !std::isfinite(acc.I)) return out;
  out.logp = hc + std::log(acc.I);
  if (grad) {
    double bnd = 0.0;
    if (std::isfinite(hi) && dhi != 0.0) bnd += std::exp(h_value(o, hi) - hc) * dhi;
    if (std::isfinite(lo) && dlo != 0.0) bnd -= std::exp(h_value(o, lo) - hc) * dlo;
    out.dl = acc.Jl / acc.I;
    out.ds = (acc.Js + bnd) / acc.I;
  }
  return out;
}

// All d cells of one observation.  w and dw hold the d - 1 inner boundaries in x
// and their s-derivatives; results go to logp[k * stride] and, with grad, the
// mu- and phi-derivatives of log P to dmu[k * stride] and dphi[k * stride].
inline void observation_cells(const Obs& o, const Rule& R, int d, const double* w, const double* dw,
                              bool grad, double* logp, double* dmu, double* dphi, long long stride) {
  const double xmode = find_mode(o);
  for (int k = 0; k < d; ++k) {
    const double lo = (k == 0) ? -kInf : w[k - 1];
    const double hi = (k == d - 1) ? kInf : w[k];
    const double dlo = (k == 0) ? 0.0 : dw[k - 1];
    const double dhi = (k == d - 1) ? 0.0 : dw[k];
    const CellOut c = cell_one(o, R, lo, hi, dlo, dhi, xmode, grad);
    logp[k * stride] = c.logp;
    if (grad) {
      dmu[k * stride] = c.dl * o.dell_dmu + c.ds * o.ds_dmu;
      dphi[k * stride] = c.dl * o.dell_dphi + c.ds * o.ds_dphi;
    }
  }
}
}  // namespace exact_cells

#endif  // TRAVO_EXACT_CELLS_H
