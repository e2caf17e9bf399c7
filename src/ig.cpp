// Inverse-Gaussian mixing.
//
// The Poisson-inverse-Gaussian probability of a count has a closed form through
// a Bessel function of half-integer order.  Every finite cell [F^-1(k/d),
// F^-1((k+1)/d)] is integrated by the caller's Gauss-Legendre rule; the unbounded
// last cell is the closed-form total minus the finite cells, so no infinite range
// is ever integrated.
#include <Rcpp.h>

#include <vector>

#include "cell_boundary.h"
#include "mixing_params.h"

namespace {

// Splits the probability of each count over d equally likely cells of an inverse-Gaussian mixing
// variable, giving one row per observation and one column per cell. Both exported routines take
// the closed-form total, find the cell boundaries by quantiles, integrate the first d - 1 cells
// and obtain the last by subtraction. The gradient routine also differentiates the boundaries,
// which move with mu and phi, and must do so before it integrates the cells. The boundary buffers
// are reused, so they are refilled for each observation.
void check_ig_call(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu, double phi, int d,
                   int var_power, const Rcpp::NumericVector& leg_nodes,
                   const Rcpp::NumericVector& leg_weights) {
  travo_cells::check_mu_z_lengths(mu.size(), z.size());
  travo_cells::check_family_scalars(phi, d, var_power, "phi must be positive.",
                                    "d must be positive.");
  if (d != 1 && leg_nodes.size() == 0)
    Rcpp::stop("leg_nodes and leg_weights must be supplied when d > 1.");
  // one weight per node: the rule is read at the nodes' indices
  if (leg_weights.size() != leg_nodes.size())
    Rcpp::stop("leg_nodes and leg_weights must have the same length.");
}

// Runs inside the observation loop, so a bad value stops the call when its row is reached. An NA
// count is the smallest int and fails the sign test; NA, NaN and infinite means fail the
// finiteness test.
void check_ig_obs(int z, double mu) {
  if (z < 0) Rcpp::stop("z must be nonnegative.");
  if (!std::isfinite(mu) || mu <= 0.0) Rcpp::stop("mu must be positive.");
}

// Inner cell boundaries q[j] = F^-1(j/d), j = 1..d-1, with q[0] = 0.
void ig_boundaries(double mu, double lambda, int d, std::vector<double>& q) {
  // With d = 4 the cuts are the quantiles at 0.25, 0.5 and 0.75. q[d] is not set, as the last cell
  // has no finite upper end.
  q[0] = 0.0;
  for (int j = 1; j < d; ++j)
    q[j] = travo::ig_quantile_one(static_cast<double>(j) / d, mu, lambda);
}

// log of the IG density at a boundary, floored at log(prob_floor); the boundary
// itself is held at prob_floor or above before its log is taken.
double ig_boundary_density(double b, double mu, double lambda, double prob_floor) {
  const double bb = travo::max_nan_loses(prob_floor, b);
  // At b = mu = lambda = 1 the last two terms vanish, leaving -0.919, a density of 0.399.
  const double ld = (std::log(lambda) - travo::kLogTwoPi) * 0.5 - 1.5 * std::log(bb) -
                    lambda * (bb - mu) * (bb - mu) / (2.0 * mu * mu * bb);
  return std::exp(travo::max_nan_loses(std::log(prob_floor), ld));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix I_ig_mu_phi_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi,
                                    int d, int var_power, Rcpp::NumericVector leg_nodes,
                                    Rcpp::NumericVector leg_weights, bool log, double unused_1,
                                    double unused_2, double prob_floor) {
  (void)unused_1;
  (void)unused_2;
  check_ig_call(z, mu, phi, d, var_power, leg_nodes, leg_weights);
  const R_xlen_t n = z.size();
  const int M = static_cast<int>(leg_nodes.size());
  const double* x = leg_nodes.begin();
  const double* w = leg_weights.begin();
  // Column-major storage puts cell k of observation i at i + k * n.
  Rcpp::NumericMatrix out(n, d);
  double* po = out.begin();
  std::vector<double> q(static_cast<size_t>(d) + 1);
  for (R_xlen_t i = 0; i < n; ++i) {
    check_ig_obs(z[i], mu[i]);
    double lP, gm, gp;
    travo::ig_I_d1_closed_log_grad_one(z[i], mu[i], phi, var_power, lP, gm, gp);
    const double P = std::exp(lP);
    if (d == 1) {
      // The floor applies to the log result alone; on the plain scale P is returned as computed.
      po[i] = log ? std::log(travo::max_nan_loses(prob_floor, P)) : P;
      continue;
    }
    // The inverse Gaussian has variance mu^3 / lambda, so this choice makes it phi * mu^var_power.
    // For mu = 2, phi = 0.5 and var_power = 2, lambda is 4 and the variance 8 / 4 = 2 = 0.5 * 2^2.
    const double lambda = std::pow(mu[i], 3.0 - var_power) / phi;
    ig_boundaries(mu[i], lambda, d, q);
    double sum = 0.0;
    for (int k = 0; k < d - 1; ++k) {
      double v, dm, dp;
      // The four zeros stand where the gradient routine passes boundary derivatives. Just the
      // value v is used here.
      travo::ig_finite_interval_one(z[i], mu[i], phi, var_power, q[k], q[k + 1], 0.0, 0.0, 0.0,
                                    0.0, x, w, M, v, dm, dp);
      po[i + k * n] = v;
      sum += v;
    }
    // Rounding or quadrature error can push the finite cells' sum past P, so the difference is
    // floored. The row then adds up to slightly more than P.
    po[i + (d - 1) * n] = travo::max_nan_loses(prob_floor, P - sum);
    // Logs are taken last because the subtraction needs the cells on the plain scale.
    if (log)
      for (int k = 0; k < d; ++k)
        po[i + k * n] = std::log(travo::max_nan_loses(prob_floor, po[i + k * n]));
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::List I_ig_mu_phi_grad_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi, int d,
                                int var_power, Rcpp::NumericVector leg_nodes,
                                Rcpp::NumericVector leg_weights, double unused_1, double unused_2,
                                double prob_floor) {
  (void)unused_1;
  (void)unused_2;
  check_ig_call(z, mu, phi, d, var_power, leg_nodes, leg_weights);
  const R_xlen_t n = z.size();
  const int M = static_cast<int>(leg_nodes.size());
  const double* x = leg_nodes.begin();
  const double* w = leg_weights.begin();
  Rcpp::NumericMatrix prob(n, d), d_mu(n, d), d_phi(n, d);
  double *pp = prob.begin(), *pm = d_mu.begin(), *pf = d_phi.begin();
  // boundaries and their mu, phi derivatives (db/dtheta = -dF/dtheta / density)
  std::vector<double> q(static_cast<size_t>(d) + 1), qm(static_cast<size_t>(d) + 1),
      qf(static_cast<size_t>(d) + 1);
  const double log_floor = std::log(prob_floor);
  for (R_xlen_t i = 0; i < n; ++i) {
    check_ig_obs(z[i], mu[i]);
    double l, gm, gp;
    travo::ig_I_d1_closed_log_grad_one(z[i], mu[i], phi, var_power, l, gm, gp);
    // The total is floored before use here, unlike in the value routine, so for d = 1 the two can
    // differ when the probability is below prob_floor.
    const double P = std::exp(travo::max_nan_loses(log_floor, l));
    // gm and gp are derivatives of the log probability, hence the factor P: gm = -0.5 with P = 0.2
    // gives -0.1.
    const double dP_dmu = gm * P, dP_dphi = gp * P;
    if (d == 1) {
      pp[i] = P;
      pm[i] = dP_dmu;
      pf[i] = dP_dphi;
      continue;
    }
    const double lambda = std::pow(mu[i], 3.0 - var_power) / phi;
    ig_boundaries(mu[i], lambda, d, q);
    // The first cell starts at 0 whatever the parameters, so its lower end does not move.
    qm[0] = qf[0] = 0.0;
    for (int j = 1; j < d; ++j) {
      const double b = q[j];
      // A quantile that came out as zero or not finite is treated as a fixed boundary, with zero
      // derivatives.
      if (std::isfinite(b) && b > 0.0) {
        double Fm, Ff;
        travo::ig_cdf_deriv_one(b, mu[i], phi, var_power, Fm, Ff);
        const double rho = ig_boundary_density(b, mu[i], lambda, prob_floor);
        // Differentiating F(q; mu) = j / d with the level held fixed gives Fm + rho * dq = 0. For
        // Fm = -0.2 and rho = 0.4 the boundary moves by 0.5 per unit of mu. The floor on the
        // density keeps the divisor from vanishing.
        qm[j] = -Fm / rho;
        qf[j] = -Ff / rho;
      } else {
        qm[j] = qf[j] = 0.0;
      }
    }
    double sp = 0.0, sm = 0.0, sf = 0.0;
    for (int k = 0; k < d - 1; ++k) {
      double v, dm, dp;
      // The upper cut of cell k is the lower cut of cell k + 1, and both calls receive the same
      // derivatives for it.
      travo::ig_finite_interval_one(z[i], mu[i], phi, var_power, q[k], q[k + 1], qm[k], qm[k + 1],
                                    qf[k], qf[k + 1], x, w, M, v, dm, dp);
      pp[i + k * n] = v;
      pm[i + k * n] = dm;
      pf[i + k * n] = dp;
      sp += v;
      sm += dm;
      sf += dp;
    }
    pp[i + (d - 1) * n] = travo::max_nan_loses(prob_floor, P - sp);
    // The derivatives get no floor, since they may have either sign; across the cells they add up
    // to the derivative of the total.
    pm[i + (d - 1) * n] = dP_dmu - sm;
    pf[i + (d - 1) * n] = dP_dphi - sf;
  }
  return Rcpp::List::create(Rcpp::Named("prob") = prob, Rcpp::Named("d_mu") = d_mu,
                            Rcpp::Named("d_phi") = d_phi);
}
