// Weibull mixing: parameter table (and the family's cell kernels).
#include <Rcpp.h>

#include "mixing_params.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix weibull_mu_phi_parameters_cpp(Rcpp::NumericVector mu, double phi,
                                                  int var_power) {
  const R_xlen_t n = mu.size();
  Rcpp::NumericMatrix out(n, 7);
  for (R_xlen_t i = 0; i < n; ++i) {
    double a, shape, scale, log_scale, da_dmu, da_dphi;
    travo::weibull_mu_phi_parameters(mu[i], phi, var_power, a, shape, scale, log_scale,
                                     da_dmu, da_dphi);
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
