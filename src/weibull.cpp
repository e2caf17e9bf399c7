// Weibull mixing: parameter table and cell kernels.
#include <Rcpp.h>

#include <algorithm>
#include <vector>

#include "cell_boundary.h"
#include "mixing_params.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix weibull_mu_phi_parameters_cpp(Rcpp::NumericVector mu, double phi,
                                                  int var_power) {
  const R_xlen_t n = mu.size();
  Rcpp::NumericMatrix out(n, 7);
  for (R_xlen_t i = 0; i < n; ++i) {
    double a, shape, scale, log_scale, da_dmu, da_dphi;
    travo_cells::raise_if(travo::weibull_mu_phi_parameters(mu[i], phi, var_power, a, shape, scale,
                                                           log_scale, da_dmu, da_dphi));
    out(i, 0) = mu[i];
    out(i, 1) = std::pow(mu[i], var_power) * phi;
    out(i, 2) = std::pow(mu[i], var_power - 2.0) * phi;
    out(i, 3) = a;
    out(i, 4) = shape;
    out(i, 5) = scale;
    out(i, 6) = log_scale;
  }
  Rcpp::colnames(out) =
      Rcpp::CharacterVector::create("mu", "variance", "cv2", "a", "shape", "scale", "log_scale");
  return out;
}

// ---------------------------------------------------------------------------
// Cell kernels.  The Weibull quantile at survival value S is
// U = scale (-log S)^a, so log U = log_scale + a log(-log S).  Within cell c
// (upper probability u = c/d) the caller's Gauss-Laguerre variable x maps onto
// S = (1 - u) + e^(-x) width, so the cell integral of g dF is
// width int_0^Inf e^(-x) g dx.  The table of log(-log S) is built once per call.

namespace {

void check_weibull_call(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu, double phi,
                        int d, int var_power, const Rcpp::NumericVector& lag_nodes,
                        const Rcpp::NumericVector& lag_weights, double eps_u) {
  travo_cells::check_mu_z_lengths(mu.size(), z.size());
  travo_cells::check_family_scalars(phi, d, var_power, "phi must be positive.",
                                    "d must be a positive integer.");
  travo_cells::check_laguerre_rule(
      lag_nodes, lag_weights, eps_u,
      "lag_nodes and lag_weights must be supplied and have equal lengths.");
}

// t[c + m d] = log(-log S) of node m mapped into cell c; S is floored at eps_u,
// and -log S at 1e-300 where S rounds to 1.
void weibull_loglog_table(const double* x, int M, int d, double eps_u, std::vector<double>& t) {
  const double log_tiny = std::log(1e-300);
  for (int c = 1; c <= d; ++c) {
    const double u = static_cast<double>(c) / d;
    const double width = static_cast<double>(c) / d - static_cast<double>(c - 1) / d;
    for (int m = 0; m < M; ++m) {
      const double S = u < 1.0 ? (1.0 - u) + std::exp(-x[m]) * width : std::exp(-x[m]) * width;
      const double L = std::log(std::max(eps_u, S));
      t[(c - 1) + static_cast<size_t>(m) * d] = L > -1e-300 ? log_tiny : std::log(-L);
    }
  }
}

// One observation's log rate a log(-log S) + log_scale; log_scale = log mu -
// lgamma(1 + a) moves with a by -digamma(1 + a), the shift of the gradient.
travo_cells::LaguerreObs weibull_obs(double mu, double phi, int var_power, bool grad) {
  travo_cells::LaguerreObs p;
  double shape, scale;
  travo_cells::raise_if(travo::weibull_mu_phi_parameters(mu, phi, var_power, p.a, shape, scale, p.b,
                                                         p.da_dmu, p.da_dphi));
  if (grad) p.deta_shift = -R::digamma(1.0 + p.a);
  return p;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix I_weibull_mu_phi_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu,
                                         double phi, int d, int var_power,
                                         Rcpp::NumericVector lag_nodes,
                                         Rcpp::NumericVector lag_weights, bool log,
                                         double eps_u) {
  check_weibull_call(z, mu, phi, d, var_power, lag_nodes, lag_weights, eps_u);
  return travo_cells::laguerre_cells(
      z, mu, phi, d, var_power, lag_nodes, lag_weights, log, eps_u, weibull_loglog_table,
      weibull_obs);
}

// [[Rcpp::export]]
Rcpp::List I_weibull_mu_phi_grad_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi,
                                     int d, int var_power, Rcpp::NumericVector lag_nodes,
                                     Rcpp::NumericVector lag_weights, double eps_u) {
  check_weibull_call(z, mu, phi, d, var_power, lag_nodes, lag_weights, eps_u);
  return travo_cells::laguerre_cells_grad(
      z, mu, phi, d, var_power, lag_nodes, lag_weights, eps_u, weibull_loglog_table, weibull_obs);
}
