// Beta-prime mixing: parameter table, distribution routines and cell kernels.
#include <Rcpp.h>

#include "mixing_params.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix betaprime_mu_phi_parameters_cpp(Rcpp::NumericVector mu, double phi,
                                                    double var_power) {
  const R_xlen_t n = mu.size();
  Rcpp::NumericMatrix out(n, 13);
  for (R_xlen_t i = 0; i < n; ++i) {
    double cv2, a, beta, log_beta, da_dmu, da_dphi, dbeta_dmu, dbeta_dphi;
    travo::betaprime_mu_phi_parameters(mu[i], phi, var_power, cv2, a, beta, log_beta, da_dmu,
                                       da_dphi, dbeta_dmu, dbeta_dphi);
    const double row[13] = {mu[i],
                            std::pow(mu[i], var_power) * phi,
                            cv2,
                            a,
                            beta,
                            log_beta,
                            da_dmu,
                            da_dphi,
                            dbeta_dmu,
                            dbeta_dphi,
                            beta * a / (a - 1.0),
                            beta * beta * a * (2.0 * a - 1.0) / ((a - 2.0) * (a - 1.0) * (a - 1.0)),
                            a};
    for (int j = 0; j < 13; ++j) out(i, j) = row[j];
  }
  Rcpp::colnames(out) = Rcpp::CharacterVector::create(
      "mu", "variance", "cv2", "a", "beta", "log_beta", "da_dmu", "da_dphi", "dbeta_dmu",
      "dbeta_dphi", "mean_check", "variance_check", "tail_index");
  return out;
}
