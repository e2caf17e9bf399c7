// Log-logistic mixing: parameter table (and the family's cell kernels).
#include <Rcpp.h>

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
    travo::loglogistic_mu_phi_parameters(mu[i], phi, var_power, a, kappa, beta, log_beta,
                                         da_dmu, da_dphi);
    travo::check_loglogistic_a(a);
    // mean = beta pi a / sin(pi a), recomputed from the solved parameters
    const double mean_check =
        std::exp(std::log(a) + travo::kLogPi - travo::log_sin_positive(travo::kPi * a) + log_beta);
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
