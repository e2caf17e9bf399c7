// Cell integration of the fit: the method of exact_cells.h (each cell integrated
// on its own scale from its peak, log P = h_peak + log(integral)) with the
// accuracy set by the caller.  The optimiser needs about 1e-10 relative in each
// cell probability, the final value 1e-13; both the truncation depth and the
// acceptance test of the Gauss-Kronrod pieces follow the requested tolerance.
//
// Acceptance.  The Kronrod estimate of a piece is kept, the Gauss estimate from
// the same nodes judges it.  |K - G| is the error of the Gauss rule, far larger
// than that of the Kronrod rule for a smooth integrand; as in QUADPACK's qk
// rules the error of K is taken as scale * min(1, (200 |K - G| / scale)^1.5),
// scale being the integral of |f| over the cell.  This accepts far more pieces at
// the first pair than the plain test |K - G| <= tol * scale of exact_cells.h.
//
// R-free: runs on worker threads.
#ifndef TRAVO_FIT_KERNEL_H
#define TRAVO_FIT_KERNEL_H

#include <algorithm>
#include <cmath>

#include "exact_cells.h"
#include "gamma_cells.h"

namespace fit_kernel {

using exact_cells::Acc;
using exact_cells::GK;
using exact_cells::H;
using exact_cells::kInf;
using exact_cells::Obs;

// Accuracy settings derived once from the requested relative tolerance.
struct Accuracy {
  double tol;           // relative accuracy asked of each cell probability
  double trunc;         // drop of h below the peak beyond which a cell is cut
  double drop0, drop1;  // largest drops of h across a piece started with the 15- and 21-point pairs
  int split_level;  // a rejected piece at or above this level is halved, below it moves up a pair
  double model15, model21;  // largest drops of a model-like side taken whole by the 15- and 21-point rules
  double q15, q21;  // largest slope ratios q of those sides (see model_level)
  double steep_eps;  // largest eps of a side taken by the Laguerre rule (see is_steep)
};

// Levels kModel + 0 and kModel + 1 mark a side taken whole by the 15- or 21-point
// Kronrod rule on the strength of its shape (see model_level); below kModel a
// level is the pair an adaptive piece starts with.
constexpr int kModel = 8;

// The pair a piece starts with, by the drop of h across it.
inline int start_level(const Accuracy& A, double drop) {
  return drop <= A.drop0 ? 0 : drop <= A.drop1 ? 1 : 2;
}

// The truncation depth T bounds the relative mass dropped by e^-T / (1 - e^-T)
// (see kTrunc of exact_cells.h); it is set a hundredth of the tolerance.
inline Accuracy accuracy(double tol) {
  Accuracy a;
  a.tol = tol;
  a.trunc = std::max(12.0, std::log(100.0 / tol));
  // with the QUADPACK estimate the 15-point pair is accepted on pieces across
  // which h drops by up to about 4, the 21-point one up to about 12 (measured on
  // all six families at counts 0 to 2^31 - 1; a miss costs the larger pair)
  a.drop0 = 4.0;
  a.drop1 = 12.0;
  // a rejected piece moves up to the 41-point pair before it is halved
  a.split_level = 2;
  // a model-like side (see model_level) over a drop D, q its slope ratio: the
  // 21-point Kronrod rule is within 7e-12 of it up to D = 28 (the truncation depth
  // at tol = 1e-10) for q <= 50, within 3e-14 up to D = 22 for q <= 10; the
  // 15-point one within 2e-12 up to D = 12 for q <= 6, 2e-13 up to D = 8 for
  // q <= 4.5 (the errors grow with q: 1e-10 at D = 12, q = 24)
  const bool coarse = tol >= 1e-11;
  a.model15 = coarse ? 12.0 : 8.0;
  a.model21 = coarse ? 30.0 : 22.0;
  a.q15 = coarse ? 6.0 : 4.5;
  a.q21 = coarse ? 50.0 : 10.0;
  a.steep_eps = coarse ? 0.01 : 0.003;
  return a;
}

// h(x) at a node, the log integrand (log Poisson factor at t = off + x plus the
// log mixing density), and with G its two score factors pl and fs.
template <exact_cells::Family F, bool G>
inline double node_h(const Obs& o, const exact_cells::ShapeConst& S, double t, double x,
                     double& pl, double& fs) {
  if (G) {
    double pv, fv;
    exact_cells::log_pois_v_d1(o.C, t, pv, pl);
    exact_cells::log_density_value_ds(F, S, x, fv, fs);
    return pv + fv;
  }
  return exact_cells::log_pois_value_t(o.C, t) + exact_cells::log_density_value(F, S, x);
}

// A Kronrod pair over one piece, as exact_cells::gk_piece, with the family and
// the gradient flag fixed at compile time: the log-density's switch and the
// score terms leave the node loop.
template <exact_cells::Family F, bool G, int N>
inline GK pair_piece(const Obs& o, const exact_cells::KronrodNode (&rule)[N], double a, double b,
                     double c, double hc) {
  const double half = 0.5 * (b - a), mid_c = 0.5 * ((a - c) + (b - c));
  const double tc = o.C.off + c;
  const exact_cells::ShapeConst& S = *o.S;
  double ki = 0.0, gi = 0.0, kl = 0.0, gl = 0.0, ks = 0.0, gs = 0.0, al = 0.0, as = 0.0;
  for (const exact_cells::KronrodNode& q : rule) {
    for (int side = 0; side < (q.x > 0.0 ? 2 : 1); ++side) {
      const double d = mid_c + (side ? -half : half) * q.x;
      const double x = c + d;
      double pl = 0.0, fs = 0.0;
      const double e = travo_exp::exp_inline(node_h<F, G>(o, S, tc + d, x, pl, fs) - hc);
      const double ek = q.wk * e, eg = q.wg * e;
      ki += ek;
      gi += eg;
      if (G) {
        kl += ek * pl;
        ks += ek * fs;
        gl += eg * pl;
        gs += eg * fs;
        al += ek * std::fabs(pl);
        as += ek * std::fabs(fs);
      }
    }
  }
  return GK{{ki * half, kl * half, ks * half}, {gi * half, gl * half, gs * half}, al * half,
            as * half};
}

template <exact_cells::Family F, bool G>
inline GK pair_level(const Obs& o, int level, double a, double b, double c, double hc) {
  if (level == 0) return pair_piece<F, G>(o, exact_cells::kKronrod15, a, b, c, hc);
  if (level == 1) return pair_piece<F, G>(o, exact_cells::kKronrod21, a, b, c, hc);
  return pair_piece<F, G>(o, exact_cells::kKronrod41, a, b, c, hc);
}

template <exact_cells::Family F>
inline GK pair_level(const Obs& o, int level, double a, double b, double c, double hc, bool grad) {
  return grad ? pair_level<F, true>(o, level, a, b, c, hc)
              : pair_level<F, false>(o, level, a, b, c, hc);
}

// A piece's estimate by the 15-, 21- or 41-point pair (levels 0, 1, 2).
inline GK pair_at(const Obs& o, int level, double a, double b, double c, double hc, bool grad) {
  switch (o.fam) {
    case exact_cells::kGamma:
      return pair_level<exact_cells::kGamma>(o, level, a, b, c, hc, grad);
    case exact_cells::kInvGauss:
      return pair_level<exact_cells::kInvGauss>(o, level, a, b, c, hc, grad);
    case exact_cells::kLnorm:
      return pair_level<exact_cells::kLnorm>(o, level, a, b, c, hc, grad);
    case exact_cells::kLlogis:
      return pair_level<exact_cells::kLlogis>(o, level, a, b, c, hc, grad);
    case exact_cells::kWeibull:
      return pair_level<exact_cells::kWeibull>(o, level, a, b, c, hc, grad);
    case exact_cells::kBetaprime:
      break;
  }
  return pair_level<exact_cells::kBetaprime>(o, level, a, b, c, hc, grad);
}

// The level of a side [c, e] of drop D taken whole by one Kronrod rule, or -1.
// A side is model-like when h is close to the quadratic of its slope gc and
// curvature kc at c over the whole side, or bends down faster:
// exp(-gc s - kc s^2 / 2 - c3 s^3) with c3 >= 0, and curvature growing
// exponentially (Weibull's and gamma's flanks).  Over all such shapes, at every
// ratio of slope to curvature, one 21- or 15-point Kronrod rule on [c, e] is
// accurate to the figures of accuracy() (computed against 100-piece 41-point
// sums; the errors fall quickly with D).  What defeats a single rule is a side
// whose curvature dies away (a rounded peak running into a straight flank) or
// grows fast: measured by the ratio q of the slope at e to the slope the
// quadratic model has there, gc + kc |e - c|, which is 1 for the model, above 1
// where the curvature grows and below where it dies away.  A side is taken whole
// at q >= 0.6 (0.7 for the 15-point rule) and q up to the accuracy's q15 or q21;
// the Gauss estimate embedded in the rule then only guards against a shape none
// of these describe.
inline int model_level(const Accuracy& A, double gc, double kc, double width, double drop,
                       double ge) {
  if (!(drop > 0.0) || !std::isfinite(drop) || !(width > 0.0) || !std::isfinite(width)) return -1;
  const double lin = gc + kc * width;
  if (!(lin > 0.0) || !std::isfinite(lin)) return -1;
  const double q = std::fabs(ge) / lin;
  if (drop <= A.model15 && q >= 0.7 && q <= A.q15) return kModel;
  if (drop <= A.model21 && q >= 0.6 && q <= A.q21) return kModel + 1;
  return -1;
}

// Relative disagreement of the embedded Gauss estimate above which a side taken
// whole is handed to the adaptive path: the model shapes stay below 2e-5 (21
// points, D = 28) and 1e-5 (15 points, D = 12).
constexpr double kModelGuard = 1e-4;

// QUADPACK's error estimate of a Kronrod value from the Gauss-Kronrod
// difference on the scale of the integral.
inline double qk_error(double diff, double scale) {
  if (!(scale > 0.0)) return diff;
  const double r = 200.0 * diff / scale;
  return r >= 1.0 ? diff : scale * r * std::sqrt(r);
}

// Adaptive integration with the Kronrod pairs of exact_cells.h (15, 21 and 41
// points); a piece is accepted when the error estimates of its value and of
// both score integrals are within tol of their scales.
inline Acc integrate(const Obs& o, const double* ends, const int* start, int pieces, double c,
                     double hc, bool grad, const Accuracy& A) {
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
    const GK e = pair_at(o, level >= kModel ? level - kModel : level, a, b, c, hc, grad);
    scale += e.k.I;
    scale_l += e.al;
    scale_s += e.as;
    stack[top++] = Item{a, b, e, 0, level};
  }
  Acc tot{0.0, 0.0, 0.0};
  int budget = 800;  // pieces; a safeguard only, smooth cells need a handful
  // h carries a rounding noise of a few ulps of its largest terms (about |hc|)
  const double tol = A.tol + 2e-14 * std::fabs(hc);
  while (top > 0) {
    Item it = stack[--top];
    const GK& e = it.est;
    scale = std::max(scale, e.k.I);
    scale_l = std::max(scale_l, e.al);
    scale_s = std::max(scale_s, e.as);
    if (it.level >= kModel) {
      // a side taken whole: its value and scores are kept unless the Gauss
      // estimate shows a shape outside the model family
      it.level -= kModel;
      if (std::fabs(e.k.I - e.g.I) <= kModelGuard * e.k.I) {
        tot.I += e.k.I;
        tot.Jl += e.k.Jl;
        tot.Js += e.k.Js;
        continue;
      }
    }
    const double m = 0.5 * (it.a + it.b);
    const bool converged =
        qk_error(std::fabs(e.k.I - e.g.I), scale) <= tol * scale &&
        (!grad || (qk_error(std::fabs(e.k.Jl - e.g.Jl), scale_l) <= tol * scale_l &&
                   qk_error(std::fabs(e.k.Js - e.g.Js), scale_s) <= tol * scale_s));
    const bool refine = !converged && it.depth < 31 && --budget > 0;
    if (refine && it.level < A.split_level) {
      stack[top++] =
          Item{it.a, it.b, pair_at(o, it.level + 1, it.a, it.b, c, hc, grad),
               it.depth, it.level + 1};
    } else if (refine && top + 2 <= kStack && m > it.a && m < it.b) {
      const bool right_far = it.a >= c;
      // the near half keeps the pair that was rejected; the far one drops to the
      // 21-point pair once h has fallen by kFarDrop at the midpoint
      const int near_level = it.level;
      const int far_level = (hc - exact_cells::h_value(o, m) >= exact_cells::kFarDrop)
                                ? std::min(1, near_level)
                                : near_level;
      const int la = right_far ? near_level : far_level, lb = right_far ? far_level : near_level;
      stack[top++] =
          Item{it.a, m, pair_at(o, la, it.a, m, c, hc, grad), it.depth + 1, la};
      stack[top++] =
          Item{m, it.b, pair_at(o, lb, m, it.b, c, hc, grad), it.depth + 1, lb};
    } else {
      tot.I += e.k.I;
      tot.Jl += e.k.Jl;
      tot.Js += e.k.Js;
    }
  }
  return tot;
}

// Break points of one side of a cell from c towards the truncation point e, as
// exact_cells::side_pieces, with the starting pairs chosen for the accuracy A.
inline int side_pieces(const Obs& o, double c, double hc, const H& hcx, double e, double drop,
                       double ge_raw, double* out, int* lev, const Accuracy& A) {
  using exact_cells::kKneeF;
  using exact_cells::kKneeM;
  using exact_cells::kKneeQ;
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
      for (double d = d0; d < width && n < exact_cells::kSidePieces - 1; d *= 2.0) {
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
    const double hk = exact_cells::h_value(o, k);
    lev[0] = start_level(A, hc - hk);
    out[0] = k;
    lev[1] = start_level(A, hk - (hc - drop));
    out[1] = e;
    return 2;
  }
  const int ml = model_level(A, gc, kc, width, drop, ge_raw);
  lev[0] = ml >= 0 ? ml : start_level(A, drop);
  out[0] = e;
  return 1;
}

// The 10-point Gauss-Laguerre rule (weight e^-x on [0, inf)): nodes and weights,
// the roots of L_10 polished by Newton steps on the three-term recurrence and
// w_i = x_i / (11 L_11(x_i))^2.  It integrates e^-x p(x) exactly for p of degree
// up to 19.
struct LaguerreNode {
  double x, w;
};
constexpr LaguerreNode kLaguerre10[10] = {
    {0.13779347054049257, 0.30844111576501387},  {0.72945454950317035, 0.40111992915527506},
    {1.8083429017403159, 0.21806828761180952},   {3.4014336978548991, 0.062087456098677982},
    {5.5524961400638038, 0.0095015169751810936}, {8.3301527467644974, 0.0007530083885875379},
    {11.843785837900066, 2.8259233495995601e-05}, {16.279257831378104, 4.2493139849626773e-07},
    {21.996585811980761, 1.8395648239796308e-09}, {29.920697012273891, 9.9118272196090206e-13},
};

// Steep tails.  On a side where h falls from the peak c with slope g and
// curvature k small against g^2, write x = g s for the distance s from c:
// exp(h(c + s) - hc) = e^-x f(x), f = exp(h - hc + x) = exp(r), and r, the part of
// h below its tangent at c, is -eps x^2 to second order with eps = k / (2 g^2),
// and never positive (h is concave).  The Gauss-Laguerre rule integrates e^-x f
// over [0, inf) with ten nodes; its errors (against 41-point Kronrod sums over
// 400 pieces):
//   f = exp(-eps x^2 - c3 x^3), |c3| <= 1e-4: below 1e-14 at eps <= 0.01;
//   curvature decaying along the side, r'' = -2 eps e^{-beta x}: about
//     eps 2e-3 (beta / (2 + beta))^8.6 (5e-12 at eps = 0.01, beta = 0.5; 2e-6 at
//     beta = 6.7, a gamma density of shape below 1 at count 0);
//   curvature growing, r'' = -2 eps e^{beta x}: 2e-12 at eps = 0.01, beta = 0.1,
//     2e-6 at beta = 0.5; r at the last node x = 29.9 is then far below the model.
// The curvature's terms vary as e^t (the Poisson factor), e^{+-x} (gamma, inverse
// Gaussian, beta prime) or e^{x / a} (Weibull, log-logistic with a = s), on a
// scale lambda = min(1, a) of x, so beta = 1 / (g lambda) in the rule's variable.
// A side is taken when eps <= steep_eps and the decaying bound is below a tenth of
// tol (both known at c), and r at the last node is within 2.5 eps x^2 (or 0.05)
// of 0, which only a nearly constant curvature meets.  The tail beyond the cell
// boundary, when the boundary is reached before h has dropped by the truncation
// depth, is subtracted as the same integral from the boundary.
inline double curvature_scale(const Obs& o) {
  if (o.fam == exact_cells::kWeibull || o.fam == exact_cells::kLlogis) return std::min(1.0, o.S->s);
  return 1.0;
}

// Whether the side from a point with h' = ga and h'' = ka in direction dir is
// steep (see above).
inline bool is_steep(const Obs& o, double ga, double ka, int dir, const Accuracy& A) {
  const double g = -dir * ga;  // rate of descent
  if (!(g > 0.0) || !std::isfinite(g)) return false;
  const double eps = 0.5 * std::fabs(ka) / (g * g);
  if (!(eps <= A.steep_eps)) return false;
  const double ratio = 1.0 / (1.0 + 2.0 * g * curvature_scale(o));  // beta / (2 + beta)
  return eps * 2e-3 * std::exp(8.6 * std::log(ratio)) <= 0.1 * A.tol;
}

// exp(-dh) times the integral of exp(h(a + dir s) - h(a)) over s in [0, inf) and,
// with grad, of that times the two score factors, by the Laguerre rule; ha, ga
// are h and h' at a, where the side is steep (is_steep).  False when r at the last
// node leaves the model's range.  The nodes evaluate h as pair_piece does.
template <exact_cells::Family F, bool G>
inline bool steep_tail_f(const Obs& o, double a, double ha, double ga, double ka, int dir,
                         double dh, Acc& out) {
  const double inv_g = 1.0 / (-dir * ga);
  const double eps = 0.5 * std::fabs(ka) * inv_g * inv_g;
  const double ta = o.C.off + a;
  const exact_cells::ShapeConst& S = *o.S;
  double I = 0.0, Jl = 0.0, Js = 0.0, r_last = 0.0;
  for (const LaguerreNode& q : kLaguerre10) {
    const double d = dir * q.x * inv_g;
    const double x = a + d;
    // r = h(a + d) - ha + x at the node x, f = e^r
    double pl = 0.0, fs = 0.0;
    const double r = (node_h<F, G>(o, S, ta + d, x, pl, fs) - ha) + q.x;
    const double e = q.w * travo_exp::exp_inline(r);
    I += e;
    if (G) {
      Jl += e * pl;
      Js += e * fs;
    }
    r_last = r;
  }
  const double xl = kLaguerre10[9].x;
  if (!(r_last >= -std::max(2.5 * eps * xl * xl, 0.05))) return false;
  const double sc = std::exp(-dh) * inv_g;
  out = Acc{I * sc, Jl * sc, Js * sc};
  return std::isfinite(out.I) && out.I > 0.0;
}

template <exact_cells::Family F>
inline bool steep_tail_g(const Obs& o, double a, double ha, double ga, double ka, int dir,
                         double dh, bool grad, Acc& out) {
  return grad ? steep_tail_f<F, true>(o, a, ha, ga, ka, dir, dh, out)
              : steep_tail_f<F, false>(o, a, ha, ga, ka, dir, dh, out);
}

inline bool steep_tail(const Obs& o, double a, double ha, double ga, double ka, int dir, double dh,
                       bool grad, Acc& out) {
  switch (o.fam) {
    case exact_cells::kGamma:
      return steep_tail_g<exact_cells::kGamma>(o, a, ha, ga, ka, dir, dh, grad, out);
    case exact_cells::kInvGauss:
      return steep_tail_g<exact_cells::kInvGauss>(o, a, ha, ga, ka, dir, dh, grad, out);
    case exact_cells::kLnorm:
      return steep_tail_g<exact_cells::kLnorm>(o, a, ha, ga, ka, dir, dh, grad, out);
    case exact_cells::kLlogis:
      return steep_tail_g<exact_cells::kLlogis>(o, a, ha, ga, ka, dir, dh, grad, out);
    case exact_cells::kWeibull:
      return steep_tail_g<exact_cells::kWeibull>(o, a, ha, ga, ka, dir, dh, grad, out);
    case exact_cells::kBetaprime:
      break;
  }
  return steep_tail_g<exact_cells::kBetaprime>(o, a, ha, ga, ka, dir, dh, grad, out);
}

// A cell whose peak is its end c (every cell but the one holding the mode), when
// the side from c is steep: its integral as one Laguerre sum from c, less the one
// from the far boundary b unless h has dropped by the truncation depth there.
// The difference cancels by at most 1 / (1 - e^-D), D > 8 the drop to b.
inline bool steep_cell(const Obs& o, double c, double hc, const H& hcx, int dir, double b,
                       const H& Hb, bool grad, const Accuracy& A, Acc& out) {
  if (!std::isfinite(hc) || !is_steep(o, hcx.d1, hcx.d2, dir, A)) return false;
  const bool open = !std::isfinite(b) || hc - Hb.v >= A.trunc;
  // a side ending at the boundary within a small drop is a single 15-point piece
  // on the adaptive path, cheaper than two Laguerre sums
  if (!open && !(hc - Hb.v > std::max(1.0, A.model15) && std::isfinite(Hb.v) &&
                 is_steep(o, Hb.d1, Hb.d2, dir, A)))
    return false;
  Acc from_c;
  if (!steep_tail(o, c, hc, hcx.d1, hcx.d2, dir, 0.0, grad, from_c)) return false;
  if (open) {
    out = from_c;
    return true;
  }
  Acc from_b;
  if (!steep_tail(o, b, Hb.v, Hb.d1, Hb.d2, dir, hc - Hb.v, grad, from_b)) return false;
  out = Acc{from_c.I - from_b.I, from_c.Jl - from_b.Jl, from_c.Js - from_b.Js};
  return out.I > 0.0;
}

// The integral of a cell [lo, hi] with its peak c by the adaptive path: each side
// cut at the truncation depth, broken into pieces, integrated to the accuracy A.
inline Acc integrate_cell(const Obs& o, double lo, double hi, const H& Hlo, const H& Hhi, double c,
                          double hc, const H& hcx, bool grad, const Accuracy& A) {
  using exact_cells::kSidePieces;
  const double level = hc - A.trunc;
  double ends[2 * kSidePieces + 1];
  int start[2 * kSidePieces];
  double left[kSidePieces], right[kSidePieces];
  int levl[kSidePieces], levr[kSidePieces];
  double hl = 0.0, hr = 0.0, gl = 0.0, gr = 0.0;
  const double el = exact_cells::cut_point(o, c, hc, hcx, level, lo, Hlo, -1, hl, gl);
  const double er = exact_cells::cut_point(o, c, hc, hcx, level, hi, Hhi, +1, hr, gr);
  const int nl = side_pieces(o, c, hc, hcx, el, hc - hl, gl, left, levl, A);
  const int nr = side_pieces(o, c, hc, hcx, er, hc - hr, gr, right, levr, A);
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
  return integrate(o, ends, start, m - 1, c, hc, grad, A);
}

// One cell [lo, hi], as exact_cells::cell_one, truncated and integrated to the
// accuracy A; a cell with its peak at a steep end is taken by steep_cell.
inline exact_cells::CellOut cell_one(const Obs& o, double lo, double hi, double dlo, double dhi,
                                     const H& Hlo, const H& Hhi, double xmode, const H* Hmode,
                                     bool grad, const Accuracy& A) {
  exact_cells::CellOut out{-kInf, 0.0, 0.0};
  if (!(hi > lo)) return out;
  const double c = std::min(std::max(xmode, lo), hi);
  const H hcx = (c == lo)                          ? Hlo
                : (c == hi)                        ? Hhi
                : (Hmode != nullptr && c == xmode) ? *Hmode
                                                   : exact_cells::h_eval(o, c);
  const double hc = hcx.v;
  if (!std::isfinite(hc)) return out;
  Acc acc{0.0, 0.0, 0.0};
  const bool steep = (c == lo || c == hi) &&
                     steep_cell(o, c, hc, hcx, c == lo ? 1 : -1, c == lo ? hi : lo,
                                c == lo ? Hhi : Hlo, grad, A, acc);
  if (!steep) acc = integrate_cell(o, lo, hi, Hlo, Hhi, c, hc, hcx, grad, A);
  if (!(acc.I > 0.0) || !std::isfinite(acc.I)) return out;
  out.logp = hc + std::log(acc.I);
  if (grad) {
    double bnd = 0.0;
    if (std::isfinite(hi) && dhi != 0.0) bnd += std::exp(Hhi.v - hc) * dhi;
    if (std::isfinite(lo) && dlo != 0.0) bnd -= std::exp(Hlo.v - hc) * dlo;
    out.dl = acc.Jl / acc.I;
    out.ds = (acc.Js + bnd) / acc.I;
  }
  return out;
}

// All d cells of one observation, as exact_cells::observation_cells.
inline void observation_cells(const Obs& o, int d, const double* w, const double* dw, bool grad,
                              double* logp, double* dmu, double* dphi, long long stride,
                              const Accuracy& A) {
  // gamma mixing: the negative-binomial closed form where it keeps its digits
  if (o.fam == exact_cells::kGamma &&
      gamma_cells::observation_cells(o, d, w, dw, grad, logp, dmu, dphi, stride))
    return;
  H hmode;
  bool have_hmode;
  const double xmode = exact_cells::find_mode(o, hmode, have_hmode);
  H h_prev{-kInf, 0.0, 0.0};
  for (int k = 0; k < d; ++k) {
    const double lo = (k == 0) ? -kInf : w[k - 1];
    const double hi = (k == d - 1) ? kInf : w[k];
    const double dlo = (k == 0) ? 0.0 : dw[k - 1];
    const double dhi = (k == d - 1) ? 0.0 : dw[k];
    const H h_hi = std::isfinite(hi) ? exact_cells::h_eval(o, hi) : H{-kInf, 0.0, 0.0};
    const exact_cells::CellOut c =
        cell_one(o, lo, hi, dlo, dhi, h_prev, h_hi, xmode, have_hmode ? &hmode : nullptr, grad, A);
    h_prev = h_hi;
    logp[k * stride] = c.logp;
    if (grad) {
      dmu[k * stride] = c.dl * o.dell_dmu + c.ds * o.ds_dmu;
      dphi[k * stride] = c.dl * o.dell_dphi + c.ds * o.ds_dphi;
    }
  }
}

}  // namespace fit_kernel

#endif  // TRAVO_FIT_KERNEL_H
