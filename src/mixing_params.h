// Mean-dispersion maps of the mixing families: (mu, phi, var_power) to each
// family's native parameters, with the implicit derivatives of the solved shape.
// E[U] = mu, Var[U] = phi mu^var_power, cv2 = phi mu^(var_power - 2).
//
// R-free: a helper that can fail returns the message of the first failed
// condition (null when all hold) and writes its results through references; the
// registered routine raises that message as the R error on the calling thread.
// The special functions are those of R's math library (lgamma, digamma, the
// normal distribution), reached through Rcpp's R:: wrappers, which neither
// allocate nor signal for the arguments used here.  Files that also need
// Armadillo include <RcppArmadillo.h> before this.
#ifndef TRAVO_MIXING_PARAMS_H
#define TRAVO_MIXING_PARAMS_H

#include <Rcpp.h>  // R:: special functions only

#include <algorithm>
#include <cmath>
#include <limits>

namespace travo {

constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLogPi = 1.1447298858494002;
constexpr double kLogTwoPi = 1.8378770664093453;

inline bool var_power_ok(int var_power) {
  return var_power == 1 || var_power == 2 || var_power == 3;
}

// log(sin x) for sin x > 0.
[[nodiscard]] inline const char* log_sin_positive(double x, double& log_sin) {
  const double s = std::sin(x);
  if (!std::isfinite(s) || !(s > 0.0)) return "Invalid argument encountered in log_sin_positive().";
  log_sin = std::log(s);
  return nullptr;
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

[[nodiscard]] inline const char* weibull_mu_phi_parameters(double mu, double phi, int var_power,
                                                           double& a, double& shape, double& scale,
                                                           double& log_scale, double& da_dmu,
                                                           double& da_dphi) {
  if (!std::isfinite(mu) || mu <= 0.0) return "mu must be positive and finite.";
  if (!std::isfinite(phi) || phi <= 0.0) return "phi must be positive and finite.";
  if (!var_power_ok(var_power)) return "var_power must be one of 1, 2, or 3.";
  const double cv2 = std::pow(mu, var_power - 2.0) * phi;
  if (!std::isfinite(cv2) || cv2 <= 0.0) return "Invalid Weibull variance-to-mean ratio.";
  const double t = std::log1p(cv2);

  double lo = 0.0, hi = 1.0;
  double ghi = weibull_g(hi);
  int doublings = 20;
  while (t > ghi) {
    hi *= 2.0;
    if (!std::isfinite(hi) || --doublings == 0)
      return "Unable to bracket the Weibull shape parameter.";
    ghi = weibull_g(hi);
    if (!std::isfinite(ghi))
      return "Non-finite value encountered while solving Weibull parameters.";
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
    return "Invalid derivative while solving Weibull parameters.";
  const double dmu_bracket =
      (var_power == 2) ? 0.0 : (var_power - 2.0) * cv2 / (mu * (1.0 + cv2));
  da_dmu = dmu_bracket / gp;
  da_dphi = (cv2 / (phi * (1.0 + cv2))) / gp;
  return nullptr;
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

[[nodiscard]] inline const char* loglogistic_a_error(double a) {
  if (!std::isfinite(a) || !(a > 0.0) || !(a < 0.5)) return "a must lie in (0, 0.5).";
  return nullptr;
}

// Moment-ratio function r(a).
[[nodiscard]] inline const char* loglogistic_r(double a, double& r) {
  if (const char* err = loglogistic_a_error(a)) return err;
  if (kTwoPi * a < kLogLogisticSeriesX) {
    r = log_x_over_sin_series(kTwoPi * a) - 2.0 * log_x_over_sin_series(kPi * a);
    return nullptr;
  }
  double ls2, ls1;  // log sin(2 pi a), log sin(pi a)
  if (const char* err = log_sin_positive(kTwoPi * a, ls2)) return err;
  if (const char* err = log_sin_positive(kPi * a, ls1)) return err;
  r = kLogTwoPi + std::log(a) - ls2 - 2.0 * (std::log(a) + kLogPi - ls1);
  return nullptr;
}

// r'(a) = -1/a - 2 pi cot(2 pi a) + 2 pi cot(pi a).  With require_positive the
// sines must also be positive (the parameter map's check).
[[nodiscard]] inline const char* loglogistic_rprime(double a, bool require_positive, double& rp) {
  const double s1 = std::sin(kPi * a), c1 = std::cos(kPi * a);
  const double s2 = std::sin(kTwoPi * a), c2 = std::cos(kTwoPi * a);
  if (!std::isfinite(s1) || !std::isfinite(s2) ||
      (require_positive && (!(s1 > 0.0) || !(s2 > 0.0))))
    return "Invalid trigonometric value in moment-ratio derivative.";
  if (kTwoPi * a < kLogLogisticSeriesX)
    rp = kTwoPi * log_x_over_sin_deriv_series(kTwoPi * a) -
         kTwoPi * log_x_over_sin_deriv_series(kPi * a);
  else
    rp = -1.0 / a - kTwoPi * c2 / s2 + kTwoPi * c1 / s1;
  return nullptr;
}

// Lower end of the shape bracket: r(a) ~ pi^2 a^2 / 3 near zero, so this still
// brackets every cv2 a double can carry above 1e-299.
constexpr double kLogLogisticLo = 1e-150;

[[nodiscard]] inline const char* solve_loglogistic_a(double cv2, double tol, int maxit, double& a) {
  if (!std::isfinite(cv2) || cv2 <= 0.0)
    return "The target squared coefficient of variation must be positive.";
  if (!std::isfinite(tol) || tol <= 0.0) return "tol must be positive and finite.";
  if (maxit < 1) return "maxit must be a positive integer.";
  const double t = std::log1p(cv2);
  double lo = kLogLogisticLo, hi = 0.4999999999;
  double rlo, rhi;
  if (const char* err = loglogistic_r(lo, rlo)) return err;
  if (!std::isfinite(rlo - t))
    return "Non-finite lower bracket value while solving log-logistic parameters.";
  if (const char* err = loglogistic_r(hi, rhi)) return err;
  const double fhi = rhi - t;
  if (!std::isfinite(fhi) || !(fhi > 0.0))
    return "Unable to bracket the log-logistic shape parameter.";

  // Newton with bisection safeguard; relative stopping rules, and the series root
  // sqrt(3 t) / pi as the start for small targets.
  double x = 0.25;
  if (t < 1e-4) x = std::max(std::sqrt(3.0 * t) / kPi, 2.0 * lo);
  int k = 0;
  for (;;) {
    double rx;
    if (const char* err = loglogistic_r(x, rx)) return err;
    const double f = rx - t;
    ++k;
    if (!std::isfinite(f)) {
      x = 0.5 * (lo + hi);
      if (k < maxit) continue;
      a = x;
      return nullptr;
    }
    if (std::fabs(f) < std::fabs(t) * tol) {
      a = x;
      return nullptr;
    }
    if (f < 0.0)
      lo = x;
    else
      hi = x;
    double rp;
    if (const char* err = loglogistic_rprime(x, false, rp)) return err;
    double xn = (std::isfinite(rp) && rp > 0.0) ? x - f / rp : 0.5 * (lo + hi);
    if (!std::isfinite(xn) || xn <= lo || xn >= hi) xn = 0.5 * (lo + hi);
    if (std::fabs(xn - x) < std::fabs(x) * tol || k >= maxit) {
      a = xn;
      return nullptr;
    }
    x = xn;
  }
}

[[nodiscard]] inline const char* loglogistic_mu_phi_parameters(double mu, double phi, int var_power,
                                                               double& a, double& kappa,
                                                               double& beta, double& log_beta,
                                                               double& da_dmu, double& da_dphi) {
  if (!std::isfinite(mu) || mu <= 0.0) return "mu must be positive and finite.";
  if (!std::isfinite(phi) || phi <= 0.0) return "phi must be positive and finite.";
  if (!var_power_ok(var_power)) return "var_power must be one of 1, 2, or 3.";
  const double cv2 = std::pow(mu, var_power - 2.0) * phi;
  if (!std::isfinite(cv2) || cv2 <= 0.0) return "Invalid log-logistic variance-to-mean ratio.";
  if (const char* err = solve_loglogistic_a(cv2, 1e-12, 100, a)) return err;
  if (!std::isfinite(a) || a <= 0.0 || a >= 0.5)
    return "Invalid solution for the log-logistic shape parameter.";
  kappa = 1.0 / a;
  double log_sin;
  if (const char* err = log_sin_positive(kPi * a, log_sin)) return err;
  log_beta = std::log(mu) + log_sin - kLogPi - std::log(a);
  beta = std::exp(log_beta);
  if (!std::isfinite(beta) || beta <= 0.0) return "Invalid log-logistic scale parameter.";
  if (const char* err = loglogistic_a_error(a)) return err;
  double rp;
  if (const char* err = loglogistic_rprime(a, true, rp)) return err;
  if (!std::isfinite(rp) || rp <= 0.0)
    return "Invalid derivative while solving log-logistic parameters.";
  const double dmu_bracket =
      (var_power == 2) ? 0.0 : (var_power - 2.0) * cv2 / (mu * (1.0 + cv2));
  da_dmu = dmu_bracket / rp;
  da_dphi = (cv2 / (phi * (1.0 + cv2))) / rp;
  if (!std::isfinite(da_dmu) || !std::isfinite(da_dphi))
    return "Non-finite implicit derivatives for log-logistic parameters.";
  return nullptr;
}

// ---------------------------------------------------------------------------
// Symmetric beta prime U = beta B / (1 - B), B ~ Beta(a, a): mean beta a/(a - 1),
// cv2 = (2a - 1) / (a (a - 2)), so a > 2 is the larger root of
// cv2 a^2 - 2 (cv2 + 1) a + 1 = 0.
[[nodiscard]] inline const char* betaprime_mu_phi_parameters(
    double mu, double phi, double var_power, double& cv2, double& a, double& beta, double& log_beta,
    double& da_dmu, double& da_dphi, double& dbeta_dmu, double& dbeta_dphi) {
  if (!std::isfinite(mu) || mu <= 0.0) return "mu must be positive and finite.";
  if (!std::isfinite(phi) || phi <= 0.0) return "phi must be positive and finite.";
  if (!std::isfinite(var_power)) return "var_power must be finite.";
  const double L = std::log(mu) * (var_power - 2.0) + std::log(phi);
  if (!std::isfinite(L) || L > 700.0) return "phi * mu^(var_power-2) is numerically too large.";
  cv2 = std::exp(L);
  if (!std::isfinite(cv2) || cv2 <= 0.0)
    return "phi * mu^(var_power-2) must be positive and finite.";
  a = (cv2 + 1.0 + std::sqrt(cv2 * cv2 + cv2 + 1.0)) / cv2;
  if (!std::isfinite(a) || a <= 2.0)
    return "The implied beta-prime shape a must be greater than 2.";
  beta = (a - 1.0) * mu / a;
  if (!std::isfinite(beta) || beta <= 0.0)
    return "The implied beta-prime scale must be positive and finite.";
  log_beta = std::log(beta);
  const double da_dcv2 = -a * a * (a - 2.0) * (a - 2.0) / (2.0 * (a * a - a + 1.0));
  da_dmu = (var_power - 2.0) * cv2 / mu * da_dcv2;
  da_dphi = cv2 / phi * da_dcv2;
  dbeta_dmu = (a - 1.0) / a + da_dmu * mu / (a * a);
  dbeta_dphi = mu / (a * a) * da_dphi;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Inverse Gaussian: mean mu, shape lambda = mu^(3 - var_power) / phi, density
// sqrt(lambda / (2 pi u^3)) exp(-lambda (u - mu)^2 / (2 mu^2 u)).

constexpr double kLog2 = 0.6931471805599453;
constexpr double kExpUnderflow = -708.3964185322641;  // exp() below this is 0
constexpr double kExpOverflow = 709.782712893384;     // exp() above this is +Inf

// max that lets a NaN operand lose: a floor that is NaN never wins.
inline double max_nan_loses(double a, double b) { return std::fmax(a, b); }

// log K_(n - 1/2)(x) and its x-derivative for half-integer order, from the finite
// sum K_(m + 1/2)(x) = sqrt(pi / (2x)) e^(-x) sum_k (m + k)! / (k! (m - k)!) (2x)^(-k)
// (m = n - 1; K_(-1/2) = K_(1/2)).  The sum is taken in log space; M is the
// weighted mean index, so that d/dx log sum = -M / x.
// Above this order the finite sum (n terms) gives way to the uniform large-order
// expansion, whose error with three correction terms is of order nu^-4 (below
// 1e-12 here), so the cost no longer grows with the count.
constexpr int kBesselDebyeOrder = 1000;

// Uniform asymptotic (Debye) expansion of K_nu(nu w) for large nu:
//   K_nu(nu w) ~ sqrt(pi / (2 nu)) e^(-nu eta) (1 + w^2)^(-1/4) sum_k (-1)^k u_k(t) / nu^k,
//   K'_nu(nu w) ~ -sqrt(pi / (2 nu)) e^(-nu eta) (1 + w^2)^(1/4) / w sum_k (-1)^k v_k(t) / nu^k,
// with eta = sqrt(1 + w^2) + log(w / (1 + sqrt(1 + w^2))) and t = 1 / sqrt(1 + w^2).
inline void log_besselK_debye(double x, double nu, double& logK, double& dlogK_dx) {
  const double w = x / nu, r = std::sqrt(1.0 + w * w), t = 1.0 / r;
  const double eta = r + std::log(w / (1.0 + r));
  const double t2 = t * t, t3 = t2 * t;
  const double u1 = t * (3.0 - 5.0 * t2) / 24.0;
  const double u2 = t2 * (81.0 - t2 * (462.0 - 385.0 * t2)) / 1152.0;
  const double u3 = t3 * (30375.0 - t2 * (369603.0 - t2 * (765765.0 - 425425.0 * t2))) / 414720.0;
  const double v1 = t * (-9.0 + 7.0 * t2) / 24.0;
  const double v2 = t2 * (-135.0 + t2 * (594.0 - 455.0 * t2)) / 1152.0;
  const double v3 = t3 * (-42525.0 + t2 * (451737.0 - t2 * (883575.0 - 475475.0 * t2))) / 414720.0;
  const double iv = 1.0 / nu;
  const double su = 1.0 - iv * (u1 - iv * (u2 - iv * u3));
  const double sv = 1.0 - iv * (v1 - iv * (v2 - iv * v3));
  logK = 0.5 * (kLogPi - std::log(2.0 * nu)) - nu * eta - 0.5 * std::log(r) + std::log(su);
  dlogK_dx = -(r / w) * sv / su;
}

inline void log_besselK_half_integer_with_deriv_one(double x, int n, double& logK,
                                                    double& dlogK_dx) {
  if (n > kBesselDebyeOrder) {
    log_besselK_debye(x, n - 0.5, logK, dlogK_dx);
    return;
  }
  double S = 0.0, M = 0.0;
  if (n >= 2) {
    // one pass of a streaming log-sum-exp: A is the running maximum, sw and skw
    // the sums of exp(a_k - A) and k exp(a_k - A)
    const double l2x = std::log(2.0 * x);
    double A = -kInf, sw = 0.0, skw = 0.0;
    for (int k = 0; k < n; ++k) {
      const double ak = R::lgammafn((n + k - 1) + 1.0) - R::lgammafn(k + 1.0) -
                        R::lgammafn((n - k - 1) + 1.0) - k * l2x;
      if (!(ak > -kInf)) continue;
      if (ak > A) {
        const double r = std::isfinite(A) ? std::exp(A - ak) : 0.0;
        sw *= r;
        skw *= r;
        A = ak;
      }
      const double e = std::exp(ak - A);
      sw += e;
      skw += k * e;
    }
    if (std::isfinite(A)) {
      S = A + std::log(sw);
      M = skw / sw;
    } else {
      S = A;
    }
  }
  logK = 0.5 * (kLogPi - std::log(2.0 * x)) - x + S;
  dlogK_dx = -1.0 - (0.5 + M) / x;
}

// Poisson-inverse-Gaussian log probability of z and its mu and phi derivatives:
// int Pois(z | u) IG(u) du = sqrt(lambda / 2 pi) e^(lambda / mu) / z!
//   * 2 (h / g)^(nu / 2) K_nu(2 sqrt(g h)),  nu = z - 1/2,
// with g = 1 + lambda / (2 mu^2) and h = lambda / 2.  A log probability above 0
// (rounding) is returned as probability 1 with zero derivatives.
inline void ig_I_d1_closed_log_grad_one(int z, double mu, double phi, int var_power,
                                        double& logP, double& dlogP_dmu,
                                        double& dlogP_dphi) {
  const double lambda = std::pow(mu, 3.0 - var_power) / phi;
  const double f = lambda / (2.0 * mu * mu);
  const double g = 1.0 + f;
  const double h = lambda / 2.0;
  const double x = 2.0 * std::sqrt(g * h);
  const double t = (z - 0.5) * 0.5;
  double kappa, dkappa;
  log_besselK_half_integer_with_deriv_one(x, z, kappa, dkappa);
  logP = (std::log(lambda) - kLogTwoPi) * 0.5 - R::lgammafn(z + 1.0) + lambda / mu + kLog2 +
         (std::log(h) - std::log(g)) * t + kappa;
  if (logP > 0.0) {
    logP = 0.0;
    dlogP_dmu = 0.0;
    dlogP_dphi = 0.0;
    return;
  }
  // A = d log(lambda)/d mu, B = d log(g)/d mu, c = d log(lambda)/d phi
  const double A = (3.0 - var_power) / mu;
  const double B = (A - 2.0 / mu) * f / g;
  const double c = -1.0 / phi;
  dlogP_dmu = (lambda / mu) * (A - 1.0 / mu) + 0.5 * A + (A - B) * t + (A + B) * (0.5 * x) * dkappa;
  dlogP_dphi = (c + f * c / g) * (0.5 * x) * dkappa + ((lambda / mu) * c + 0.5 * c + (c - f * c / g) * t);
}

// IG distribution function Phi(sqrt(lambda/x)(x/mu - 1)) + e^(2 lambda/mu)
// Phi(-sqrt(lambda/x)(x/mu + 1)); the second term is taken in log space and
// dropped when its exponent exceeds 700.
inline double ig_cdf_one(double x, double mu, double lambda) {
  const double r = std::sqrt(lambda / x);
  const double t1 = R::pnorm5(r * (x / mu - 1.0), 0.0, 1.0, 1, 0);
  const double e = (lambda + lambda) / mu + R::pnorm5(-r * (x / mu + 1.0), 0.0, 1.0, 1, 1);
  const double t2 = (e > 700.0) ? 0.0 : std::exp(e);
  const double F = t1 + t2;
  return F < 0.0 ? 0.0 : F;
}

// IG quantile by bisection: bracket [0, hi] with hi doubled from mu, then exactly
// 100 halvings.  p is already held in [1e-14, 1 - 1e-14].
inline double ig_quantile_bisect(double p, double mu, double lambda) {
  double hi = mu;
  for (;;) {
    if (!std::isfinite(hi) || hi >= 1e100) break;
    const double Fh = ig_cdf_one(hi, mu, lambda);
    if (!(Fh <= 1.0) || !(p > Fh)) break;
    hi *= 2.0;
  }
  double lo = 0.0;
  for (int it = 0; it < 100; ++it) {
    const double mid = (lo + hi) * 0.5;
    if (mid <= 0.0) {
      lo = mid;
      continue;
    }
    if (!std::isfinite(mid)) {
      hi = mid;
      continue;
    }
    const double Fm = ig_cdf_one(mid, mu, lambda);
    if (Fm > 1.0 || p <= Fm)
      hi = mid;
    else
      lo = mid;
  }
  return (lo + hi) * 0.5;
}

// Range of log x inside which the Newton solver works; roots outside it are left
// to the bisection (whose bracket stops doubling at 1e100).
constexpr double kIgLogXMin = -690.0;  // about log(1e-300)
constexpr double kIgLogXMax = 230.0;   // about log(1e100)

// Distribution function of IG(1, s) at y = e^v, with a1 = r (y - 1) and r =
// sqrt(s / y), so that dF/dv = r phi(a1).  y - 1 is formed as expm1(v): no
// rounding of y reaches a1, whose slope in v is of order sqrt(s).  The second
// term e^(2s) Phi(-r (y + 1)) is taken in logs and dropped above e^700, as in
// ig_cdf_one.
inline double ig_unit_cdf_v(double v, double s, double& a1, double& r) {
  const double y = std::exp(v);
  r = std::sqrt(s / y);
  a1 = r * std::expm1(v);
  const double e = 2.0 * s + R::pnorm5(-r * (y + 1.0), 0.0, 1.0, 1, 1);
  const double F = R::pnorm5(a1, 0.0, 1.0, 1, 0) + (e > 700.0 ? 0.0 : std::exp(e));
  return F < 0.0 ? 0.0 : F;
}

// IG quantile by Newton steps on g(v) = F(mu e^v) - p, v = log(x / mu), for which
// X / mu ~ IG(1, s), s = lambda / mu, and g'(v) = r phi(a1) (ig_unit_cdf_v), from
// the moment-matched log-normal start v ~ N(-s2 / 2, s2), s2 = log(1 + 1 / s).
// Solving for v keeps the root's digits when the distribution is narrow (sd(v)
// = sqrt(s2)), where log x would leave only those of an ulp of log x.  Steps
// that leave the bracket of the root, or (once it is closed) do not halve the
// previous step, become a bisection of the bracket; while it is open on one
// side, steps are at most a length that doubles with each step.  After a Newton step dv the error is about
// |C| dv^2 / 2, C = g'' / g' = -1/2 - a1 r (y + 1) / 2: the solver stops when
// that is below 1e-17 min(1, sd(v)), or the step reaches the rounding of v.
// Returns false (the caller bisects) when F is NaN on the way, log x leaves
// [kIgLogXMin, kIgLogXMax], or 100 steps do not converge.
inline bool ig_quantile_newton(double p, double mu, double lambda, double& q) {
  const double s = lambda / mu, s2 = std::log1p(1.0 / s), lmu = std::log(mu);
  if (!(s2 > 0.0) || !std::isfinite(s2) || !std::isfinite(lmu)) return false;
  const double sd = std::sqrt(s2), scale = std::min(1.0, sd);
  double v = -0.5 * s2 + sd * R::qnorm5(p, 0.0, 1.0, 1, 0);
  double lo = -kInf, hi = kInf, step = std::max(1.0, sd), dv_old = kInf;
  for (int it = 0; it < 100; ++it) {
    if (!(lmu + v > kIgLogXMin && lmu + v < kIgLogXMax)) return false;
    double a1, r;
    const double g = ig_unit_cdf_v(v, s, a1, r) - p;
    if (std::isnan(g)) return false;
    if (g == 0.0) {
      q = mu * std::exp(v);
      return true;
    }
    if (g > 0.0)
      hi = v;
    else
      lo = v;
    const double dv = g / (r * std::exp(-0.5 * a1 * a1) / std::sqrt(kTwoPi));
    double vn = v - dv;
    const double noise = 4e-16 * std::max(std::fabs(v), scale);
    const bool closed = std::isfinite(lo) && std::isfinite(hi);
    // open on one side, no step longer than the doubling step
    const bool newton = std::isfinite(vn) && vn > lo && vn < hi &&
                        !(closed ? std::fabs(dv) > 0.5 * dv_old : std::fabs(dv) > step);
    if (newton) {
      const double C = std::fabs(0.5 + 0.5 * a1 * r * (std::exp(v) + 1.0));
      if ((0.5 * C + 1.0) * dv * dv <= 1e-17 * scale || std::fabs(dv) <= noise) {
        q = mu * std::exp(vn);
        return lmu + vn > kIgLogXMin && lmu + vn < kIgLogXMax;
      }
    } else if (closed) {
      vn = 0.5 * (lo + hi);
      if (hi - lo <= noise) {
        q = mu * std::exp(vn);
        return true;
      }
    } else {
      vn = (g > 0.0) ? v - step : v + step;
      step *= 2.0;
    }
    dv_old = std::fabs(vn - v);
    v = vn;
  }
  return false;
}

// Shapes s = lambda / mu for which the Newton solver serves.  Beyond them the
// distribution spans more decades, or is narrower relative to its mean, than
// the fixed Gauss-Legendre cells can resolve, and the cells are left exactly
// as the bisection has always made them.
constexpr double kIgNewtonShapeMin = 1e-6;
constexpr double kIgNewtonShapeMax = 1e8;

// IG quantile; p is held in [1e-14, 1 - 1e-14].  Newton in log(x / mu), and the
// plain bisection wherever Newton cannot serve (shapes outside the range above,
// a non-finite distribution function, roots beyond (1e-300, 1e100)).
inline double ig_quantile_one(double p, double mu, double lambda) {
  if (p < 1e-14)
    p = 1e-14;
  else
    p = std::min(0.99999999999999, p);
  const double s = lambda / mu;
  double q;
  if (s >= kIgNewtonShapeMin && s <= kIgNewtonShapeMax && ig_quantile_newton(p, mu, lambda, q))
    return q;
  return ig_quantile_bisect(p, mu, lambda);
}

// exp() with the library's explicit underflow and overflow ends.
inline double exp_clamped(double v) {
  if (v <= kExpUnderflow) return 0.0;
  if (v >= kExpOverflow) return kInf;
  return std::exp(v);
}

// Partial derivatives of the IG distribution function at fixed x with respect to
// mu and phi (lambda moves with both); zero at x <= 0 or x infinite.
inline void ig_cdf_deriv_one(double x, double mu, double phi, int var_power, double& dF_dmu,
                             double& dF_dphi) {
  dF_dmu = 0.0;
  dF_dphi = 0.0;
  if (!(x > 0.0) || !std::isfinite(x)) return;
  const double lambda = std::pow(mu, 3.0 - var_power) / phi;
  const double h = std::sqrt(lambda / x);
  const double l = x / mu - 1.0, m = x / mu + 1.0;
  const double a1 = l * h, a2 = -h * m;
  const double lPhi2 = R::pnorm5(a2, 0.0, 1.0, 1, 1);
  const double E2 = exp_clamped(2.0 * lambda / mu + lPhi2);
  const double R = exp_clamped(R::dnorm4(a2, 0.0, 1.0, 1) - lPhi2);  // phi(a2) / Phi(a2)
  const double dh_dmu = 0.5 * h * (3.0 - var_power) / mu;
  const double dh_dphi = 0.5 * h * (-1.0 / phi);
  const double phi1 = R::dnorm4(a1, 0.0, 1.0, 0);
  const double tl = 2.0 * lambda / mu;
  dF_dmu = phi1 * (l * dh_dmu - h * x / (mu * mu)) +
           E2 * (tl * ((3.0 - var_power) / mu - 1.0 / mu) + R * (-dh_dmu * m + h * x / (mu * mu)));
  dF_dphi = phi1 * l * dh_dphi + E2 * (tl * (-1.0 / phi) - R * dh_dphi * m);
}

// Joint log density log Pois(z | u) + log IG(u | mu, lambda).
inline double ig_joint_log_density(int z, double u, double mu, double lambda, double lz) {
  const double lu = std::log(u);
  return (z != 0 ? z * lu : 0.0) - u - lz + (std::log(lambda) - kLogTwoPi) * 0.5 - 1.5 * lu -
         lambda * (u - mu) * (u - mu) / (u * 2.0 * mu * mu);
}

// One finite cell [lower, upper] of the IG kernel: int Pois(z | u) IG(u) du by the
// Gauss-Legendre rule (x, w, M nodes) mapped onto the cell, with its mu and phi
// derivatives; the Leibniz terms carry the movement of the boundaries.
inline void ig_finite_interval_one(int z, double mu, double phi, int var_power, double lower,
                                   double upper, double dlower_dmu, double dupper_dmu,
                                   double dlower_dphi, double dupper_dphi, const double* x,
                                   const double* w, int M, double& value, double& d_mu,
                                   double& d_phi) {
  const double half = (upper - lower) * 0.5, mid = (lower + upper) * 0.5;
  const double lambda = std::pow(mu, 3.0 - var_power) / phi;
  const double dl_dmu = lambda * (3.0 - var_power) / mu;
  const double dl_dphi = -lambda / phi;
  const double lz = R::lgammafn(z + 1.0);
  value = 0.0;
  d_mu = 0.0;
  d_phi = 0.0;
  for (int m = 0; m < M; ++m) {
    const double u = std::max(1e-300, half * x[m] + mid);
    const double D = half * w[m] * std::exp(ig_joint_log_density(z, u, mu, lambda, lz));
    const double H = (u - mu) * (u - mu) / (2.0 * mu * mu * u);
    value += D;
    d_mu += (dl_dmu * 0.5 / lambda - dl_dmu * H - lambda * (1.0 / (mu * mu) - u / (mu * mu * mu))) * D;
    d_phi += (dl_dphi * 0.5 / lambda - dl_dphi * H) * D;
  }
  const double fU = std::exp(ig_joint_log_density(z, std::max(1e-300, upper), mu, lambda, lz));
  const double fL =
      lower > 0.0 ? std::exp(ig_joint_log_density(z, std::max(1e-300, lower), mu, lambda, lz)) : 0.0;
  d_mu = dupper_dmu * fU + d_mu - dlower_dmu * fL;
  d_phi = fU * dupper_dphi + d_phi - fL * dlower_dphi;
}

// ---------------------------------------------------------------------------
// Symmetric beta prime on the Beta(a, a) scale.

// log x - digamma(x), by its asymptotic series where the difference cancels.
inline double log_minus_digamma(double x) {
  if (x >= 10.0) {
    const double r = 1.0 / x, r2 = r * r;
    return 0.5 * r + r2 * (1.0 / 12 - r2 * (1.0 / 120 - r2 * (1.0 / 252 - r2 * (1.0 / 240 -
                                                                               r2 * (1.0 / 132 - r2 * 691.0 / 32760)))));
  }
  return std::log(x) - R::digamma(x);
}

// d/da of the Beta(a, a) quantile q = qbeta(p, a, a) at fixed p, q <= 1/2, by
// implicit differentiation of I_q(a, a) = p:  dq/da = -(dI_q/da) / f(q), with
//   dI_q/da = int_0^q f(t) [log(t (1 - t)) + 2 digamma(2a) - 2 digamma(a)] dt
//           = int_0^q f(t) log(4 t (1 - t)) dt + c p,
//   c = 2 digamma(2a) - 2 digamma(a) - 2 log 2 = 2 [(log a - digamma a) - (log 2a - digamma 2a)];
// log(4 t (1 - t)) = log1p(-(1 - 2t)^2) and c are both O(1/a), so large shapes
// lose nothing to cancellation.  With L(t) = log(t (1 - t)), f(t) / f(q) =
// e^((a - 1)(L(t) - L(q))) and f(q) = e^((a - 1) L(q) - lbeta(a, a)) (lb):
//   dq/da = -int_0^q e^((a - 1)(L(t) - L(q))) log(4 t (1 - t)) dt - c p / f(q).
// The integral takes the Gauss-Legendre rule (x, w, m nodes on [-1, 1]) over
// [q - 12 sd, q] when that starts above 0 (sd = 1 / (2 sqrt(2a + 1)), the
// standard deviation of Beta(a, a), whose density falls below e^-70 of its peak
// further down), and otherwise over [0, q] in t = q v^k, k = ceil(8 / a), which
// turns the endpoint behaviour t^(a - 1) into v^(k a - 1), smooth enough for the rule.
inline double dqbeta_sym_da(double p, double q, double a, double lb, const double* x,
                            const double* w, int m) {
  const double Lq = std::log(q) + std::log1p(-q);
  const double sd = 0.5 / std::sqrt(2.0 * a + 1.0);
  const double lo = q - 12.0 * sd;
  double J = 0.0;
  if (lo > 0.0) {
    const double half = 0.5 * (q - lo), mid = 0.5 * (q + lo);
    for (int i = 0; i < m; ++i) {
      const double t = mid + half * x[i], u = 1.0 - 2.0 * t;
      J += w[i] * std::exp((a - 1.0) * (std::log(t) + std::log1p(-t) - Lq)) * std::log1p(-u * u);
    }
    J *= half;
  } else {
    const int k = a >= 8.0 ? 1 : static_cast<int>(std::ceil(8.0 / std::fmax(a, 2.0)));  // <= 4
    for (int i = 0; i < m; ++i) {
      const double v = 0.5 * (1.0 + x[i]);
      double vk1 = 1.0;  // v^(k - 1); dt = k q v^(k - 1) dv
      for (int r = 1; r < k; ++r) vk1 *= v;
      const double t = q * vk1 * v, u = 1.0 - 2.0 * t;
      J += w[i] * vk1 * std::exp((a - 1.0) * (std::log(t) + std::log1p(-t) - Lq)) *
           std::log1p(-u * u);
    }
    J *= 0.5 * k * q;
  }
  const double c = 2.0 * (log_minus_digamma(a) - log_minus_digamma(2.0 * a));
  return -J - c * p * std::exp(lb - (a - 1.0) * Lq);
}

}  // namespace travo

#endif  // TRAVO_MIXING_PARAMS_H
