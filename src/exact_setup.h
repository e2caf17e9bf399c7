// Set-up of the exact cell kernels, calling thread only: count constants, the
// (mu, phi, var_power) maps to each observation's log-location and shape, the
// shape constants of log f_s, and the cell boundaries (quantiles of X from R's
// distribution functions, polished by the cell integrator) with their
// s-derivatives.  Shared by cell_log_exact_cpp and fit_cells_cpp.
#ifndef TRAVO_EXACT_SETUP_H
#define TRAVO_EXACT_SETUP_H

#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "boundary.h"
#include "exact_cells.h"
#include "gamma_cells.h"
#include "mixing_params.h"

namespace exact_setup {

using exact_cells::Family;
using exact_cells::ShapeConst;

constexpr double kLogSqrt2Pi = 0.9189385332046728;

// stirlerr(x) = lgamma(x + 1) - (x + 1/2) log x + x - log sqrt(2 pi), the error of
// Stirling's formula; by its asymptotic series for large x, where the closed form
// would cancel.
inline double stirlerr(double x) {
  if (x >= 15.0) return exact_cells::stirlerr_series(x);
  return R::lgammafn(x + 1.0) - (x + 0.5) * std::log(x) + x - kLogSqrt2Pi;
}

inline Family parse_family(const std::string& f) {
  if (f == "gamma") return exact_cells::kGamma;
  if (f == "invgauss") return exact_cells::kInvGauss;
  if (f == "lnorm") return exact_cells::kLnorm;
  if (f == "llogis") return exact_cells::kLlogis;
  if (f == "weibull") return exact_cells::kWeibull;
  if (f == "betaprime") return exact_cells::kBetaprime;
  Rcpp::stop("family must be one of gamma, invgauss, lnorm, llogis, weibull, betaprime.");
}

// Log-location ell, shape s and their derivatives in mu and phi.
struct Mapped {
  double ell, s, dell_dmu, dell_dphi, ds_dmu, ds_dphi;
};

[[nodiscard]] inline const char* map_params_msg(Family fam, double mu, double phi, double vp,
                                                Mapped& m) {
  m = Mapped{};
  const double lmu = std::log(mu);
  switch (fam) {
    case exact_cells::kGamma:
    case exact_cells::kInvGauss: {
      // X = log(U / mu) depends on one shape, 1 / cv2 = mu^(2 - vp) / phi: the gamma
      // shape alpha, or lambda / mu of U / mu ~ IG(1, lambda / mu)
      m.s = std::exp((2.0 - vp) * lmu - std::log(phi));
      if (!std::isfinite(m.s) || m.s <= 0.0)
        return fam == exact_cells::kGamma
                   ? "Invalid Gamma shape/rate implied by mu, phi, and var_power."
                   : "Invalid inverse-Gaussian shape implied by mu, phi, and var_power.";
      m.ell = lmu;
      m.dell_dmu = 1.0 / mu;
      m.dell_dphi = 0.0;
      m.ds_dmu = (2.0 - vp) * m.s / mu;
      m.ds_dphi = -m.s / phi;
      break;
    }
    case exact_cells::kLnorm: {
      const double cv2 = std::exp((vp - 2.0) * lmu + std::log(phi));
      const double s2 = std::log1p(cv2);
      m.s = std::sqrt(s2);
      if (!std::isfinite(m.s) || m.s <= 0.0)
        return "Invalid log-normal scale implied by mu, phi, and var_power.";
      m.ell = lmu;
      m.dell_dmu = 1.0 / mu;
      m.dell_dphi = 0.0;
      m.ds_dmu = (vp - 2.0) * cv2 / (mu * (1.0 + cv2)) / (2.0 * m.s);
      m.ds_dphi = cv2 / (phi * (1.0 + cv2)) / (2.0 * m.s);
      break;
    }
    case exact_cells::kWeibull: {
      double a, shape, scale, log_scale, da_dmu, da_dphi;
      if (const char* msg = travo::weibull_mu_phi_parameters(
              mu, phi, static_cast<int>(vp), a, shape, scale, log_scale, da_dmu, da_dphi))
        return msg;
      const double psi1 = R::digamma(1.0 + a);  // log scale = log mu - lgamma(1 + a)
      m.s = a;
      m.ell = log_scale;
      m.dell_dmu = 1.0 / mu - psi1 * da_dmu;
      m.dell_dphi = -psi1 * da_dphi;
      m.ds_dmu = da_dmu;
      m.ds_dphi = da_dphi;
      break;
    }
    case exact_cells::kLlogis: {
      double a, kappa, beta, log_beta, da_dmu, da_dphi;
      if (const char* msg = travo::loglogistic_mu_phi_parameters(
              mu, phi, static_cast<int>(vp), a, kappa, beta, log_beta, da_dmu, da_dphi))
        return msg;
      // log beta = log mu + log sin(pi a) - log(pi a)
      const double dlb = travo::kPi * std::cos(travo::kPi * a) / std::sin(travo::kPi * a) - 1.0 / a;
      m.s = a;
      m.ell = log_beta;
      m.dell_dmu = 1.0 / mu + dlb * da_dmu;
      m.dell_dphi = dlb * da_dphi;
      m.ds_dmu = da_dmu;
      m.ds_dphi = da_dphi;
      break;
    }
    case exact_cells::kBetaprime: {
      double cv2, a, beta, log_beta, da_dmu, da_dphi, dbeta_dmu, dbeta_dphi;
      if (const char* msg = travo::betaprime_mu_phi_parameters(
              mu, phi, vp, cv2, a, beta, log_beta, da_dmu, da_dphi, dbeta_dmu, dbeta_dphi))
        return msg;
      m.s = a;
      m.ell = log_beta;
      m.dell_dmu = dbeta_dmu / beta;
      m.dell_dphi = dbeta_dphi / beta;
      m.ds_dmu = da_dmu;
      m.ds_dphi = da_dphi;
      break;
    }
  }
  return nullptr;
}

// The same, raising the message as the R error (calling thread only).
inline Mapped map_params(Family fam, double mu, double phi, double vp) {
  Mapped m;
  travo_boundary::raise_if(map_params_msg(fam, mu, phi, vp, m));
  return m;
}

inline ShapeConst shape_const(Family fam, double s) {
  ShapeConst S{s, 0.0, 0.0};
  switch (fam) {
    case exact_cells::kGamma:
      // alpha log alpha - alpha - lgamma(alpha) = log sqrt(alpha / 2 pi) - stirlerr(alpha)
      S.c0 = 0.5 * std::log(s) - kLogSqrt2Pi - stirlerr(s);
      S.ds0 = travo::log_minus_digamma(s);
      break;
    case exact_cells::kInvGauss:
      S.c0 = 0.5 * std::log(s) - kLogSqrt2Pi;
      break;
    case exact_cells::kLnorm:
      S.c0 = -std::log(s) - kLogSqrt2Pi;
      break;
    case exact_cells::kWeibull:
      S.c0 = -std::log(s);
      break;
    case exact_cells::kLlogis:
      S.c0 = -std::log(4.0 * s);
      break;
    case exact_cells::kBetaprime:
      // -lbeta(a, a) - 2a log 2 = log sqrt(a / pi) - log 2 + stirlerr(2a) - 2 stirlerr(a),
      // and its a-derivative 2 digamma(2a) - 2 digamma(a) - 2 log 2, through
      // log x - digamma(x), free of the cancellations of the direct forms
      S.c0 = 0.5 * std::log(s / travo::kPi) - travo::kLog2 + stirlerr(2.0 * s) - 2.0 * stirlerr(s);
      S.ds0 = 2.0 * travo::log_minus_digamma(s) - 2.0 * travo::log_minus_digamma(2.0 * s);
      break;
  }
  return S;
}

inline double density_x(Family fam, const ShapeConst& S, double w) {
  return std::exp(exact_cells::log_density_value(fam, S, w));
}

// log of the mass of X below w (lower) or above it, and its s-derivative at fixed
// w, by the cell integrator with the Poisson factor switched off (ell = -Inf).
inline exact_cells::CellOut tail_mass(Family fam, const ShapeConst& S, const exact_cells::Rule& R,
                                      double w, bool lower, bool grad) {
  const exact_cells::Obs q{fam, &S, exact_cells::Count{0.0, 0.0, -exact_cells::kInf}, 0.0, 0.0,
                           0.0, 0.0};
  const double xm = exact_cells::find_mode(q);
  return lower ? exact_cells::cell_one(q, R, -exact_cells::kInf, w, 0.0, 0.0, xm, grad)
               : exact_cells::cell_one(q, R, w, exact_cells::kInf, 0.0, 0.0, xm, grad);
}

// dw/ds of a quantile w of X at fixed probability: F(w; s) = p gives
// dw/ds = -(dF/ds) / f_s(w), and dF/ds = F * d log F / ds is the score of f_s
// integrated over the tail below w.  Above the median the upper tail is used
// instead, so that neither tail loses digits to 1 - F.
inline double dquantile_ds(Family fam, const ShapeConst& S, const exact_cells::Rule& R, double w,
                           bool lower) {
  const exact_cells::CellOut c = tail_mass(fam, S, R, w, lower, true);
  const double r = c.ds * std::exp(c.logp - exact_cells::log_density_value(fam, S, w));
  return lower ? -r : r;
}

// A quantile of X at probability j/d from the distribution functions of R, polished
// by Newton steps on log F (log of the upper tail above the median) computed by the
// cell integrator itself: at very large shapes qgamma and qbeta keep only about
// 1e-11 of their digits, which the cells would inherit.  Newton converges
// quadratically, so the polish stops after the step that follows a residual
// below 1e-8.
inline double polish_quantile(Family fam, const ShapeConst& S, const exact_cells::Rule& R, double w,
                              int j, int d) {
  if (!std::isfinite(w)) return w;
  const bool lower = 2 * j <= d;
  const double target = std::log(static_cast<double>(lower ? j : d - j) / d);
  for (int it = 0; it < 4; ++it) {
    const exact_cells::CellOut c = tail_mass(fam, S, R, w, lower, false);
    // d log F / dw = f / F; d log S / dw = -f / S
    const double slope = std::exp(exact_cells::log_density_value(fam, S, w) - c.logp);
    const double step = (c.logp - target) / (lower ? slope : -slope);
    if (!std::isfinite(step)) break;
    w -= step;
    // a residual r in log F leaves about r^2 after the Newton step: below 1e-8,
    // the step has reached the integrator's own noise (further steps only hop
    // within it, at a full tail integration each)
    if (std::fabs(c.logp - target) <= 1e-8 || std::fabs(step) <= 1e-15 * (1.0 + std::fabs(w)))
      break;
  }
  return w;
}

// Inverse-Gaussian IG(1, s): distribution function at y = e^w, the second term
// e^{2s} Phi(.) taken in logs so that large shapes do not overflow.
// e^{2s} Phi(-r (y + 1)), r = sqrt(s / y), in logs.
inline double ig1_second_term(double y, double s) {
  const double t2 = 2.0 * s + R::pnorm(-std::sqrt(s / y) * (y + 1.0), 0.0, 1.0, 1, 1);
  return t2 > travo::kExpUnderflow ? std::exp(t2) : 0.0;
}

inline double ig1_cdf(double w, double s) {
  const double y = std::exp(w);
  return R::pnorm(std::sqrt(s / y) * (y - 1.0), 0.0, 1.0, 1, 0) + ig1_second_term(y, s);
}

// Quantile of log Y, Y ~ IG(1, s), by Newton in w from the moment-matched
// log-normal start, with a bisection safeguard once the root is bracketed.
inline double ig1_log_quantile(double p, const ShapeConst& S) {
  const double s = S.s;
  const double s2 = std::log1p(1.0 / s);
  double w = -0.5 * s2 + std::sqrt(s2) * R::qnorm(p, 0.0, 1.0, 1, 0);
  double lo = -exact_cells::kInf, hi = exact_cells::kInf, step = std::max(1.0, std::sqrt(s2));
  for (int it = 0; it < 300; ++it) {
    const double g = ig1_cdf(w, s) - p;
    if (g == 0.0) return w;
    if (g > 0.0)
      hi = w;
    else
      lo = w;
    const double f = density_x(exact_cells::kInvGauss, S, w);
    double wn = w - g / f;
    if (!std::isfinite(wn) || !(wn > lo && wn < hi)) {
      if (std::isfinite(lo) && std::isfinite(hi)) {
        wn = 0.5 * (lo + hi);
      } else {
        wn = (g > 0.0) ? w - step : w + step;
        step *= 2.0;
      }
    }
    if (std::fabs(wn - w) <= 1e-15 * (1.0 + std::fabs(w))) return wn;
    w = wn;
  }
  return w;
}

// Inner cell boundaries w_j (j = 1 .. d - 1) of X at probabilities j/d and, with
// grad, their s-derivatives dw_j/ds = -(dF/ds)(w_j) / f_s(w_j).
inline void boundaries(Family fam, const ShapeConst& S, const exact_cells::Rule& R, int d,
                       bool grad, double* w, double* dw, bool gamma_closed = false) {
  const double s = S.s;
  for (int j = 1; j < d; ++j) {
    const double p = static_cast<double>(j) / d;
    double wj = 0.0, dj = 0.0;
    switch (fam) {
      case exact_cells::kGamma: {
        const double q = R::qgamma(p, s, 1.0, 1, 0);
        const bool tiny = !(q > 1e-280);
        // below the smallest quantiles qgamma returns, P(alpha, q) = q^alpha / Gamma(alpha + 1)
        wj = (tiny ? (std::log(p) + R::lgammafn(s + 1.0)) / s : std::log(q)) - std::log(s);
        // the incomplete gamma function in closed form where it applies, else
        // the tails by the cell integrator
        double wc = wj;
        if (gamma_closed && gamma_cells::quantile(S, j, d, grad, wc, dj)) {
          wj = wc;
          break;
        }
        wj = polish_quantile(fam, S, R, wj, j, d);
        if (grad) dj = dquantile_ds(fam, S, R, wj, p <= 0.5);
        break;
      }
      case exact_cells::kInvGauss: {
        wj = ig1_log_quantile(p, S);
        if (grad) {
          // dF/ds = -phi(a1) / sqrt(s y) + 2 e^{2s} Phi(a2), a1 = r (y - 1), a2 = -r (y + 1)
          const double y = std::exp(wj), r = std::sqrt(s / y);
          const double dF = -R::dnorm(r * (y - 1.0), 0.0, 1.0, 0) / std::sqrt(s * y) +
                            2.0 * ig1_second_term(y, s);
          dj = -dF / density_x(fam, S, wj);
        }
        break;
      }
      case exact_cells::kLnorm: {
        const double zq = R::qnorm(p, 0.0, 1.0, 1, 0);
        wj = -0.5 * s * s + s * zq;
        dj = -s + zq;
        break;
      }
      case exact_cells::kWeibull: {
        const double e = std::log(-std::log1p(-p));
        wj = s * e;
        dj = e;
        break;
      }
      case exact_cells::kLlogis: {
        const double lg = std::log(p) - std::log1p(-p);
        wj = s * lg;
        dj = lg;
        break;
      }
      case exact_cells::kBetaprime: {
        // symmetric in B <-> 1 - B: the upper half mirrors the lower
        const int jl = std::min(j, d - j);
        const double pl = static_cast<double>(jl) / d;
        const double sign = (j == jl) ? 1.0 : -1.0;
        if (2 * jl == d) {
          wj = 0.0;
          dj = 0.0;
          break;
        }
        const double q = R::qbeta(pl, s, s, 1, 0);
        const double wl = polish_quantile(fam, S, R, std::log(q) - std::log1p(-q), jl, d);
        wj = sign * wl;
        if (grad) dj = sign * dquantile_ds(fam, S, R, wl, true);
        break;
      }
    }
    w[j - 1] = wj;
    dw[j - 1] = dj;
  }
}

// An observation's (count, mean) pair, the mean by its bits.
struct PairKey {
  int z;
  std::uint64_t mu_bits;
  bool operator==(const PairKey& o) const { return z == o.z && mu_bits == o.mu_bits; }
};

struct PairHash {
  size_t operator()(const PairKey& k) const {
    return std::hash<std::uint64_t>()(k.mu_bits ^
                                      (static_cast<std::uint64_t>(k.z) * 0x9E3779B97F4A7C15ULL));
  }
};

// Whether the user has interrupted, checked without letting R jump out of the
// caller (calling thread only).
inline bool user_interrupted() {
  struct Local {
    static void check(void*) { R_CheckUserInterrupt(); }
  };
  return R_ToplevelExec(Local::check, nullptr) == FALSE;
}

// What the team run reads, per observation: count constants, mapped parameters
// and the index of its shape in a table of distinct shapes (one entry per call
// when var_power = 2), whose nb = d - 1 inner cell boundaries (and their
// s-derivatives) are computed once.  Observations repeating an earlier (count,
// mean) pair (common when the mean is one value per outcome) are not integrated:
// first_of points them to that observation, whose rows they copy after the run.
struct ExactSetup {
  std::vector<exact_cells::Obs> obs;
  std::vector<int> shape_of;
  std::vector<ShapeConst> shapes;
  std::vector<double> W, DW;  // shape si: boundaries at W[si * nb], DW[si * nb]
  std::vector<int> first_of;
  std::vector<int> uniq;  // the observations integrated, in increasing order
  int nb = 0;
};

// Index of shape s in the table, adding it with its cell boundaries when new.
inline int shape_slot(ExactSetup& st, std::unordered_map<std::uint64_t, int>& shape_index,
                      Family fam, double s, const exact_cells::Rule& rule, int d, bool grad,
                      bool gamma_closed = false) {
  std::uint64_t key;
  std::memcpy(&key, &s, sizeof key);
  const auto it = shape_index.find(key);
  if (it != shape_index.end()) return it->second;
  const int si = static_cast<int>(st.shapes.size());
  shape_index.emplace(key, si);
  st.shapes.push_back(shape_const(fam, s));
  st.W.resize(st.W.size() + st.nb);
  st.DW.resize(st.DW.size() + st.nb);
  boundaries(fam, st.shapes.back(), rule, d, grad, st.W.data() + static_cast<size_t>(si) * st.nb,
             st.DW.data() + static_cast<size_t>(si) * st.nb, gamma_closed);
  return si;
}

// Count constants of z (log z! by Stirling's formula, the log-location shifted by
// log z) and the parameter derivatives of one observation.
inline void set_observation(exact_cells::Obs& o, Family fam, int zi, const Mapped& m) {
  o.fam = fam;
  o.C.z = zi;
  o.C.lc = zi > 0 ? 0.5 * std::log(travo::kTwoPi * zi) + stirlerr(zi) : 0.0;
  o.C.off = zi > 0 ? m.ell - std::log(static_cast<double>(zi)) : m.ell;
  o.dell_dmu = m.dell_dmu;
  o.dell_dphi = m.dell_dphi;
  o.ds_dmu = m.ds_dmu;
  o.ds_dphi = m.ds_dphi;
}

}  // namespace exact_setup

#endif  // TRAVO_EXACT_SETUP_H
