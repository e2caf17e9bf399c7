// Boundary of the fit evaluators (calling thread only): the argument checks that
// the product-grid evaluator (fit_grid.cpp) and the per-site adaptive evaluator
// (fit_adaptive.cpp) share, with their messages.  Each routine calls them in the
// order of its messages, its own checks (nodes, placements, rules) in between.
#ifndef TRAVO_FIT_BOUNDARY_H
#define TRAVO_FIT_BOUNDARY_H

#include <Rcpp.h>

#include <cmath>
#include <vector>

namespace fit_boundary {

// Sizes of a fit call: n observations, K outcomes, p count factors.
struct Sizes {
  int n = 0, K = 0, p = 0;
};

// The leading checks, in this order: Y at least 1 x 1, d - 1 finite increasing
// inner thresholds, zero_kind 0, 1 or 2, one slot and one row of Psi per outcome.
inline Sizes check_head(const Rcpp::IntegerMatrix& Y, const Rcpp::NumericVector& t_inner, int d,
                        int zero_kind, const Rcpp::IntegerVector& slot,
                        const Rcpp::NumericMatrix& Psi) {
  Sizes s;
  s.n = Y.nrow();
  s.K = Y.ncol();
  if (s.n < 1 || s.K < 1) Rcpp::stop("'Y' must have at least one row and one column.");
  if (d < 1 || t_inner.size() != d - 1) Rcpp::stop("'t_inner' must have d - 1 entries.");
  for (int c = 0; c + 1 < d; ++c)
    if (!std::isfinite(t_inner[c]) || (c > 0 && t_inner[c] <= t_inner[c - 1]))
      Rcpp::stop("'t_inner' must be finite and increasing.");
  if (zero_kind < 0 || zero_kind > 2) Rcpp::stop("'zero_kind' must be 0, 1 or 2.");
  if (slot.size() != s.K) Rcpp::stop("'slot' must have K entries.");
  s.p = Psi.ncol();
  if (Psi.nrow() != s.K) Rcpp::stop("'Psi' must have K rows.");
  return s;
}

// Stops with msg unless every row of M has squared norm below 1 (NaN fails).
inline void check_rows_below_one(const Rcpp::NumericMatrix& M, const char* msg) {
  for (int r = 0; r < M.nrow(); ++r) {
    double r2 = 0.0;
    for (int l = 0; l < M.ncol(); ++l) r2 += M(r, l) * M(r, l);
    if (!(r2 < 1.0)) Rcpp::stop(msg);
  }
}

inline void check_matrix(const Rcpp::NumericMatrix& x, int rows, int cols, const char* name) {
  if (x.nrow() != rows || x.ncol() != cols)
    Rcpp::stop("'%s' must be a %d x %d matrix.", name, rows, cols);
}

// The outcome checks, in this order: each slot 0 or the outcome's zero part (a
// row of the m rows of Rho with zero factors, 1 with a fixed zero part), the
// counts non-negative, and zpar n x K with a zero part.  Returns which outcomes
// are zero-inflated.
inline std::vector<bool> check_outcomes(const Rcpp::IntegerMatrix& Y,
                                        const Rcpp::IntegerVector& slot, int zero_kind, int m,
                                        const Rcpp::NumericMatrix& zpar) {
  const int n = Y.nrow(), K = Y.ncol();
  std::vector<bool> zi(K);
  for (int k = 0; k < K; ++k) {
    const int sk = slot[k];
    if (sk == NA_INTEGER || sk < 0 || (zero_kind == 0 && sk != 0) || (zero_kind == 2 && sk > m) ||
        (zero_kind == 1 && sk > 1))
      Rcpp::stop("'slot' must give 0 or the zero part of each outcome.");
    zi[k] = sk > 0;
  }
  for (R_xlen_t i = 0; i < Y.size(); ++i)
    if (Y[i] == NA_INTEGER || Y[i] < 0) Rcpp::stop("'Y' must hold non-negative counts.");
  if (zero_kind != 0) check_matrix(zpar, n, K, "zpar");
  return zi;
}

// Views of a list of K numeric n x d matrices; elements not `needed` are not
// read (null views).
inline std::vector<const double*> matrix_views(const Rcpp::List& lst, const char* name, int K,
                                               int n, int d, const std::vector<bool>& needed) {
  if (lst.size() != K) Rcpp::stop("'%s' must be a list of K matrices.", name);
  std::vector<const double*> out(K, nullptr);
  for (int k = 0; k < K; ++k) {
    SEXP e = lst[k];
    if (!needed[k]) continue;
    if (!Rf_isReal(e) || !Rf_isMatrix(e) || Rf_nrows(e) != n || Rf_ncols(e) != d)
      Rcpp::stop("'%s'[[%d]] must be a numeric n x d matrix.", name, k + 1);
    out[k] = REAL(e);
  }
  return out;
}

}  // namespace fit_boundary

#endif  // TRAVO_FIT_BOUNDARY_H
