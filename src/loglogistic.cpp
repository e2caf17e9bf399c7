// Log-logistic mixing: parameter table and cell kernels.
#include <Rcpp.h>

#include <vector>

#include "cell_boundary.h"
#include "mixing_params.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix loglogistic_mu_phi_parameters_cpp(Rcpp::NumericVector mu, double phi,
                                                      int var_power) {
  const R_xlen_t n = mu.size();
  if (n == 0) Rcpp::stop("mu must contain at least one value.");
  if (!std::isfinite(phi) || phi <= 0.0) Rcpp::stop("phi must be positive and finite.");
  if (!travo::var_power_ok(var_power)) Rcpp::stop("var_power must be one of 1, 2, or 3.");
  Rcpp::NumericMatrix out(n, 8);
  for (R_xlen_t i = 0; i < n; ++i) {
    double a, kappa, beta, log_beta, da_dmu, da_dphi;
    travo_cells::raise_if(travo::loglogistic_mu_phi_parameters(mu[i], phi, var_power, a, kappa,
                                                               beta, log_beta, da_dmu, da_dphi));
    travo_cells::raise_if(travo::loglogistic_a_error(a));
    // mean = beta pi a / sin(pi a), recomputed from the solved parameters
    double log_sin;
    travo_cells::raise_if(travo::log_sin_positive(travo::kPi * a, log_sin));
    const double mean_check = std::exp(std::log(a) + travo::kLogPi - log_sin + log_beta);
    out(i, 0) = mu[i];
    out(i, 1) = std::pow(mu[i], var_power) * phi;
    out(i, 2) = std::pow(mu[i], var_power - 2.0) * phi;
    out(i, 3) = a;
    out(i, 4) = kappa;
    out(i, 5) = beta;
    out(i, 6) = log_beta;
    out(i, 7) = mean_check;
  }
  Rcpp::colnames(out) = Rcpp::CharacterVector::create("mu", "variance", "cv2", "a", "kappa",
                                                      "beta", "log_beta", "mean_check");
  return out;
}

// ---------------------------------------------------------------------------
// Cell kernels.  The log-logistic quantile is U = beta (F / (1 - F))^a, so
// log U = log_beta + a logit(F).  Within cell c (upper probability u = c/d) the
// caller's Gauss-Laguerre variable x maps onto the survival value
// S = (1 - u) + e^(-x) width, so that the cell integral of g dF is
// width int_0^Inf e^(-x) g dx.  The logits of the mapped nodes do not depend on
// the observation and are tabulated once per call.

namespace {

void check_loglogistic_call(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu,
                            double phi, int d, int var_power,
                            const Rcpp::NumericVector& lag_nodes,
                            const Rcpp::NumericVector& lag_weights, double eps_u) {
  if (z.size() == 0) Rcpp::stop("z and mu must contain at least one observation.");
  travo_cells::check_mu_z_lengths(mu.size(), z.size());
  travo_cells::check_family_scalars(phi, d, var_power, "phi must be positive and finite.",
                                    "d must be a positive integer.");
  travo_cells::check_laguerre_rule(
      lag_nodes, lag_weights, eps_u,
      "lag_nodes and lag_weights must be supplied and have equal positive lengths.");
}

// t[c + m d] = logit(F) of node m mapped into cell c, F held in [eps_u, 1 - eps_u].
void loglogistic_logit_table(const double* x, int M, int d, double eps_u,
                             std::vector<double>& t) {
  const double E = 1.0 - eps_u;
  for (int c = 1; c <= d; ++c) {
    const double u = static_cast<double>(c) / d;
    const double width = static_cast<double>(c) / d - static_cast<double>(c - 1) / d;
    for (int m = 0; m < M; ++m) {
      double S = std::exp(-x[m]) * width;
      if (u < 1.0) S += 1.0 - u;
      double F;
      if (S < eps_u) {
        F = E;
      } else {
        const double F0 = 1.0 - std::min(S, E);
        F = F0 < eps_u ? eps_u : std::min(E, F0);
      }
      t[(c - 1) + static_cast<size_t>(m) * d] = std::log(F) - std::log(1.0 - F);
    }
  }
}

// One observation's log rate a logit(F) + log_beta; with grad, d log_beta / da at
// fixed mu, log_beta = log mu + log sin(pi a) - log pi - log a, is the shift.
travo_cells::LaguerreObs loglogistic_obs(double mu, double phi, int var_power, bool grad) {
  travo_cells::LaguerreObs p;
  double kappa, beta;
  travo_cells::raise_if(travo::loglogistic_mu_phi_parameters(mu, phi, var_power, p.a, kappa, beta,
                                                             p.b, p.da_dmu, p.da_dphi));
  if (grad) {
    const double sn = std::sin(travo::kPi * p.a), cs = std::cos(travo::kPi * p.a);
    if (!std::isfinite(sn) || sn <= 0.0)
      Rcpp::stop("Invalid trigonometric value while computing log-logistic gradients.");
    p.deta_shift = travo::kPi * cs / sn - 1.0 / p.a;
  }
  return p;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix I_loglogistic_mu_phi_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu,
                                             double phi, int d, int var_power,
                                             Rcpp::NumericVector lag_nodes,
                                             Rcpp::NumericVector lag_weights, bool log,
                                             double eps_u) {
  check_loglogistic_call(z, mu, phi, d, var_power, lag_nodes, lag_weights, eps_u);
  return travo_cells::laguerre_cells(
      z, mu, phi, d, var_power, lag_nodes, lag_weights, log, eps_u, loglogistic_logit_table,
      loglogistic_obs);
}

// [[Rcpp::export]]
Rcpp::List I_loglogistic_mu_phi_grad_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu,
                                         double phi, int d, int var_power,
                                         Rcpp::NumericVector lag_nodes,
                                         Rcpp::NumericVector lag_weights, double eps_u) {
  check_loglogistic_call(z, mu, phi, d, var_power, lag_nodes, lag_weights, eps_u);
  return travo_cells::laguerre_cells_grad(
      z, mu, phi, d, var_power, lag_nodes, lag_weights, eps_u, loglogistic_logit_table,
      loglogistic_obs);
}
