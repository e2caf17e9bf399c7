// Gamma-mixed cells in closed form.
//
// With gamma mixing of shape alpha and mean mu, the count y and the mixing
// variable written as T = (alpha + mu) e^X (X as in exact_cells.h) have the joint
// density NB(y) p_a(T), where NB is the negative-binomial probability of y
// (size alpha, mean mu) and p_a the Gamma(a, 1) density of shape a = y + alpha.
// A cell [w_lo, w_hi] of X is therefore
//
//   P_k = NB(y) [F_a(x_hi) - F_a(x_lo)],  x = (alpha + mu) e^w,
//
// F_a the regularised lower incomplete gamma function.  Each bound's tail is
// taken on the side that keeps its digits: the lower tail P(a, x) by its power
// series below x = a + 1, the upper tail Q(a, x) by its continued fraction above.
// A cell between two lower tails is P_hi - P_lo, between two upper tails
// Q_lo - Q_hi, and the cell across a + 1 is 1 - P_lo - Q_hi.  NB times a tail
// is formed from the log integrand h at the bound (exact_cells::h_value), whose
// terms are already arranged against cancellation:
//
//   NB P(a, x) = e^h S / a,   NB Q(a, x) = e^h K,
//
// S the series sum and K the continued fraction, both of order 1 near the peak.
//
// Derivatives.  In ell = log mu (at fixed alpha) the bounds move with
// log(alpha + mu); in alpha (at fixed mu) also the shape a, the prior quantiles
// w (dw/dalpha from the set-up) and NB.  The shape derivative of a tail is
// T (log x - digamma(a) + kappa), with kappa = -1/a - sum t_n H_n / S for the
// series (t_n its terms, H_n = sum_{k <= n} 1 / (a + k)) and kappa = d log K / da
// for the continued fraction, carried through the modified Lentz recurrence.
//
// The closed form is used while a stays at most kMaxShape (near the peak the
// series and the fraction need about sqrt(78 a) terms: at a = 1500 the gradient
// path costs about what the quadrature does, at a = 1000 three fifths) and no
// cell's difference
// amplifies rounding by more than kMaxLoss; otherwise the caller integrates the
// observation's cells by quadrature.
//
// R-free: runs on worker threads.
#ifndef TRAVO_GAMMA_CELLS_H
#define TRAVO_GAMMA_CELLS_H

#include <cmath>

#include "exact_cells.h"

namespace gamma_cells {

using exact_cells::Obs;

constexpr double kMaxShape = 1500.0;
constexpr double kMaxLoss = 100.0;
constexpr int kMaxTerms = 5000;
constexpr double kLog2Pi = 1.8378770664093453;

// log x - digamma(x) for x > 0: the asymptotic series from x + m >= 10 down by
// digamma(x) = digamma(x + m) - sum_{k < m} 1 / (x + k).
inline double log_minus_digamma(double x) {
  double acc = 0.0, z = x;
  if (z < 10.0) {
    while (z < 10.0) {
      acc += 1.0 / z;
      z += 1.0;
    }
    acc += std::log(x / z);
  }
  const double r = 1.0 / z, r2 = r * r;
  return acc + 0.5 * r +
         r2 * (1.0 / 12 - r2 * (1.0 / 120 - r2 * (1.0 / 252 - r2 * (1.0 / 240 -
                                                                   r2 * (1.0 / 132 - r2 * 691.0 / 32760)))));
}

// stirlerr(x) for x > 0: the series at z = x + m >= 15, brought down by
// stirlerr(x) = stirlerr(x + 1) + (x + 1/2) log(1 + 1/x) - 1, whose m steps
// telescope to
//   stirlerr(x) = stirlerr(z) + (z - 1/2) log z - (x + 1/2) log x
//                 - log((x + 1) ... (x + m - 1)) - m.
inline double stirlerr(double x) {
  if (x >= 15.0) return exact_cells::stirlerr_series(x);
  double z = x + 1.0, prod = 1.0;
  int m = 1;
  for (; z < 15.0; z += 1.0, ++m) prod *= z;
  return exact_cells::stirlerr_series(z) + (z - 0.5) * std::log(z) - (x + 0.5) * std::log(x) -
         std::log(prod) - m;
}

// The lower tail P(a, x) = x^a e^-x / Gamma(a + 1) S, x < a + 1:
// S = sum_n t_n, t_0 = 1, t_n = t_{n-1} x / (a + n), and with grad
// kappa = -1/a - sum_n t_n H_n / S.  False if the series does not settle.
inline bool lower_series(double a, double x, bool grad, double& S, double& kappa) {
  double t = 1.0, sum = 1.0, th = 0.0, H = 0.0;
  for (int n = 1; n <= kMaxTerms; ++n) {
    const double inv = 1.0 / (a + n);
    t *= x * inv;
    sum += t;
    if (grad) {
      H += inv;
      th += t * H;
    }
    // once the ratio x / (a + n) of successive terms is at most 1/2, the rest of
    // the series is below the last term (and the rest of sum t_n H_n below
    // t (H + 1))
    if (x * inv <= 0.5 && t <= 1e-17 * sum && (!grad || t * (H + 1.0) <= 1e-17 * (th + sum / a))) {
      S = sum;
      kappa = -1.0 / a - th / sum;
      return true;
    }
  }
  return false;
}

// The upper tail Q(a, x) = x^a e^-x / Gamma(a) K, x >= a + 1, K the continued
// fraction 1 / (x + 1 - a - 1 (1 - a) / (x + 3 - a - 2 (2 - a) / (x + 5 - a - ...)))
// by the modified Lentz recurrence; with grad kappa = d log K / da, from the
// relative a-derivatives of Lentz's two sequences.  False if it does not settle.
inline bool upper_fraction(double a, double x, bool grad, double& K, double& kappa) {
  constexpr double kTiny = 1e-300;
  double b = x + 1.0 - a;
  double d = 1.0 / b, h = d;
  // relative derivatives c'/c and d'/d; b' = -1, an' = n
  double ic = kTiny;  // 1 / c
  double cr = 0.0, dr = 1.0 / b, lk = dr;
  for (int n = 1; n <= kMaxTerms; ++n) {
    const double an = -n * (n - a);
    b += 2.0;
    double den = an * d + b;
    if (std::fabs(den) < kTiny) den = kTiny;
    const double dn = 1.0 / den;
    double cn = b + an * ic;
    if (std::fabs(cn) < kTiny) cn = kTiny;
    const double icn = 1.0 / cn;
    double step = 0.0;
    if (grad) {
      const double drn = -(n * d + an * d * dr - 1.0) * dn;
      const double crn = (-1.0 + (n - an * cr) * ic) * icn;
      dr = drn;
      cr = crn;
      step = drn + crn;
      lk += step;
    }
    const double del = dn * cn;
    h *= del;
    d = dn;
    ic = icn;
    if (std::fabs(del - 1.0) <= 1e-16 && std::fabs(step) <= 1e-16 * (1.0 + std::fabs(lk))) {
      K = h;
      kappa = lk;
      return true;
    }
  }
  return false;
}

// The tail of Gamma(a, 1) at x on the side that keeps its digits: the series
// sum S of the lower tail below x = a + 1 (true returned in `series`), the
// continued fraction K of the upper tail above, with its kappa.  False if
// neither settles.
inline bool tail_at(double a, double x, bool grad, bool& series, double& v, double& kappa) {
  series = x < a + 1.0;
  return series ? lower_series(a, x, grad, v, kappa) : upper_fraction(a, x, grad, v, kappa);
}

// A quantile w_j of X = log(G / alpha), G ~ Gamma(alpha, 1), at probability j/d,
// polished from the start w by Newton steps on the log of the tail beyond it
// (the lower tail up to the median, the upper one above), and with grad its
// alpha-derivative at fixed probability.  With g = alpha e^w and f the density
// of X, f = g^alpha e^-g / Gamma(alpha), the tails are P = (f / alpha) S and
// Q = f K; as F(w; alpha) = P(alpha, alpha e^w),
//   dF/dalpha = P (w + log alpha - digamma(alpha) + kappa) + f / alpha,
// so that dw/dalpha = -(dF/dalpha) / f = -(S / alpha)(w + c + kappa) - 1/alpha
// from the series and K (w + c + kappa) - 1/alpha from the fraction (with
// P = 1 - Q), c = log alpha - digamma(alpha) = S.ds0.  False where the closed
// form does not apply (shapes above kMaxShape) or a step does not settle.
inline bool quantile(const exact_cells::ShapeConst& S, int j, int d, bool grad, double& w,
                     double& dw) {
  const double alpha = S.s;
  if (!(alpha <= kMaxShape) || !(alpha > 0.0) || !std::isfinite(w)) return false;
  const bool lower_target = 2 * j <= d;
  const double target = std::log(static_cast<double>(lower_target ? j : d - j) / d);
  const double log_alpha = std::log(alpha);
  // Newton converges quadratically: once a residual is below 1e-9, the step it
  // gives leaves one far below rounding, and the evaluation after that step is
  // the last
  bool last = false;
  for (int it = 0; it < 60; ++it) {
    const double lf = exact_cells::log_density_value(exact_cells::kGamma, S, w);
    const double g = std::exp(log_alpha + w);
    double v = 0.0, kappa = 0.0;
    bool series = false;
    if (!tail_at(alpha, g, grad, series, v, kappa)) return false;
    // the tail computed (P by the series, Q by the fraction) and the target's
    const double lt = series ? lf - log_alpha + std::log(v) : lf + std::log(v);
    const double lF = (series == lower_target) ? lt : std::log1p(-std::exp(lt));
    // d log F / dw = +-f / F
    const double slope = (lower_target ? 1.0 : -1.0) * std::exp(lf - lF);
    const double r = lF - target;
    if (!std::isfinite(r) || !std::isfinite(slope) || slope == 0.0) return false;
    if (last || r == 0.0) {
      if (grad) {
        const double t = w + S.ds0 + kappa;
        dw = (series ? -(v / alpha) * t : v * t) - 1.0 / alpha;
        if (!std::isfinite(dw)) return false;
      }
      return true;
    }
    w -= r / slope;
    if (!std::isfinite(w)) return false;
    last = std::fabs(r) <= 1e-9;
  }
  return false;
}

// One bound of a cell: its side, log of NB times its tail (L), the tail's kappa,
// h at the bound, log x - log a and dw/dalpha.
struct Bound {
  bool lower;
  double L, ratio, kappa, h, lxa, dw;  // ratio = NB T e^-h: S / a or K
};

inline bool bound_at(const Obs& o, double w, double dw, double a, double loga, double lam,
                     bool grad, Bound& B) {
  if (!std::isfinite(w)) return false;
  const double lx = lam + w;
  const double x = std::exp(lx);
  B.h = exact_cells::h_value(o, w);
  B.lxa = lx - loga;
  B.dw = dw;
  if (!std::isfinite(B.h)) return false;
  double v = 0.0;
  if (!tail_at(a, x, grad, B.lower, v, B.kappa)) return false;
  B.ratio = B.lower ? v / a : v;
  B.L = B.h + std::log(B.ratio);
  return std::isfinite(B.L);
}

// All d cells of one gamma observation (as fit_kernel::observation_cells
// writes them); false, with the outputs partly written, where the closed form
// does not apply or would lose digits.
inline bool observation_cells(const Obs& o, int d, const double* w, const double* dw, bool grad,
                              double* logp, double* dmu, double* dphi, long long stride) {
  const double alpha = o.S->s, y = o.C.z;
  const double a = y + alpha;
  if (!(a <= kMaxShape) || !(alpha > 0.0)) return false;
  const double ell = o.C.off + (y > 0.0 ? std::log(y) : 0.0);
  const double mu = std::exp(ell);
  if (!(mu > 0.0) || !std::isfinite(mu)) return false;
  const double loga = std::log(a);
  // log(alpha + mu) from the larger of the two
  const double lam = mu >= alpha ? ell + std::log1p(alpha / mu) : std::log(alpha) + std::log1p(mu / alpha);
  const double lmd_a = log_minus_digamma(a);
  // log NB = h at x = a less log(a^a e^-a / Gamma(a))
  const double lnb = exact_cells::h_value(o, loga - lam) - loga + stirlerr(a) + 0.5 * (kLog2Pi + loga);
  if (!std::isfinite(lnb)) return false;
  const double inv_am = 1.0 / (alpha + mu);
  const double mshare = mu * inv_am;
  // the NB terms of the derivatives: d log NB / d ell and d log NB / d alpha
  const double nb_l = alpha * (y - mu) * inv_am;
  const double nb_s = std::log1p(y / alpha) - lmd_a + o.S->ds0 - std::log1p(mu / alpha) +
                      (mu - y) * inv_am;
  Bound lo{}, hi{};
  for (int k = 0; k < d; ++k) {
    const bool has_lo = k > 0, has_hi = k < d - 1;
    if (has_lo) lo = hi;
    if (has_hi && !bound_at(o, w[k], grad ? dw[k] : 0.0, a, loga, lam, grad, hi)) return false;
    // the cell as c + s_lo T_lo + s_hi T_hi (signs 0 where a bound or its tail drops out)
    const bool lo_lower = !has_lo || lo.lower, hi_lower = has_hi && hi.lower;
    double lp, s_lo = 0.0, s_hi = 0.0;
    if (hi_lower || !lo_lower) {
      // two tails on one side: the larger minus the smaller
      const bool lower = hi_lower;
      const double Lp = lower ? hi.L : lo.L;
      double r = 0.0;
      if (lower ? has_lo : has_hi) r = travo_exp::exp_inline((lower ? lo.L : hi.L) - Lp);
      if (!(r <= 1.0 - 1.0 / kMaxLoss)) return false;
      lp = Lp + std::log1p(-r);
      if (lower) {
        s_hi = 1.0;
        s_lo = has_lo ? -1.0 : 0.0;
      } else {
        s_lo = 1.0;
        s_hi = has_hi ? -1.0 : 0.0;
      }
    } else {
      // across a + 1: 1 - P_lo - Q_hi
      double s = 0.0;
      if (has_lo) s += travo_exp::exp_inline(lo.L - lnb);
      if (has_hi) s += travo_exp::exp_inline(hi.L - lnb);
      if (!(1.0 - s >= 1.0 / kMaxLoss)) return false;
      lp = lnb + std::log1p(-s);
      s_lo = has_lo ? -1.0 : 0.0;
      s_hi = has_hi ? -1.0 : 0.0;
    }
    if (!std::isfinite(lp)) return false;
    logp[k * stride] = lp;
    if (!grad) continue;
    double dl = nb_l, ds = nb_s;
    // e^(h - log P) at a bound, and NB T / P = that times the tail's ratio
    if (has_hi) {
      const double e = travo_exp::exp_inline(hi.h - lp);
      dl += mshare * e;
      ds += e * (inv_am + hi.dw + s_hi * hi.ratio * (hi.lxa + lmd_a + hi.kappa));
    }
    if (has_lo) {
      const double e = travo_exp::exp_inline(lo.h - lp);
      dl -= mshare * e;
      ds += e * (s_lo * lo.ratio * (lo.lxa + lmd_a + lo.kappa) - inv_am - lo.dw);
    }
    if (!std::isfinite(dl) || !std::isfinite(ds)) return false;
    dmu[k * stride] = dl * o.dell_dmu + ds * o.ds_dmu;
    dphi[k * stride] = dl * o.dell_dphi + ds * o.ds_dphi;
  }
  return true;
}

}  // namespace gamma_cells

#endif  // TRAVO_GAMMA_CELLS_H
