// Gamma mixing: exact cell probabilities through the incomplete gamma function.
//
// With U ~ Gamma(alpha, rate beta), Pois(z | u) Gamma(u | alpha, beta) =
// NB(z; size alpha, mean mu) Gamma(u | z + alpha, rate 1 + beta), so a cell of U
// has probability NB(z) times the mass of that cell under Gamma(z + alpha, 1 + beta).
#include <Rcpp.h>

#include <vector>

#include "cell_boundary.h"
#include "mixing_params.h"

namespace {

struct GammaArgs {
  const int* z;
  const double* mu;
  R_xlen_t n;
  double phi;
  int d;
  int var_power;
};

void check_gamma_call(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu, double phi,
                      int d, int var_power) {
  travo_cells::check_mu_z_lengths(mu.size(), z.size());
  travo_cells::check_family_scalars(phi, d, var_power, "phi must be a positive scalar.",
                                    "d must be a positive integer.");
}

// Log cell probabilities of one observation into out[k * stride], k = 0..d-1.
// lp holds d + 1 scratch slots for log P(X <= c_j) under Gamma(z + alpha, 1).
void gamma_cells_one(int z, double alpha, double beta, double mu, int d, bool log_scale,
                     double* out, R_xlen_t stride, std::vector<double>& c,
                     std::vector<double>& lp) {
  if (d == 1) {
    const double v = R::dnbinom_mu(z, alpha, mu, 1);
    out[0] = log_scale ? v : std::exp(v);
    return;
  }
  const double m = z + alpha;
  const double ell = std::log(beta) * alpha - R::lgammafn(alpha) + R::lgammafn(z + alpha) -
                     R::lgammafn(z + 1.0) - std::log(beta + 1.0) * (z + alpha);
  c[0] = 0.0;
  c[d] = R_PosInf;
  for (int j = 1; j < d; ++j) {
    c[j] = R::qgamma(static_cast<double>(j) / static_cast<double>(d), alpha, 1.0 / beta, 1, 0) *
           (1.0 + beta);
    // each finite boundary's lower log CDF is shared by its two neighbouring cells
    lp[j] = std::isfinite(c[j]) ? R::pgamma(c[j], m, 1.0, 1, 1) : R_NaN;
  }
  for (int k = 0; k < d; ++k) {
    const double lo = c[k], hi = c[k + 1];
    double v;
    if (lo <= 0.0) {
      v = std::isfinite(hi) ? lp[k + 1] + ell : ell;
    } else if (!std::isfinite(hi)) {
      v = R::pgamma(lo, m, 1.0, 0, 1) + ell;
    } else {
      const double A = lp[k + 1], B = lp[k];
      v = (B >= A) ? R_NegInf : A + std::log1p(-std::exp(B - A)) + ell;
    }
    out[k * stride] = log_scale ? v : std::exp(v);
  }
}

// Boundary quantities of the gradient kernel at one quantile b of U: the scaled
// incomplete gammas G(s0, x), G(s0 + 1, x), their shape difference quotient, and
// the terms T_alpha(b), T_mu(b) from the movement of the quantile with alpha and mu.
struct GammaBoundary {
  double G0 = 0.0, G1 = 0.0, Gs = 0.0, Ta = 0.0, Tm = 0.0;
};

struct GammaGradObs {
  double z, alpha, beta, mu, s0, h, lz, lgam_alpha, gamma_alpha, psi_alpha;

  // G(s, x) = gamma(s, x) / z!
  double G(double s, double x) const {
    if (std::isinf(x)) return std::exp(R::lgammafn(s) - lz);
    const double lp = R::pgamma(x, s, 1.0, 1, 1);
    return std::isfinite(lp) ? std::exp(R::lgammafn(s) + lp - lz) : 0.0;
  }
  // lower incomplete gamma(s, x) of the prior shape
  static double g(double s, double x) {
    const double v = R::lgammafn(s) + R::pgamma(x, s, 1.0, 1, 1);
    return std::isfinite(v) ? std::exp(v) : 0.0;
  }

  GammaBoundary at(double b) const {
    GammaBoundary q;
    const double x = (1.0 + beta) * b;
    if (x > 0.0) {
      q.G0 = G(s0, x);
      q.G1 = G(s0 + 1.0, x);
      q.Gs = (G(s0 + h, x) - G(s0 - h, x)) / (2.0 * h);
    }
    if (std::isfinite(b) && b > 0.0) {
      const double Q = std::exp(z * std::log(b) - b - lz);
      const double lE = alpha * std::log(beta) + s0 * std::log(b) - (1.0 + beta) * b - lz -
                        lgam_alpha;
      const double xb = beta * b;
      const double ga = (g(alpha + h, xb) - g(alpha - h, xb)) / (2.0 * h);
      q.Ta = Q / gamma_alpha * (ga - psi_alpha * g(alpha, xb)) + std::exp(lE - std::log(alpha));
      q.Tm = -std::exp(lE - std::log(mu));
    }
    return q;
  }
};

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix I_gamma_mu_phi_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi,
                                       int d, int var_power, bool log) {
  check_gamma_call(z, mu, phi, d, var_power);
  const R_xlen_t n = z.size();
  Rcpp::NumericMatrix out(n, d);
  double* po = out.begin();
  std::vector<double> c(static_cast<size_t>(d) + 1), lp(static_cast<size_t>(d) + 1);
  for (R_xlen_t i = 0; i < n; ++i) {
    travo_cells::check_count_obs(z[i], mu[i]);
    const double alpha = std::pow(mu[i], 2.0 - var_power) / phi;
    const double beta = std::pow(mu[i], 1.0 - var_power) / phi;
    if (!std::isfinite(alpha) || alpha <= 0.0 || !std::isfinite(beta) || beta <= 0.0)
      Rcpp::stop("Invalid Gamma shape/rate implied by mu, phi, and var_power.");
    gamma_cells_one(z[i], alpha, beta, mu[i], d, log, po + i, n, c, lp);
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::List I_gamma_mu_phi_grad_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi,
                                   int d, int var_power, double eps) {
  check_gamma_call(z, mu, phi, d, var_power);
  if (!std::isfinite(eps) || eps <= 0.0) Rcpp::stop("eps must be a positive scalar.");
  const R_xlen_t n = z.size();
  Rcpp::NumericMatrix prob(n, d), d_mu(n, d), d_phi(n, d);

  if (d == 1) {
    for (R_xlen_t i = 0; i < n; ++i) {
      travo_cells::check_count_obs(z[i], mu[i]);
      const double m = mu[i], zz = z[i];
      const double alpha = std::pow(m, 2.0 - var_power) / phi;
      if (!std::isfinite(alpha) || alpha <= 0.0)
        Rcpp::stop("Invalid Gamma shape implied by mu, phi, and var_power.");
      const double p = std::exp(R::dnbinom_mu(zz, alpha, m, 1));
      // derivative of the NB probability in its size at fixed mean
      const double s = (R::digamma(zz + alpha) - R::digamma(alpha) +
                        std::log(alpha / (alpha + m)) + 1.0 - (zz + alpha) / (alpha + m)) *
                       p;
      prob(i, 0) = p;
      d_phi(i, 0) = -(alpha / phi) * s;
      d_mu(i, 0) = (zz / m - (zz + alpha) / (alpha + m)) * p + (2.0 - var_power) * s * alpha / m;
    }
  } else {
    std::vector<GammaBoundary> bq(static_cast<size_t>(d) + 1);
    for (R_xlen_t i = 0; i < n; ++i) {
      travo_cells::check_count_obs(z[i], mu[i]);
      GammaGradObs o;
      o.z = z[i];
      o.mu = mu[i];
      o.alpha = std::pow(o.mu, 2.0 - var_power) / phi;
      o.beta = o.alpha / o.mu;
      if (!std::isfinite(o.alpha) || o.alpha <= 0.0 || !std::isfinite(o.beta) || o.beta <= 0.0)
        Rcpp::stop("Invalid Gamma shape/rate implied by mu, phi, and var_power.");
      o.lz = R::lgammafn(o.z + 1.0);
      o.lgam_alpha = R::lgammafn(o.alpha);
      o.gamma_alpha = R::gammafn(o.alpha);
      o.psi_alpha = R::digamma(o.alpha);
      o.h = std::min(0.5 * o.alpha, eps);
      if (!std::isfinite(o.h) || o.h <= 0.0) Rcpp::stop("eps_shape contains non-positive values.");
      o.s0 = o.z + o.alpha;
      const double alpha = o.alpha, beta = o.beta, m = o.mu, s0 = o.s0;

      // quantile boundaries of U, each evaluated once and shared by its two cells
      for (int j = 0; j <= d; ++j) {
        double b;
        if (j == 0 || static_cast<double>(j) / d == 0.0)
          b = 0.0;
        else if (j == d || static_cast<double>(j) / d == 1.0)
          b = R_PosInf;
        else
          b = R::qgamma(static_cast<double>(j) / d, alpha, 1.0 / beta, 1, 0);
        bq[j] = o.at(b);
      }
      const double C = std::pow(beta, alpha) / (std::pow(1.0 + beta, s0) * o.gamma_alpha);
      const double Cmu = (alpha / (m * m)) * (std::pow(beta, alpha) / o.gamma_alpha);
      const double p0 = std::pow(1.0 + beta, s0), p1 = std::pow(1.0 + beta, s0 + 1.0);
      const double lead = 1.0 + std::log(beta) - o.psi_alpha - std::log(1.0 + beta);
      for (int k = 0; k < d; ++k) {
        const GammaBoundary &L = bq[k], &U = bq[k + 1];
        const double dG = U.G0 - L.G0, dG1 = U.G1 - L.G1, dS = U.Gs - L.Gs;
        const double dalpha = C * (dS + lead * dG - dG1 / ((1.0 + beta) * m)) + L.Ta - U.Ta;
        const double dmu_fixed_alpha = Cmu * (dG1 / p1 - dG * m / p0) + L.Tm - U.Tm;
        prob(i, k) = C * dG;
        d_phi(i, k) = -(alpha / phi) * dalpha;
        d_mu(i, k) = dmu_fixed_alpha + (2.0 - var_power) * dalpha * alpha / m;
      }
    }
  }
  return Rcpp::List::create(Rcpp::Named("prob") = prob, Rcpp::Named("d_mu") = d_mu,
                            Rcpp::Named("d_phi") = d_phi);
}
