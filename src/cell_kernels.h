// Pieces shared by the cell kernels of the mixing families: the per-observation
// check, the log-sum-exp of a cell's node terms with its gradient sums, and the
// Gauss-Laguerre cell sums of the families whose log Poisson rate at a node is
// a t + b (log-logistic, Weibull), t a per-call table of the mapped nodes.
//
// R-free: the checks return the message of the first failed condition (null when
// all hold) and the boundary (cell_boundary.h) raises it on the calling thread;
// everything else only reads and writes plain memory.
#ifndef TRAVO_CELL_KERNELS_H
#define TRAVO_CELL_KERNELS_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace travo_cells {

// One observation of a cell kernel: a count and a positive finite mean (a
// missing count is R's integer NA, which is negative).
inline const char* count_obs_error(int z, double mu) {
  if (z < 0) return "z must contain nonnegative integers.";
  if (!std::isfinite(mu) || mu <= 0.0) return "mu must contain positive finite values.";
  return nullptr;
}

// log Pois(z | e^eta), lz = log z!; z = 0 keeps 0 * eta out of the sum.
inline double log_pois(int z, double eta, double lz) {
  return (z != 0 ? z * eta : 0.0) - std::exp(eta) - lz;
}

// log sum_m e^T[m]; -Inf when no term is finite.
inline double log_sum_exp(const double* T, int M) {
  double Mx = -std::numeric_limits<double>::infinity();
  for (int m = 0; m < M; ++m)
    if (T[m] > Mx) Mx = T[m];
  double v = -std::numeric_limits<double>::infinity();
  if (std::isfinite(Mx)) {
    double S = 0.0;
    for (int m = 0; m < M; ++m) S += std::exp(T[m] - Mx);
    if (S > 0.0) v = Mx + std::log(S);
  }
  return v;
}

// sp = sum_m e^T[m], sm = sum_m e^T[m] gm[m], sf = sum_m e^T[m] gf[m], scaled by
// the largest term; all 0 when no term is finite.
inline void exp_weighted_sums(const double* T, const double* gm, const double* gf, int M,
                              double& sp, double& sm, double& sf) {
  double Mx = -std::numeric_limits<double>::infinity();
  for (int m = 0; m < M; ++m)
    if (T[m] > Mx) Mx = T[m];
  sp = sm = sf = 0.0;
  if (std::isfinite(Mx)) {
    for (int m = 0; m < M; ++m) {
      const double e = std::exp(T[m] - Mx);
      sp += e;
      sm += e * gm[m];
      sf += e * gf[m];
    }
    const double scale = std::exp(Mx);
    sp *= scale;
    sm *= scale;
    sf *= scale;
  }
}

// ---------------------------------------------------------------------------
// Gauss-Laguerre cells.  Node m of cell c stands at t[c + m d]; its log weight
// within the cell is log w_m - log d.

// The rule (M nodes, Mw weights) and the probability floor; length_msg is the
// caller's message for missing or unequal node and weight vectors.
inline const char* laguerre_rule_error(const double* nodes, std::ptrdiff_t M,
                                       const double* weights, std::ptrdiff_t Mw, double eps_u,
                                       const char* length_msg) {
  if (M == 0 || M != Mw) return length_msg;
  if (!std::isfinite(eps_u) || eps_u <= 0.0 || eps_u >= 0.5) return "eps_u must lie in (0, 0.5).";
  for (std::ptrdiff_t m = 0; m < M; ++m) {
    if (!std::isfinite(nodes[m]) || nodes[m] < 0.0)
      return "lag_nodes must be finite and nonnegative.";
    if (!std::isfinite(weights[m]) || weights[m] <= 0.0)
      return "lag_weights must be positive and finite.";
  }
  return nullptr;
}

// Node table, log weights and node scratch of one call; the family fills t.
struct LaguerreCells {
  int M, d;
  double log_d;
  std::vector<double> t, lw, T, gm, gf;

  LaguerreCells(const double* weights, int M_, int d_)
      : M(M_),
        d(d_),
        log_d(std::log(static_cast<double>(d_))),
        t(static_cast<size_t>(d_) * M_),
        lw(M_),
        T(M_),
        gm(M_),
        gf(M_) {
    for (int m = 0; m < M; ++m) lw[m] = std::log(weights[m]);
  }

  // log of cell c's probability, sum_m (w_m / d) Pois(z | e^(a t + b)).
  double cell_log(int c, int z, double lz, double a, double b) {
    for (int m = 0; m < M; ++m) {
      const double eta = t[c + static_cast<size_t>(m) * d] * a + b;
      double lp = -std::numeric_limits<double>::infinity();
      if (std::isfinite(eta) && eta <= 700.0) lp = log_pois(z, eta, lz);
      T[m] = lw[m] - log_d + lp;
    }
    return log_sum_exp(T.data(), M);
  }

  // Cell c's probability sp and its mu, phi derivatives sm, sf.  The log rate
  // moves with a by d eta / da = t + deta_shift; inv_mu = 1 / mu is its direct
  // mu-derivative.
  void cell_grad(int c, int z, double lz, double a, double b, double inv_mu, double da_dmu,
                 double da_dphi, double deta_shift, double& sp, double& sm, double& sf) {
    for (int m = 0; m < M; ++m) {
      const double tc = t[c + static_cast<size_t>(m) * d];
      const double eta = a * tc + b;
      double lp = -std::numeric_limits<double>::infinity();
      gm[m] = gf[m] = 0.0;
      if (std::isfinite(eta) && eta <= 700.0) {
        const double lam = std::exp(eta);
        lp = (z != 0 ? z * eta : 0.0) - lam - lz;
        const double s = z - lam, deta_da = tc + deta_shift;
        gm[m] = (inv_mu + da_dmu * deta_da) * s;
        gf[m] = da_dphi * deta_da * s;
      }
      T[m] = lw[m] - log_d + lp;
    }
    exp_weighted_sums(T.data(), gm.data(), gf.data(), M, sp, sm, sf);
  }
};

}  // namespace travo_cells

#endif  // TRAVO_CELL_KERNELS_H
