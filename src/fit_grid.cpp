// Boundary of the product-grid evaluator used for fitting (see fit_grid.h): the
// arguments are checked on the calling thread, the node-cell tables are built
// once, observations are split into contiguous chunks over the workers, and the
// per-worker loading accumulators are combined in worker order, so results do
// not depend on timing.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "fit_grid.h"
#include "parallel.h"

namespace {

// Views of a list of K numeric n x d matrices (NULL allowed where `optional`).
std::vector<const double*> matrix_views(const Rcpp::List& lst, const char* name, int K, int n,
                                        int d, const std::vector<bool>& needed) {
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

void check_matrix(const Rcpp::NumericMatrix& x, int rows, int cols, const char* name) {
  if (x.nrow() != rows || x.ncol() != cols)
    Rcpp::stop("'%s' must be a %d x %d matrix.", name, rows, cols);
}

// Stops with msg unless every row of M has squared norm below 1.
void check_rows_below_one(const Rcpp::NumericMatrix& M, const char* msg) {
  for (int r = 0; r < M.nrow(); ++r) {
    double r2 = 0.0;
    for (int l = 0; l < M.ncol(); ++l) r2 += M(r, l) * M(r, l);
    if (!(r2 < 1.0)) Rcpp::stop(msg);
  }
}

// Runs the observations on the team (each worker with its own work space) and,
// with gradients, combines the node-cell accumulators and the Rho gradient in
// increasing worker order into gPsi (K x p) and gRho (m x L).
void run_observations(const fit_grid::Input& in, const fit_grid::Output& out, int threads,
                      double* gPsi, double* gRho) {
  std::vector<double> W, dW;
  fit_grid::node_cells(in, W, dW);
  const int T = vorn_parallel::worker_count(in.n, threads);
  std::vector<fit_grid::Work> work(T);
  for (auto& s : work) s.size(in);
  vorn_parallel::parallel_chunks(in.n, T, [&](int b, int e, int wk) {
    fit_grid::Work& s = work[wk];
    for (int i = b; i < e; ++i) fit_grid::observation(in, W, i, s, out);
  });
  if (!in.grad) return;
  std::vector<double> M(work[0].M);
  std::vector<double> gR(work[0].gRho);
  for (int wk = 1; wk < T; ++wk) {
    for (size_t j = 0; j < M.size(); ++j) M[j] += work[wk].M[j];
    for (size_t j = 0; j < gR.size(); ++j) gR[j] += work[wk].gRho[j];
  }
  fit_grid::psi_gradient(in, M, dW, gPsi);
  std::copy(gR.begin(), gR.end(), gRho);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List fit_grid_eval_cpp(Rcpp::List logP, Rcpp::List logP0, Rcpp::IntegerMatrix Y,
                             Rcpp::IntegerVector slot, int zero_kind, Rcpp::NumericMatrix zpar,
                             Rcpp::NumericMatrix Psi, Rcpp::NumericMatrix Rho,
                             Rcpp::NumericMatrix x, Rcpp::NumericVector w,
                             Rcpp::NumericMatrix v, Rcpp::NumericVector u,
                             Rcpp::NumericVector t_inner, int d, bool grad, int threads) {
  const int n = Y.nrow(), K = Y.ncol();
  if (n < 1 || K < 1) Rcpp::stop("'Y' must have at least one row and one column.");
  if (d < 1 || t_inner.size() != d - 1) Rcpp::stop("'t_inner' must have d - 1 entries.");
  for (int c = 0; c + 1 < d; ++c)
    if (!std::isfinite(t_inner[c]) || (c > 0 && t_inner[c] <= t_inner[c - 1]))
      Rcpp::stop("'t_inner' must be finite and increasing.");
  if (zero_kind < 0 || zero_kind > 2) Rcpp::stop("'zero_kind' must be 0, 1 or 2.");
  if (slot.size() != K) Rcpp::stop("'slot' must have K entries.");
  const int p = Psi.ncol(), G = x.nrow();
  if (Psi.nrow() != K) Rcpp::stop("'Psi' must have K rows.");
  if (G < 1 || x.ncol() != p || w.size() != G)
    Rcpp::stop("'x' must be a G x p node matrix with G weights 'w'.");
  check_rows_below_one(Psi, "Every row of 'Psi' must have norm below 1.");
  const int m = Rho.nrow(), L = zero_kind == 2 ? Rho.ncol() : 0;
  const int B = zero_kind == 2 ? v.nrow() : 1;
  if (zero_kind == 2) {
    if (B < 1 || v.ncol() != L || u.size() != B)
      Rcpp::stop("'v' must be a B x L node matrix with B weights 'u'.");
    check_rows_below_one(Rho, "Every row of 'Rho' must have norm below 1.");
  }
  std::vector<bool> zi(K), all(K, true);
  for (int k = 0; k < K; ++k) {
    const int sk = slot[k];
    if (sk == NA_INTEGER || sk < 0 || (zero_kind == 0 && sk != 0) ||
        (zero_kind == 2 && sk > m) || (zero_kind == 1 && sk > 1))
      Rcpp::stop("'slot' must give 0 or the zero part of each outcome.");
    zi[k] = sk > 0;
  }
  for (R_xlen_t i = 0; i < Y.size(); ++i)
    if (Y[i] == NA_INTEGER || Y[i] < 0) Rcpp::stop("'Y' must hold non-negative counts.");
  if (zero_kind != 0) check_matrix(zpar, n, K, "zpar");
  std::vector<const double*> lp = matrix_views(logP, "logP", K, n, d, all);
  std::vector<const double*> lp0 = matrix_views(logP0, "logP0", K, n, d, zi);

  Rcpp::NumericVector logLi(n);
  Rcpp::NumericMatrix scores(n, p), zscores(n, L), gPsi(K, p), gzero(n, K), gRho(m, L);
  Rcpp::List adj(K), adj0(K);
  std::vector<double*> adjp(K, nullptr), adj0p(K, nullptr);
  if (grad) {
    for (int k = 0; k < K; ++k) {
      Rcpp::NumericMatrix a(n, d);
      adj[k] = a;
      adjp[k] = REAL(adj[k]);
      if (zi[k]) {
        Rcpp::NumericMatrix a0(n, d);
        adj0[k] = a0;
        adj0p[k] = REAL(adj0[k]);
      }
    }
  }

  fit_grid::Input in;
  in.n = n;
  in.K = K;
  in.d = d;
  in.p = p;
  in.G = G;
  in.L = L;
  in.B = B;
  in.m = m;
  in.zero = static_cast<fit_grid::ZeroKind>(zero_kind);
  in.logP = lp.data();
  in.logP0 = lp0.data();
  in.y = INTEGER(Y);
  in.slot = INTEGER(slot);
  in.zpar = zero_kind != 0 ? REAL(zpar) : nullptr;
  in.Psi = REAL(Psi);
  in.Rho = zero_kind == 2 ? REAL(Rho) : nullptr;
  in.x = REAL(x);
  in.w = REAL(w);
  static const double one = 1.0;
  in.v = zero_kind == 2 ? REAL(v) : nullptr;
  in.u = zero_kind == 2 ? REAL(u) : &one;
  in.t = REAL(t_inner);
  in.grad = grad;

  fit_grid::Output out;
  out.logLi = REAL(logLi);
  out.adj = adjp.data();
  out.adj0 = adj0p.data();
  out.gzero = REAL(gzero);
  out.scores = REAL(scores);
  out.zscores = REAL(zscores);

  run_observations(in, out, threads, REAL(gPsi), REAL(gRho));
  return Rcpp::List::create(
      Rcpp::Named("logLi") = logLi, Rcpp::Named("scores") = scores,
      Rcpp::Named("zero_scores") = zscores,
      Rcpp::Named("grad_Psi") = grad ? Rcpp::RObject(gPsi) : Rcpp::RObject(),
      Rcpp::Named("grad_Rho") = grad && zero_kind == 2 ? Rcpp::RObject(gRho) : Rcpp::RObject(),
      Rcpp::Named("grad_zero") = grad && zero_kind != 0 ? Rcpp::RObject(gzero) : Rcpp::RObject(),
      Rcpp::Named("adj_logP") = grad ? Rcpp::RObject(adj) : Rcpp::RObject(),
      Rcpp::Named("adj_logP0") = grad ? Rcpp::RObject(adj0) : Rcpp::RObject());
}
