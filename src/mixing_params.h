// Mean-dispersion maps of the mixing families: (mu, phi, var_power) to each
// family's native parameters, with the implicit derivatives of the solved shape.
// E[U] = mu, Var[U] = phi mu^var_power, cv2 = phi mu^(var_power - 2).
//
// The maps raise R errors (Rcpp::stop) and therefore run on the calling thread
// only.  Files that also need Armadillo include <RcppArmadillo.h> before this.
#ifndef TRAVO_MIXING_PARAMS_H
#define TRAVO_MIXING_PARAMS_H

#include <Rcpp.h>

#include <algorithm>
#include <cmath>

namespace travo {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLogPi = 1.1447298858494002;
constexpr double kLogTwoPi = 1.8378770664093453;

inline bool var_power_ok(int var_power) {
  return var_power == 1 || var_power == 2 || var_power == 3;
}

// log(sin x) for sin x > 0.
inline double log_sin_positive(double x) {
  const double s = std::sin(x);
  if (!std::isfinite(s) || !(s > 0.0))
    Rcpp::stop("Invalid argument encountered in log_sin_positive().");
  return std::log(s);
}

// ---------------------------------------------------------------------------
// Weibull.  With a = 1/shape, 1 + cv2 = Gamma(1 + 2a) / Gamma(1 + a)^2, so a solves
// g(a) = lgamma(1 + 2a) - 2 lgamma(1 + a) = log1p(cv2).

// Taylor coefficients of lgamma(1 + x) = -euler x + sum_k (-1)^k zeta(k) x^k / k.
constexpr double kZeta[] = {0.0,
                            0.0,
                            1.6449340668482264,
                            1.2020569031595943,
                            1.0823232337111382,
                            1.0369277551433699,
                            1.0173430619844491,
                            1.0083492773819228,
                            1.0040773561979443,
                            1.0020083928260822,
                            1.0009945751278181,
                            1.0004941886041195,
                            1.0002460865533080,
                            1.0001227133475785,
                            1.0000612481350587};

// Below this a the lgamma and digamma differences cancel most of their digits;
// g and g' then come from the series g(a) = sum_k (-1)^k zeta(k) (2^k - 2)/k a^k.
constexpr double kWeibullSeriesA = 0.01;

inline double weibull_g(double a) {
  if (a < kWeibullSeriesA) {
    double s = 0.0, ak = a, two_k = 2.0;
    for (int k = 2; k <= 14; ++k) {
      ak *= a;
      two_k *= 2.0;
      const double term = kZeta[k] * (two_k - 2.0) / k * ak;
      s += (k % 2 == 0) ? term : -term;
    }
    return s;
  }
  return R::lgammafn(2.0 * a + 1.0) - 2.0 * R::lgammafn(a + 1.0);
}

inline double weibull_gprime(double a) {
  if (a < kWeibullSeriesA) {
    double s = 0.0, ak = 1.0, two_k = 2.0;
    for (int k = 2; k <= 14; ++k) {
      ak *= a;
      two_k *= 2.0;
      const double term = kZeta[k] * (two_k - 2.0) * ak;
      s += (k % 2 == 0) ? term : -term;
    }
    return s;
  }
  return 2.0 * (R::digamma(2.0 * a + 1.0) - R::digamma(a + 1.0));
}

inline void weibull_mu_phi_parameters(double mu, double phi, int var_power, double& a,
                                      double& shape, double& scale, double& log_scale,
                                      double& da_dmu, double& da_dphi) {
  if (!std::isfinite(mu) || mu <= 0.0) Rcpp::stop("mu must be positive and finite.");
  if (!std::isfinite(phi) || phi <= 0.0) Rcpp::stop("phi must be positive and finite.");
  if (!var_power_ok(var_power)) Rcpp::stop("var_power must be one of 1, 2, or 3.");
  const double cv2 = std::pow(mu, var_power - 2.0) * phi;
  if (!std::isfinite(cv2) || cv2 <= 0.0) Rcpp::stop("Invalid Weibull variance-to-mean ratio.");
  const double t = std::log1p(cv2);

  double lo = 0.0, hi = 1.0;
  double ghi = weibull_g(hi);
  int doublings = 20;
  while (t > ghi) {
    hi *= 2.0;
    if (!std::isfinite(hi)) Rcpp::stop("Unable to bracket the Weibull shape parameter.");
    if (--doublings == 0) Rcpp::stop("Unable to bracket the Weibull shape parameter.");
    ghi = weibull_g(hi);
    if (!std::isfinite(ghi))
      Rcpp::stop("Non-finite value encountered while solving Weibull parameters.");
  }

  // Safeguarded Newton.  Both stopping rules are relative, so that a tiny cv2
  // (a root near zero, g(a) ~ zeta(2) a^2) is still resolved to full precision;
  // for such targets the series root sqrt(t / zeta(2)) is the starting point.
  double x = 0.5 * (lo + hi);
  if (t < 1e-4) x = std::sqrt(t / kZeta[2]);
  double xn = x;
  for (int it = 1; it <= 100; ++it) {
    const double f = weibull_g(x) - t;
    if (std::fabs(f) < 1e-12 * std::fabs(t)) {
      xn = x;
      break;
    }
    if (f < 0.0)
      lo = x;
    else
      hi = x;
    const double gp = weibull_gprime(x);
    xn = (std::isfinite(gp) && gp > 0.0) ? x - f / gp : 0.5 * (lo + hi);
    if (!std::isfinite(xn) || xn <= lo || xn >= hi) xn = 0.5 * (lo + hi);
    if (std::fabs(xn - x) < 1e-12 * std::fabs(x) || it == 100) break;
    x = xn;
  }
  a = xn;
  shape = 1.0 / a;
  log_scale = std::log(mu) - R::lgammafn(a + 1.0);
  scale = std::exp(log_scale);
  const double gp = weibull_gprime(a);
  if (!std::isfinite(gp) || gp <= 0.0)
    Rcpp::stop("Invalid derivative while solving Weibull parameters.");
  const double dmu_bracket =
      (var_power == 2) ? 0.0 : (var_power - 2.0) * cv2 / (mu * (1.0 + cv2));
  da_dmu = dmu_bracket / gp;
  da_dphi = (cv2 / (phi * (1.0 + cv2))) / gp;
}

// ---------------------------------------------------------------------------
// Log-logistic.  With a = 1/kappa in (0, 0.5), the mean is beta pi a / sin(pi a)
// and 1 + cv2 = [2 pi a / sin(2 pi a)] / [pi a / sin(pi a)]^2, so a solves
// r(a) = h(2 pi a) - 2 h(pi a) = log1p(cv2), with h(x) = log(x / sin x).

// h(x) and h'(x) = 1/x - cot x by their Taylor series below this x, where the
// logarithms and cotangents of the closed form cancel most of their digits.
constexpr double kLogLogisticSeriesX = 0.1;

inline double log_x_over_sin_series(double x) {
  const double x2 = x * x;
  return x2 * (1.0 / 6 + x2 * (1.0 / 180 + x2 * (1.0 / 2835 + x2 * (1.0 / 37800 +
                                                                   x2 / 467775.0))));
}

inline double log_x_over_sin_deriv_series(double x) {
  const double x2 = x * x;
  return x * (1.0 / 3 + x2 * (1.0 / 45 + x2 * (2.0 / 945 + x2 * (1.0 / 4725 +
                                                               x2 * 2.0 / 93555))));
}

inline void check_loglogistic_a(double a) {
  if (!std::isfinite(a) || !(a > 0.0) || !(a < 0.5)) Rcpp::stop("a must lie in (0, 0.5).");
}

// Moment-ratio function r(a).
inline double loglogistic_r(double a) {
  check_loglogistic_a(a);
  if (kTwoPi * a < kLogLogisticSeriesX)
    return log_x_over_sin_series(kTwoPi * a) - 2.0 * log_x_over_sin_series(kPi * a);
  return kLogTwoPi + std::log(a) - log_sin_positive(kTwoPi * a) -
         2.0 * (std::log(a) + kLogPi - log_sin_positive(kPi * a));
}

// r'(a) = -1/a - 2 pi cot(2 pi a) + 2 pi cot(pi a).  With require_positive the
// sines must also be positive (the parameter map's check).
inline double loglogistic_rprime(double a, bool require_positive) {
  const double s1 = std::sin(kPi * a), c1 = std::cos(kPi * a);
  const double s2 = std::sin(kTwoPi * a), c2 = std::cos(kTwoPi * a);
  if (!std::isfinite(s1) || !std::isfinite(s2) ||
      (require_positive && (!(s1 > 0.0) || !(s2 > 0.0))))
    Rcpp::stop("Invalid trigonometric value in moment-ratio derivative.");
  if (kTwoPi * a < kLogLogisticSeriesX)
    return kTwoPi * log_x_over_sin_deriv_series(kTwoPi * a) -
           kTwoPi * log_x_over_sin_deriv_series(kPi * a);
  return -1.0 / a - kTwoPi * c2 / s2 + kTwoPi * c1 / s1;
}

// Lower end of the shape bracket: r(a) ~ pi^2 a^2 / 3 near zero, so this still
// brackets every cv2 a double can carry above 1e-299.
constexpr double kLogLogisticLo = 1e-150;

inline double solve_loglogistic_a(double cv2, double tol, int maxit) {
  if (!std::isfinite(cv2) || cv2 <= 0.0)
    Rcpp::stop("The target squared coefficient of variation must be positive.");
  if (!std::isfinite(tol) || tol <= 0.0) Rcpp::stop("tol must be positive and finite.");
  if (maxit < 1) Rcpp::stop("maxit must be a positive integer.");
  const double t = std::log1p(cv2);
  double lo = kLogLogisticLo, hi = 0.4999999999;
  if (!std::isfinite(loglogistic_r(lo) - t))
    Rcpp::stop("Non-finite lower bracket value while solving log-logistic parameters.");
  const double fhi = loglogistic_r(hi) - t;
  if (!std::isfinite(fhi) || !(fhi > 0.0))
    Rcpp::stop("Unable to bracket the log-logistic shape parameter.");

  // Newton with bisection safeguard; relative stopping rules, and the series root
  // sqrt(3 t) / pi as the start for small targets.
  double x = 0.25;
  if (t < 1e-4) x = std::max(std::sqrt(3.0 * t) / kPi, 2.0 * lo);
  int k = 0;
  for (;;) {
    const double f = loglogistic_r(x) - t;
    ++k;
    if (!std::isfinite(f)) {
      x = 0.5 * (lo + hi);
      if (k < maxit) continue;
      return x;
    }
    if (std::fabs(f) < std::fabs(t) * tol) return x;
    if (f < 0.0)
      lo = x;
    else
      hi = x;
    const double rp = loglogistic_rprime(x, false);
    double xn = (std::isfinite(rp) && rp > 0.0) ? x - f / rp : 0.5 * (lo + hi);
    if (!std::isfinite(xn) || xn <= lo || xn >= hi) xn = 0.5 * (lo + hi);
    if (std::fabs(xn - x) < std::fabs(x) * tol || k >= maxit) return xn;
    x = xn;
  }
}

inline void loglogistic_mu_phi_parameters(double mu, double phi, int var_power, double& a,
                                          double& kappa, double& beta, double& log_beta,
                                          double& da_dmu, double& da_dphi) {
  if (!std::isfinite(mu) || mu <= 0.0) Rcpp::stop("mu must be positive and finite.");
  if (!std::isfinite(phi) || phi <= 0.0) Rcpp::stop("phi must be positive and finite.");
  if (!var_power_ok(var_power)) Rcpp::stop("var_power must be one of 1, 2, or 3.");
  const double cv2 = std::pow(mu, var_power - 2.0) * phi;
  if (!std::isfinite(cv2) || cv2 <= 0.0)
    Rcpp::stop("Invalid log-logistic variance-to-mean ratio.");
  a = solve_loglogistic_a(cv2, 1e-12, 100);
  if (!std::isfinite(a) || a <= 0.0 || a >= 0.5)
    Rcpp::stop("Invalid solution for the log-logistic shape parameter.");
  kappa = 1.0 / a;
  log_beta = std::log(mu) + log_sin_positive(kPi * a) - kLogPi - std::log(a);
  beta = std::exp(log_beta);
  if (!std::isfinite(beta) || beta <= 0.0) Rcpp::stop("Invalid log-logistic scale parameter.");
  check_loglogistic_a(a);
  const double rp = loglogistic_rprime(a, true);
  if (!std::isfinite(rp) || rp <= 0.0)
    Rcpp::stop("Invalid derivative while solving log-logistic parameters.");
  const double dmu_bracket =
      (var_power == 2) ? 0.0 : (var_power - 2.0) * cv2 / (mu * (1.0 + cv2));
  da_dmu = dmu_bracket / rp;
  da_dphi = (cv2 / (phi * (1.0 + cv2))) / rp;
  if (!std::isfinite(da_dmu) || !std::isfinite(da_dphi))
    Rcpp::stop("Non-finite implicit derivatives for log-logistic parameters.");
}

// ---------------------------------------------------------------------------
// Symmetric beta prime U = beta B / (1 - B), B ~ Beta(a, a): mean beta a/(a - 1),
// cv2 = (2a - 1) / (a (a - 2)), so a > 2 is the larger root of
// cv2 a^2 - 2 (cv2 + 1) a + 1 = 0.
inline void betaprime_mu_phi_parameters(double mu, double phi, double var_power, double& cv2,
                                        double& a, double& beta, double& log_beta,
                                        double& da_dmu, double& da_dphi, double& dbeta_dmu,
                                        double& dbeta_dphi) {
  if (!std::isfinite(mu) || mu <= 0.0) Rcpp::stop("mu must be positive and finite.");
  if (!std::isfinite(phi) || phi <= 0.0) Rcpp::stop("phi must be positive and finite.");
  if (!std::isfinite(var_power)) Rcpp::stop("var_power must be finite.");
  const double L = std::log(mu) * (var_power - 2.0) + std::log(phi);
  if (!std::isfinite(L) || L > 700.0)
    Rcpp::stop("phi * mu^(var_power-2) is numerically too large.");
  cv2 = std::exp(L);
  if (!std::isfinite(cv2) || cv2 <= 0.0)
    Rcpp::stop("phi * mu^(var_power-2) must be positive and finite.");
  a = (cv2 + 1.0 + std::sqrt(cv2 * cv2 + cv2 + 1.0)) / cv2;
  if (!std::isfinite(a) || a <= 2.0)
    Rcpp::stop("The implied beta-prime shape a must be greater than 2.");
  beta = (a - 1.0) * mu / a;
  if (!std::isfinite(beta) || beta <= 0.0)
    Rcpp::stop("The implied beta-prime scale must be positive and finite.");
  log_beta = std::log(beta);
  const double da_dcv2 = -a * a * (a - 2.0) * (a - 2.0) / (2.0 * (a * a - a + 1.0));
  da_dmu = (var_power - 2.0) * cv2 / mu * da_dcv2;
  da_dphi = cv2 / phi * da_dcv2;
  dbeta_dmu = (a - 1.0) / a + da_dmu * mu / (a * a);
  dbeta_dphi = mu / (a * a) * da_dphi;
}

}  // namespace travo

#endif  // TRAVO_MIXING_PARAMS_H
