// Boundary of the product-grid evaluator used for fitting (see fit_grid.h): the
// arguments are checked on the calling thread, the node-cell tables are built
// once, observations are split into contiguous chunks over the workers, and the
// per-worker loading accumulators are combined in worker order, so results do
// not depend on timing.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "fit_boundary.h"
#include "fit_grid.h"
#include "parallel.h"

namespace {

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
  const fit_boundary::Sizes dims = fit_boundary::check_head(Y, t_inner, d, zero_kind, slot, Psi);
  const int n = dims.n, K = dims.K, p = dims.p, G = x.nrow();
  if (G < 1 || x.ncol() != p || w.size() != G)
    Rcpp::stop("'x' must be a G x p node matrix with G weights 'w'.");
  fit_boundary::check_rows_below_one(Psi, "Every row of 'Psi' must have norm below 1.");
  const int m = Rho.nrow(), L = zero_kind == 2 ? Rho.ncol() : 0;
  const int B = zero_kind == 2 ? v.nrow() : 1;
  if (zero_kind == 2) {
    if (B < 1 || v.ncol() != L || u.size() != B)
      Rcpp::stop("'v' must be a B x L node matrix with B weights 'u'.");
    fit_boundary::check_rows_below_one(Rho, "Every row of 'Rho' must have norm below 1.");
  }
  const std::vector<bool> zi = fit_boundary::check_outcomes(Y, slot, zero_kind, m, zpar);
  const std::vector<bool> all(K, true);
  std::vector<const double*> lp = fit_boundary::matrix_views(logP, "logP", K, n, d, all);
  std::vector<const double*> lp0 = fit_boundary::matrix_views(logP0, "logP0", K, n, d, zi);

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
