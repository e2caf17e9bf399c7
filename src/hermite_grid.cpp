// Conditional Hermite pipeline, first stages: cell probabilities given a node of
// an outcome's standardized factor projection (interval kernel), per-node log
// mixture factors (count cache) and per-node log-likelihoods reduced to three
// Hermite coefficients (L0 grid).
//
// Outcome i's latent normal is r_i x + s_i e with s_i = sqrt(1 - r_i^2), so given
// the node x the latent variable falls in the cell (t_(k-1), t_k] with probability
// Phi(b) - Phi(a), a = (t_(k-1) - x r_i) / s_i and b = (t_k - x r_i) / s_i.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "normal.h"
#include "parallel.h"

namespace {

// ---------------------------------------------------------------------------
// Interval kernel

struct IntervalArgs {
  const double* x;
  int U;
  const double* t_inner;
  int d0;
  const double* r;
  const double* s;
  // per-row output addresses: P, log P, dlogP/dr, dP/dr, dP/dx
  std::vector<double*> P, logP, dlogP_dr, dP_dr, dP_dx;
};

// One row of the interval tables: every node j and cell k.
void interval_row(const IntervalArgs& A, int i) {
  const double r = A.r[i], s = A.s[i], s3 = s * s * s;
  const int d0 = A.d0;
  double* P = A.P[i];
  double* logP = A.logP[i];
  double* dlP = A.dlogP_dr[i];
  double* dPr = A.dP_dr[i];
  double* dPx = A.dP_dx[i];
  for (int j = 0; j < A.U; ++j) {
    const double x = A.x[j];
    for (int k = 0; k < d0; ++k) {
      double a = -INFINITY, a_r = 0.0, a_x = 0.0;
      double b = INFINITY, b_r = 0.0, b_x = 0.0;
      if (k > 0) {
        // ds/dr = -r/s gives d(v/s)/dr = -x/s + v r / s^3
        const double v = A.t_inner[k - 1] - x * r;
        a = v / s;
        a_r = (-x) / s + (v * r) / s3;
        a_x = -r / s;
      }
      if (k < d0 - 1) {
        const double v = A.t_inner[k] - x * r;
        b = v / s;
        b_r = (-x) / s + (v * r) / s3;
        b_x = -r / s;
      }
      const double lp = travo_normal::log_interval_prob(a, b);
      const double p = std::isfinite(lp) ? std::exp(lp) : 0.0;
      const double o = travo_normal::interval_prob_dr(a, b, a_r, b_r);
      double t = std::isfinite(b) ? travo_normal::phi(b) * b_x : 0.0;
      if (std::isfinite(a)) t = t - travo_normal::phi(a) * a_x;
      const R_xlen_t e = static_cast<R_xlen_t>(k) + static_cast<R_xlen_t>(j) * d0;
      P[e] = p;
      logP[e] = lp;
      dPr[e] = std::isinf(o) ? 0.0 : o;
      dPx[e] = std::isinf(t) ? 0.0 : t;
      dlP[e] = (p > 0.0 && std::isfinite(o)) ? o / p : 0.0;
    }
  }
}

// ---------------------------------------------------------------------------
// Shared set-up helpers for the list-taking stages

// A list argument must hold at least K elements before element K-1 is read.
void need_length(const Rcpp::List& l, int K, const char* msg) {
  if (l.size() < K) Rcpp::stop(msg);
}

// Converts the 1-based obs_index to 0-based rows; every row must exist in every
// outcome's matrices, so the largest allowed row is the smallest n_i.
std::vector<int> zero_based_rows(const Rcpp::IntegerVector& obs_index) {
  std::vector<int> rows(static_cast<size_t>(obs_index.size()));
  for (R_xlen_t t = 0; t < obs_index.size(); ++t) {
    const int v = obs_index[t];
    rows[static_cast<size_t>(t)] = (v == NA_INTEGER) ? -1 : v - 1;
  }
  return rows;
}

bool rows_within(const std::vector<int>& rows, int n) {
  for (int b : rows)
    if (b < 0 || b >= n) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Count cache

struct CacheOutcome {
  int n = 0, d = 0, G = 0;
  bool zi = false;
  const double *A = nullptr, *c = nullptr, *Z = nullptr, *v = nullptr;
  const double *B = nullptr, *E = nullptr, *F = nullptr;
  double *logY = nullptr, *dlogY = nullptr, *dlogY_dx = nullptr;
  double *log0 = nullptr, *dlog0 = nullptr, *dlog0_dx = nullptr;
};

struct CacheArgs {
  std::vector<CacheOutcome> out;
  const int* rows;
  int m;
  double scale;
  bool grad;
  double L0;
};

// log of s * sum_k B[k, j] X[b, k] plus offset, with the r- and x-derivatives of
// that log when requested; a sum that is not positive and finite takes the floor.
inline void log_mixture(const double* X, int n, int b, const double* Bj, const double* Ej,
                        const double* Fj, int d, double s, bool grad, bool want_dx, double offset,
                        double L0, double& l, double& dl, double& dlx) {
  double S = 0.0, g = 0.0, h = 0.0;
  for (int k = 0; k < d; ++k) {
    const double xk = X[b + static_cast<R_xlen_t>(k) * n];
    S += Bj[k] * xk;
    if (grad) {
      g += xk * Ej[k];
      if (want_dx) h += xk * Fj[k];
    }
  }
  S = s * S;
  if (std::isfinite(S) && S > 0.0) {
    l = std::log(S) + offset;
    dl = grad ? (g * s) / S : 0.0;
    dlx = (grad && want_dx) ? (s * h) / S : 0.0;
  } else {
    l = offset + L0;
    dl = 0.0;
    dlx = 0.0;
  }
}

void cache_outcome(const CacheArgs& A, const CacheOutcome& o) {
  const int m = A.m, G = o.G, d = o.d;
  if (m == 0 || G == 0) return;
  // observation rows outside, nodes inside: the d strided entries of row b stay
  // in cache while every node uses them
  for (int t = 0; t < m; ++t) {
    const int b = A.rows[t];
    for (int j = 0; j < G; ++j) {
      const R_xlen_t col = static_cast<R_xlen_t>(j) * d;
      const double* Bj = o.B + col;
      const double* Ej = A.grad ? o.E + col : nullptr;
      const double* Fj = A.grad ? o.F + col : nullptr;
      const R_xlen_t e = t + static_cast<R_xlen_t>(j) * m;
      double l, dl, dlx;
      log_mixture(o.A, o.n, b, Bj, Ej, Fj, d, A.scale, A.grad, true, o.c[b], A.L0, l, dl, dlx);
      o.logY[e] = l;
      if (A.grad) {
        o.dlogY[e] = dl;
        o.dlogY_dx[e] = dlx;
      }
      if (o.zi) {
        log_mixture(o.Z, o.n, b, Bj, Ej, Fj, d, A.scale, A.grad, true, o.v[b], A.L0, l, dl, dlx);
        o.log0[e] = l;
        if (A.grad) {
          o.dlog0[e] = dl;
          o.dlog0_dx[e] = dlx;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// L0 grid

struct GridOutcome {
  int n = 0, d = 0;
  bool zi = false;
  const double *A = nullptr, *c = nullptr, *Z = nullptr, *v = nullptr;
  const double *B = nullptr, *E = nullptr, *p = nullptr;
  const int* y0 = nullptr;
  double *LH = nullptr, *dLH = nullptr;
};

struct GridArgs {
  std::vector<GridOutcome> out;
  const int* rows;
  int m, G;
  const double* W;  // node weights, G rows, columns 0..2 used
  double scale;
  bool grad;
  double L0;
  double *C0, *C1, *C2, *D0, *D1, *D2;  // m by K
};

constexpr double kPbHi = 0.999999999999;
constexpr double kPbLo = 1e-12;

void grid_outcome(const GridArgs& A, const GridOutcome& o, int i) {
  const int m = A.m, G = A.G, d = o.d;
  const double* w1 = A.W;
  const double* w2 = A.W + G;
  const double* w3 = A.W + 2 * static_cast<R_xlen_t>(G);
  for (int t = 0; t < m; ++t) {
    const int b = A.rows[t];
    double q = 0.0, logq = 0.0, a = 0.0;
    bool zero = false;
    if (o.zi) {
      // branch probability kept inside (0, 1) so both log terms stay finite
      q = o.p[b];
      if (!(q < kPbHi)) q = kPbHi;
      if (q <= kPbLo) q = kPbLo;
      logq = std::log(q);
      a = std::log1p(-q);
      zero = o.y0[b] != 0;
    }
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, e0 = 0.0, e1 = 0.0, e2 = 0.0;
    for (int j = 0; j < G; ++j) {
      const R_xlen_t col = static_cast<R_xlen_t>(j) * d;
      const double* Bj = o.B + col;
      const double* Ej = A.grad ? o.E + col : nullptr;
      double l, dl, unused;
      if (d < 1) {
        l = o.c[b] + A.L0;
        dl = 0.0;
      } else {
        log_mixture(o.A, o.n, b, Bj, Ej, nullptr, d, A.scale, A.grad, false, o.c[b], A.L0, l, dl,
                    unused);
      }
      if (o.zi) {
        if (!zero) {
          l = l + logq;
        } else {
          double l0, dl0;
          if (d < 1) {
            l0 = o.v[b] + A.L0;
            dl0 = 0.0;
          } else {
            log_mixture(o.Z, o.n, b, Bj, Ej, nullptr, d, A.scale, A.grad, false, o.v[b], A.L0, l0,
                        dl0, unused);
          }
          // log(q P0 + (1 - q)) by log-sum-exp of the two branches
          const double l1 = l0 + logq;
          const double M = (l1 > a) ? l1 : a;
          l = std::isfinite(M) ? M + std::log(std::exp(l1 - M) + std::exp(a - M)) : M;
          if (A.grad) dl = std::exp(l1 - l) * dl0;
        }
      }
      const R_xlen_t e = t + static_cast<R_xlen_t>(j) * m;
      o.LH[e] = l;
      if (A.grad) o.dLH[e] = dl;
      c0 += w1[j] * l;
      c1 += w2[j] * l;
      c2 += w3[j] * l;
      if (A.grad) {
        e0 += w1[j] * dl;
        e1 += w2[j] * dl;
        e2 += w3[j] * dl;
      }
    }
    const R_xlen_t e = t + static_cast<R_xlen_t>(i) * m;
    A.C0[e] = c0;
    A.C1[e] = c1;
    A.C2[e] = c2;
    if (A.grad) {
      A.D0[e] = e0;
      A.D1[e] = e1;
      A.D2[e] = e2;
    }
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List hermite_interval_kernel_cpp(Rcpp::NumericMatrix Psi, Rcpp::NumericVector x,
                                       Rcpp::NumericVector t_inner, int d0, int threads) {
  if (d0 <= 1 || t_inner.size() != static_cast<R_xlen_t>(d0) - 1)
    Rcpp::stop("hermite_interval_kernel_cpp: invalid d0/t_inner.");
  const R_xlen_t U = x.size();
  const int K = Psi.nrow(), L = Psi.ncol();
  if (U < 1 || K < 1 || L < 1) Rcpp::stop("hermite_interval_kernel_cpp: invalid dimensions.");
  if (U > INT_MAX) Rcpp::stop("hermite_interval_kernel_cpp: invalid dimensions.");

  Rcpp::NumericVector r(K), s(K);
  Rcpp::List OmegaT(K), logOmegaT(K), dlogOmegaT_dr(K), dOmegaT_dr(K), dOmegaT_dx(K);
  IntervalArgs A;
  A.x = x.begin();
  A.U = static_cast<int>(U);
  A.t_inner = t_inner.begin();
  A.d0 = d0;
  A.P.resize(K);
  A.logP.resize(K);
  A.dlogP_dr.resize(K);
  A.dP_dr.resize(K);
  A.dP_dx.resize(K);
  for (int i = 0; i < K; ++i) {
    double u = 0.0;
    for (int c = 0; c < L; ++c) u += Psi(i, c) * Psi(i, c);
    const double ri = std::sqrt(u);
    if (!(u >= 0.0 && std::isfinite(ri) && ri < 1.0))
      Rcpp::stop("hermite_interval_kernel_cpp: invalid loading row.");
    r[i] = ri;
    s[i] = std::sqrt(std::max(1.0 - u, 1e-14));
    Rcpp::NumericMatrix m1(d0, A.U), m2(d0, A.U), m3(d0, A.U), m4(d0, A.U), m5(d0, A.U);
    OmegaT[i] = m1;
    logOmegaT[i] = m2;
    dlogOmegaT_dr[i] = m3;
    dOmegaT_dr[i] = m4;
    dOmegaT_dx[i] = m5;
    A.P[i] = m1.begin();
    A.logP[i] = m2.begin();
    A.dlogP_dr[i] = m3.begin();
    A.dP_dr[i] = m4.begin();
    A.dP_dx[i] = m5.begin();
  }
  A.r = r.begin();
  A.s = s.begin();

  const int W = vorn_parallel::worker_count(K, threads);
  vorn_parallel::parallel_chunks(K, W, [&A](int begin, int end, int) {
    for (int i = begin; i < end; ++i) interval_row(A, i);
  });

  return Rcpp::List::create(
      Rcpp::Named("Psi") = Psi, Rcpp::Named("r") = r, Rcpp::Named("s") = s,
      Rcpp::Named("OmegaT_list") = OmegaT, Rcpp::Named("logOmegaT_list") = logOmegaT,
      Rcpp::Named("dlogOmegaT_dr_list") = dlogOmegaT_dr,
      Rcpp::Named("dOmegaT_dr_list") = dOmegaT_dr, Rcpp::Named("dOmegaT_dx_list") = dOmegaT_dx);
}

// [[Rcpp::export]]
Rcpp::List hermite_count_cache_cpp(Rcpp::List I_y_list, Rcpp::List log_offset_y_list,
                                   Rcpp::List I_0_list, Rcpp::List log_offset_0_list,
                                   Rcpp::List Omega_list, Rcpp::List dOmega_dr_list,
                                   Rcpp::List dOmega_dx_list, Rcpp::LogicalVector zero_inflation,
                                   Rcpp::IntegerVector obs_index, double scale, bool grad,
                                   double eps, int threads) {
  const int K = static_cast<int>(I_y_list.size());
  if (zero_inflation.size() != K) Rcpp::stop("hermite_count_cache_cpp: zero_inflation mismatch.");
  bool any_zi = false;
  for (int i = 0; i < K; ++i) any_zi = any_zi || zero_inflation[i] != 0;
  const char* short_msg = "hermite_count_cache_cpp: input list shorter than I_y_list.";
  need_length(log_offset_y_list, K, short_msg);
  need_length(Omega_list, K, short_msg);
  if (grad) {
    need_length(dOmega_dr_list, K, short_msg);
    need_length(dOmega_dx_list, K, short_msg);
  }
  if (any_zi) {
    need_length(I_0_list, K, short_msg);
    need_length(log_offset_0_list, K, short_msg);
  }
  if (obs_index.size() > INT_MAX) Rcpp::stop("hermite_count_cache_cpp: dimension mismatch.");
  const std::vector<int> rows = zero_based_rows(obs_index);
  const int m = static_cast<int>(rows.size());

  Rcpp::List logY(K), dlogY(K), dlogY_dx(K), log0(K), dlog0(K), dlog0_dx(K);
  // converted arguments stay alive (and protected) until the workers are done
  std::vector<Rcpp::NumericMatrix> keep_m;
  std::vector<Rcpp::NumericVector> keep_v;
  CacheArgs A;
  A.out.resize(K);
  for (int i = 0; i < K; ++i) {
    CacheOutcome& o = A.out[i];
    Rcpp::NumericMatrix Ai = I_y_list[i];
    Rcpp::NumericMatrix Bi = Omega_list[i];
    Rcpp::NumericVector ci = log_offset_y_list[i];
    if (Ai.ncol() != Bi.nrow() || ci.size() != Ai.nrow())
      Rcpp::stop("hermite_count_cache_cpp: dimension mismatch.");
    if (!rows_within(rows, Ai.nrow()))
      Rcpp::stop("hermite_count_cache_cpp: obs_index out of range.");
    o.n = Ai.nrow();
    o.d = Ai.ncol();
    o.G = Bi.ncol();
    o.A = Ai.begin();
    o.B = Bi.begin();
    o.c = ci.begin();
    keep_m.push_back(Ai);
    keep_m.push_back(Bi);
    keep_v.push_back(ci);
    Rcpp::NumericMatrix ly(m, o.G);
    logY[i] = ly;
    o.logY = ly.begin();
    if (grad) {
      Rcpp::NumericMatrix Ei = dOmega_dr_list[i];
      Rcpp::NumericMatrix Fi = dOmega_dx_list[i];
      if (Ei.nrow() != Bi.nrow() || Ei.ncol() != Bi.ncol() || Fi.nrow() != Bi.nrow() ||
          Fi.ncol() != Bi.ncol())
        Rcpp::stop("hermite_count_cache_cpp: dOmega shape mismatch.");
      o.E = Ei.begin();
      o.F = Fi.begin();
      keep_m.push_back(Ei);
      keep_m.push_back(Fi);
      Rcpp::NumericMatrix g1(m, o.G), g2(m, o.G);
      dlogY[i] = g1;
      dlogY_dx[i] = g2;
      o.dlogY = g1.begin();
      o.dlogY_dx = g2.begin();
    }
    o.zi = zero_inflation[i] != 0;
    if (o.zi) {
      Rcpp::NumericMatrix Zi = I_0_list[i];
      Rcpp::NumericVector vi = log_offset_0_list[i];
      if (Zi.nrow() != Ai.nrow() || Zi.ncol() != Ai.ncol() || vi.size() != Ai.nrow())
        Rcpp::stop("hermite_count_cache_cpp: zero-part shape mismatch.");
      o.Z = Zi.begin();
      o.v = vi.begin();
      keep_m.push_back(Zi);
      keep_v.push_back(vi);
      Rcpp::NumericMatrix z0(m, o.G);
      log0[i] = z0;
      o.log0 = z0.begin();
      if (grad) {
        Rcpp::NumericMatrix z1(m, o.G), z2(m, o.G);
        dlog0[i] = z1;
        dlog0_dx[i] = z2;
        o.dlog0 = z1.begin();
        o.dlog0_dx = z2.begin();
      }
    }
  }
  A.rows = rows.data();
  A.m = m;
  A.scale = scale;
  A.grad = grad;
  A.L0 = std::log(eps);

  const int W = vorn_parallel::worker_count(K, threads);
  vorn_parallel::parallel_chunks(K, W, [&A](int begin, int end, int) {
    for (int i = begin; i < end; ++i) cache_outcome(A, A.out[i]);
  });

  return Rcpp::List::create(Rcpp::Named("logY") = logY, Rcpp::Named("dlogY") = dlogY,
                            Rcpp::Named("dlogY_dx") = dlogY_dx, Rcpp::Named("log0") = log0,
                            Rcpp::Named("dlog0") = dlog0, Rcpp::Named("dlog0_dx") = dlog0_dx);
}

// [[Rcpp::export]]
Rcpp::List hermite_grid_L0_cpp(Rcpp::List I_y_list, Rcpp::List log_offset_y_list,
                               Rcpp::List I_0_list, Rcpp::List log_offset_0_list,
                               Rcpp::List Omega_list, Rcpp::List dOmega_dr_list, Rcpp::List pb_list,
                               Rcpp::List y0_list, Rcpp::LogicalVector zero_inflation,
                               Rcpp::IntegerVector obs_index, Rcpp::NumericMatrix node_weights,
                               double scale, bool grad, double eps, int threads) {
  const int K = static_cast<int>(I_y_list.size());
  const int G = node_weights.nrow();
  if (node_weights.ncol() < 3 || zero_inflation.size() != K || obs_index.size() > INT_MAX)
    Rcpp::stop("hermite_grid_L0_cpp: invalid dimensions.");
  bool any_zi = false;
  for (int i = 0; i < K; ++i) any_zi = any_zi || zero_inflation[i] != 0;
  const char* short_msg = "hermite_grid_L0_cpp: input list shorter than I_y_list.";
  need_length(log_offset_y_list, K, short_msg);
  need_length(Omega_list, K, short_msg);
  if (grad) need_length(dOmega_dr_list, K, short_msg);
  if (any_zi) {
    need_length(I_0_list, K, short_msg);
    need_length(log_offset_0_list, K, short_msg);
    need_length(pb_list, K, short_msg);
    need_length(y0_list, K, short_msg);
  }
  const std::vector<int> rows = zero_based_rows(obs_index);
  const int m = static_cast<int>(rows.size());

  Rcpp::NumericMatrix C0(m, K), C1(m, K), C2(m, K), D0(m, K), D1(m, K), D2(m, K);
  Rcpp::List LH(K), dLH(K), FPB(K);
  std::vector<Rcpp::NumericMatrix> keep_m;
  std::vector<Rcpp::NumericVector> keep_v;
  std::vector<Rcpp::LogicalVector> keep_l;
  GridArgs A;
  A.out.resize(K);
  for (int i = 0; i < K; ++i) {
    GridOutcome& o = A.out[i];
    Rcpp::NumericMatrix Ai = I_y_list[i];
    Rcpp::NumericMatrix Bi = Omega_list[i];
    Rcpp::NumericVector ci = log_offset_y_list[i];
    Rcpp::NumericMatrix lh(m, G);
    LH[i] = lh;
    if (Ai.ncol() != Bi.nrow() || Bi.ncol() != G)
      Rcpp::stop("hermite_grid_L0_cpp: Iy/Omega mismatch.");
    if (ci.size() != Ai.nrow()) Rcpp::stop("hermite_grid_L0_cpp: log offset length mismatch.");
    if (!rows_within(rows, Ai.nrow())) Rcpp::stop("hermite_grid_L0_cpp: obs_index out of range.");
    o.n = Ai.nrow();
    o.d = Ai.ncol();
    o.A = Ai.begin();
    o.B = Bi.begin();
    o.c = ci.begin();
    o.LH = lh.begin();
    keep_m.push_back(Ai);
    keep_m.push_back(Bi);
    keep_v.push_back(ci);
    if (grad) {
      Rcpp::NumericMatrix Ei = dOmega_dr_list[i];
      if (Ei.nrow() != Bi.nrow() || Ei.ncol() != Bi.ncol())
        Rcpp::stop("hermite_grid_L0_cpp: dOmega shape mismatch.");
      o.E = Ei.begin();
      keep_m.push_back(Ei);
      Rcpp::NumericMatrix dl(m, G);
      dLH[i] = dl;
      o.dLH = dl.begin();
    }
    o.zi = zero_inflation[i] != 0;
    if (o.zi) {
      Rcpp::NumericMatrix Zi = I_0_list[i];
      Rcpp::NumericVector vi = log_offset_0_list[i];
      Rcpp::NumericVector pi = pb_list[i];
      Rcpp::LogicalVector yi = y0_list[i];
      if (Zi.nrow() != Ai.nrow() || Zi.ncol() != Ai.ncol() || vi.size() != Ai.nrow() ||
          pi.size() != Ai.nrow() || yi.size() != Ai.nrow())
        Rcpp::stop("hermite_grid_L0_cpp: zero-part shape mismatch.");
      o.Z = Zi.begin();
      o.v = vi.begin();
      o.p = pi.begin();
      o.y0 = yi.begin();
      keep_m.push_back(Zi);
      keep_v.push_back(vi);
      keep_v.push_back(pi);
      keep_l.push_back(yi);
    }
  }
  A.rows = rows.data();
  A.m = m;
  A.G = G;
  A.W = node_weights.begin();
  A.scale = scale;
  A.grad = grad;
  A.L0 = std::log(eps);
  A.C0 = C0.begin();
  A.C1 = C1.begin();
  A.C2 = C2.begin();
  A.D0 = D0.begin();
  A.D1 = D1.begin();
  A.D2 = D2.begin();

  const int W = vorn_parallel::worker_count(K, threads);
  vorn_parallel::parallel_chunks(K, W, [&A](int begin, int end, int) {
    for (int i = begin; i < end; ++i) grid_outcome(A, A.out[i], i);
  });

  Rcpp::NumericMatrix dC1_dPB(m, K), dC2_dPB(m, K);
  return Rcpp::List::create(Rcpp::Named("C0") = C0, Rcpp::Named("C1") = C1, Rcpp::Named("C2") = C2,
                            Rcpp::Named("D0") = D0, Rcpp::Named("D1") = D1, Rcpp::Named("D2") = D2,
                            Rcpp::Named("LH") = LH, Rcpp::Named("dLH") = dLH,
                            Rcpp::Named("FPB") = FPB, Rcpp::Named("dC1_dPB") = dC1_dPB,
                            Rcpp::Named("dC2_dPB") = dC2_dPB);
}
