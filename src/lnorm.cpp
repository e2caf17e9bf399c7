// Log-normal mixing: U = exp(meanlog + sigma W), W standard normal, with
// sigma^2 = log1p(cv2) and meanlog = log(mu) - sigma^2 / 2.
//
// Within each equal-probability cell the Poisson probability is averaged over the
// cell's probability interval by the caller's physicists' Gauss-Hermite rule: node
// x maps to u = Phi(sqrt(2) x), so int_0^1 f(u) du = pi^(-1/2) int f(Phi(sqrt(2) x))
// e^(-x^2) dx.  The normal quantiles of the mapped nodes do not depend on the
// observation and are tabulated once per call.
#include <Rcpp.h>

#include <vector>

#include "cell_boundary.h"
#include "mixing_params.h"
#include "small_numerics.h"

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kLogSqrtPi = 0.5723649429247001;

void check_lnorm_call(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu, double phi,
                      int d, int var_power, const Rcpp::NumericVector& gh_nodes,
                      const Rcpp::NumericVector& gh_weights) {
  travo_cells::check_mu_z_lengths(mu.size(), z.size());
  if (gh_nodes.size() == 0 || gh_nodes.size() != gh_weights.size())
    Rcpp::stop("gh_nodes and gh_weights must be supplied and have the same length.");
  travo_cells::check_family_scalars(phi, d, var_power, "phi must be positive.",
                                    "d must be a positive integer.");
}

// Standard normal quantiles t[k + m * d] of node m mapped into cell k.  With
// eps_u = 0 a node at probability 0 or 1 has an infinite quantile.
void lnorm_quantile_table(const double* x, int M, int d, double eps_u, std::vector<double>& t) {
  for (int m = 0; m < M; ++m) {
    const double u = travo_num::clamp_unit(R::pnorm5(kSqrt2 * x[m], 0.0, 1.0, 1, 0), eps_u);
    for (int k = 0; k < d; ++k) {
      const double lo = static_cast<double>(k) / d, hi = static_cast<double>(k + 1) / d;
      t[k + static_cast<size_t>(m) * d] =
          R::qnorm5(travo_num::clamp_unit(u * (hi - lo) + lo, eps_u), 0.0, 1.0, 1, 0);
    }
  }
}

// a * b with 0 * (+-Inf) taken as 0: a node whose quantile is infinite carries no
// probability mass or no movement, and must not turn a derivative into NaN.
inline double mul_zero_wins(double a, double b) {
  if ((a == 0.0 && std::isinf(b)) || (b == 0.0 && std::isinf(a))) return 0.0;
  return a * b;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix I_lnorm_mu_phi_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi,
                                       int d, int var_power, Rcpp::NumericVector gh_nodes,
                                       Rcpp::NumericVector gh_weights, bool log, double eps_u) {
  check_lnorm_call(z, mu, phi, d, var_power, gh_nodes, gh_weights);
  const R_xlen_t n = z.size();
  const int M = static_cast<int>(gh_nodes.size());
  for (R_xlen_t i = 0; i < n; ++i) travo_cells::check_count_obs(z[i], mu[i]);

  std::vector<double> t(static_cast<size_t>(d) * M), lw(M), a(M);
  lnorm_quantile_table(gh_nodes.begin(), M, d, eps_u, t);
  for (int m = 0; m < M; ++m) lw[m] = std::log(gh_weights[m]);
  const double lead = std::log(1.0 / d) - kLogSqrtPi;

  Rcpp::NumericMatrix out(n, d);
  double* po = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    const int zi = z[i];
    const double s2 = std::log1p(std::pow(mu[i], var_power - 2.0) * phi);
    const double s = std::sqrt(s2);
    const double m0 = std::log(mu[i]) - 0.5 * s2;
    const double lz = R::lgammafn(zi + 1.0);
    for (int k = 0; k < d; ++k) {
      double D = R_NegInf;
      for (int m = 0; m < M; ++m) {
        const double eta = t[k + static_cast<size_t>(m) * d] * s + m0;  // log Poisson rate
        double F;
        if (eta > 700.0) {
          F = R_NegInf;
        } else {
          F = travo_cells::log_pois(zi, eta, lz);
          if (!std::isfinite(F)) F = R_NegInf;
        }
        a[m] = lw[m] + F;
        if (a[m] > D) D = a[m];
      }
      double S = R_NegInf;
      if (std::isfinite(D)) {
        double sum = 0.0;
        for (int m = 0; m < M; ++m) sum += std::exp(a[m] - D);
        S = D + std::log(sum);
      }
      const double v = lead + S;
      po[i + k * n] = log ? v : std::exp(v);
    }
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::List I_lnorm_mu_phi_grad_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi,
                                   int d, int var_power, Rcpp::NumericVector gh_nodes,
                                   Rcpp::NumericVector gh_weights, double eps_u) {
  check_lnorm_call(z, mu, phi, d, var_power, gh_nodes, gh_weights);
  const R_xlen_t n = z.size();
  const int M = static_cast<int>(gh_nodes.size());
  for (R_xlen_t i = 0; i < n; ++i) travo_cells::check_count_obs(z[i], mu[i]);

  // quantile table and cell weights W[k + m d] = w_m (cell width) / sqrt(pi)
  std::vector<double> t(static_cast<size_t>(d) * M), W(static_cast<size_t>(d) * M);
  lnorm_quantile_table(gh_nodes.begin(), M, d, eps_u, t);
  for (int m = 0; m < M; ++m)
    for (int k = 0; k < d; ++k) {
      const double lo = static_cast<double>(k) / d, hi = static_cast<double>(k + 1) / d;
      W[k + static_cast<size_t>(m) * d] = (gh_weights[m] * (hi - lo)) / kSqrtPi;
    }

  Rcpp::NumericMatrix prob(n, d), d_mu(n, d), d_phi(n, d);
  double *pp = prob.begin(), *pm = d_mu.begin(), *pf = d_phi.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    const int zi = z[i];
    const double m_i = mu[i];
    const double lz = R::lgammafn(zi + 1.0);
    const double cv2 = std::pow(m_i, var_power - 2.0) * phi;
    const double s2 = std::log1p(cv2);
    const double s = std::sqrt(s2);
    const double ds2_dmu =
        var_power == 2 ? 0.0
                       : phi * (var_power - 2.0) * std::pow(m_i, var_power - 3.0) / (1.0 + cv2);
    const double ds2_dphi = std::pow(m_i, var_power - 2.0) / (1.0 + cv2);
    const double ds_dmu = s > 0.0 ? 0.5 * ds2_dmu / s : 0.0;
    const double ds_dphi = s > 0.0 ? 0.5 * ds2_dphi / s : 0.0;
    const double m0 = std::log(m_i) - 0.5 * s2;
    for (int k = 0; k < d; ++k) {
      double sp = 0.0, sm = 0.0, sf = 0.0;
      for (int m = 0; m < M; ++m) {
        const size_t km = k + static_cast<size_t>(m) * d;
        const double tk = t[km];
        const double eta = tk * s + m0;
        double g = 0.0, e = zi;
        if (eta <= 700.0) {
          const double lam = std::exp(eta);
          const double F = (zi != 0 ? zi * eta : 0.0) - lam - lz;
          g = std::isfinite(F) ? std::exp(F) : 0.0;
          e = zi - lam;
        }
        g *= W[km];
        // Pois(z | lambda) moves by Pois (z - lambda) d eta
        const double ge = g * e;
        sp += g;
        sm += mul_zero_wins(1.0 / m_i - 0.5 * ds2_dmu + mul_zero_wins(ds_dmu, tk), ge);
        sf += mul_zero_wins(mul_zero_wins(ds_dphi, tk) - 0.5 * ds2_dphi, ge);
      }
      pp[i + k * n] = sp;
      pm[i + k * n] = sm;
      pf[i + k * n] = sf;
    }
  }
  return Rcpp::List::create(Rcpp::Named("prob") = prob, Rcpp::Named("d_mu") = d_mu,
                            Rcpp::Named("d_phi") = d_phi);
}
