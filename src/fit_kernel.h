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
};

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
  return a;
}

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
    const GK e = exact_cells::gk_level(o, level, a, b, c, hc, grad);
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
    const Item it = stack[--top];
    const GK& e = it.est;
    scale = std::max(scale, e.k.I);
    scale_l = std::max(scale_l, e.al);
    scale_s = std::max(scale_s, e.as);
    const double m = 0.5 * (it.a + it.b);
    const bool converged =
        qk_error(std::fabs(e.k.I - e.g.I), scale) <= tol * scale &&
        (!grad || (qk_error(std::fabs(e.k.Jl - e.g.Jl), scale_l) <= tol * scale_l &&
                   qk_error(std::fabs(e.k.Js - e.g.Js), scale_s) <= tol * scale_s));
    const bool refine = !converged && it.depth < 31 && --budget > 0;
    if (refine && it.level < A.split_level) {
      stack[top++] =
          Item{it.a, it.b, exact_cells::gk_level(o, it.level + 1, it.a, it.b, c, hc, grad),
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
          Item{it.a, m, exact_cells::gk_level(o, la, it.a, m, c, hc, grad), it.depth + 1, la};
      stack[top++] =
          Item{m, it.b, exact_cells::gk_level(o, lb, m, it.b, c, hc, grad), it.depth + 1, lb};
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
  lev[0] = start_level(A, drop);
  out[0] = e;
  return 1;
}

// One cell [lo, hi], as exact_cells::cell_one, truncated and integrated to the
// accuracy A.
inline exact_cells::CellOut cell_one(const Obs& o, double lo, double hi, double dlo, double dhi,
                                     const H& Hlo, const H& Hhi, double xmode, const H* Hmode,
                                     bool grad, const Accuracy& A) {
  using exact_cells::kSidePieces;
  exact_cells::CellOut out{-kInf, 0.0, 0.0};
  if (!(hi > lo)) return out;
  const double c = std::min(std::max(xmode, lo), hi);
  const H hcx = (c == lo)                          ? Hlo
                : (c == hi)                        ? Hhi
                : (Hmode != nullptr && c == xmode) ? *Hmode
                                                   : exact_cells::h_eval(o, c);
  const double hc = hcx.v;
  if (!std::isfinite(hc)) return out;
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
  const Acc acc = integrate(o, ends, start, m - 1, c, hc, grad, A);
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
