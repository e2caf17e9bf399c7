// Boundary of the cell kernels (calling thread only): the R errors of the
// observation and rule checks of cell_kernels.h, and the Gauss-Laguerre cell
// drivers that read R vectors and build the R results.
#ifndef TRAVO_CELL_BOUNDARY_H
#define TRAVO_CELL_BOUNDARY_H

#include <Rcpp.h>

#include <cmath>
#include <cstddef>

#include "boundary.h"
#include "cell_kernels.h"
#include "mixing_params.h"

namespace travo_cells {

using travo_boundary::raise_if;

// length(mu) = length(z), the first check of every family cell routine.
inline void check_mu_z_lengths(R_xlen_t mu_len, R_xlen_t z_len) {
  if (mu_len != z_len) Rcpp::stop("length(mu) must equal length(z).");
}

// The scalar checks shared by the family cell routines, in this order: phi
// positive and finite, d >= 1, var_power one of 1, 2, 3.  phi_msg and d_msg are
// the routine's own wording.
inline void check_family_scalars(double phi, int d, int var_power, const char* phi_msg,
                                 const char* d_msg) {
  if (!std::isfinite(phi) || phi <= 0.0) Rcpp::stop(phi_msg);
  if (d < 1) Rcpp::stop(d_msg);
  if (!travo::var_power_ok(var_power)) Rcpp::stop("var_power must be one of 1, 2, or 3.");
}

inline void check_count_obs(int z, double mu) { raise_if(count_obs_error(z, mu)); }

inline void check_laguerre_rule(const Rcpp::NumericVector& lag_nodes,
                                const Rcpp::NumericVector& lag_weights, double eps_u,
                                const char* length_msg) {
  raise_if(laguerre_rule_error(lag_nodes.begin(), lag_nodes.size(), lag_weights.begin(),
                               lag_weights.size(), eps_u, length_msg));
}

// The log rate of one observation, a t + b, and the a-derivatives the gradient
// kernel needs (see LaguerreCells::cell_grad).
struct LaguerreObs {
  double a = 0.0, b = 0.0, da_dmu = 0.0, da_dphi = 0.0, deta_shift = 0.0;
};

// Cell probabilities (or their logs) of every observation.  table(x, M, d,
// eps_u, t) fills the family's node table; map(mu, phi, var_power, false) solves
// one observation's parameters (a and b are enough).  Runs on the calling thread:
// the checks and the family map may raise R errors.
template <class Table, class Map>
Rcpp::NumericMatrix laguerre_cells(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu,
                                   double phi, int d, int var_power,
                                   const Rcpp::NumericVector& lag_nodes,
                                   const Rcpp::NumericVector& lag_weights, bool log,
                                   double eps_u, Table table, Map map) {
  const R_xlen_t n = z.size();
  const int M = static_cast<int>(lag_nodes.size());
  LaguerreCells cells(lag_weights.begin(), M, d);
  table(lag_nodes.begin(), M, d, eps_u, cells.t);

  Rcpp::NumericMatrix out(n, d);
  double* po = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    check_count_obs(z[i], mu[i]);
    const LaguerreObs p = map(mu[i], phi, var_power, false);
    const int zi = z[i];
    const double lz = R::lgammafn(zi + 1.0);
    for (int c = 0; c < d; ++c) {
      const double v = cells.cell_log(c, zi, lz, p.a, p.b);
      po[i + c * n] = log ? v : std::exp(v);
    }
  }
  return out;
}

// Cell probabilities with their mu and phi derivatives; map(mu, phi, var_power,
// true) also fills the a-derivatives.
template <class Table, class Map>
Rcpp::List laguerre_cells_grad(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu,
                               double phi, int d, int var_power,
                               const Rcpp::NumericVector& lag_nodes,
                               const Rcpp::NumericVector& lag_weights, double eps_u, Table table,
                               Map map) {
  const R_xlen_t n = z.size();
  const int M = static_cast<int>(lag_nodes.size());
  LaguerreCells cells(lag_weights.begin(), M, d);
  table(lag_nodes.begin(), M, d, eps_u, cells.t);

  Rcpp::NumericMatrix prob(n, d), d_mu(n, d), d_phi(n, d);
  double *pp = prob.begin(), *pm = d_mu.begin(), *pf = d_phi.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    check_count_obs(z[i], mu[i]);
    const LaguerreObs p = map(mu[i], phi, var_power, true);
    const int zi = z[i];
    const double lz = R::lgammafn(zi + 1.0);
    for (int c = 0; c < d; ++c) {
      const R_xlen_t k = i + c * n;
      cells.cell_grad(c, zi, lz, p.a, p.b, 1.0 / mu[i], p.da_dmu, p.da_dphi, p.deta_shift, pp[k],
                      pm[k], pf[k]);
    }
  }
  return Rcpp::List::create(Rcpp::Named("prob") = prob, Rcpp::Named("d_mu") = d_mu,
                            Rcpp::Named("d_phi") = d_phi);
}

}  // namespace travo_cells

#endif  // TRAVO_CELL_BOUNDARY_H
