// ZIP block evaluator: negative log-likelihood of a block of observations whose
// count factors are already integrated onto Q Gauss-Hermite nodes by the caller.
//
// L_i = sum_q WN_q prod_k f_k(i, q), with f_k the clamped conditional probability
// of outcome k's observed count at node q, mixed with a node-free structural-zero
// probability 1 - pb_k(i) for zero-inflated outcomes.  Gradients with respect to
// the count loadings use prefix and suffix products, so every leave-one-out
// product costs O(1) per outcome and node.  Observations are split into
// contiguous chunks, one std::thread each.
#include <Rcpp.h>

#include <cmath>
#include <vector>

#include "boundary.h"
#include "parallel.h"
#include "small_numerics.h"

namespace {

using std::size_t;

struct ZipProblem {
  int K, n, Q, P;
  bool grad;
  double floor;
  std::vector<const double*> PNy, PN0, pb, dPNy, dPN0;  // null where not read
  std::vector<const int*> y0;                           // logical storage
  std::vector<char> zi;
  const double* WN;
};

// Per-worker slot and scratch, all sized on the calling thread.
struct alignas(64) ZipWorker {
  double partial = 0.0;
  int failed = 0;
  std::vector<double> G;  // K*P, outcome-major (k*P + c)
  std::vector<double> f, prefix, suffix, D;
};

// Observations [begin, end) into worker slot W.
void zip_range(const ZipProblem& pr, int begin, int end, ZipWorker& W) {
  const int K = pr.K, Q = pr.Q, P = pr.P, n = pr.n;
  const double fl = pr.floor;
  double* f = W.f.data();
  double* pre = W.prefix.data();
  double* suf = W.suffix.data();
  double* D = W.D.data();
  const size_t KP = static_cast<size_t>(K) * P;
  for (int i = begin; i < end; ++i) {
    if (pr.grad) std::fill(D, D + KP, 0.0);
    double L = 0.0;
    for (int q = 0; q < Q; ++q) {
      const size_t iq = i + static_cast<size_t>(q) * n;
      for (int k = 0; k < K; ++k) {
        double J;
        if (!pr.zi[k]) {
          J = travo_num::floor_finite(pr.PNy[k][iq], fl);
        } else if (pr.y0[k][i] != 0) {
          J = (1.0 - pr.pb[k][i]) + pr.pb[k][i] * travo_num::floor_finite(pr.PN0[k][iq], fl);
        } else {
          J = travo_num::floor_finite(pr.PNy[k][iq], fl) * pr.pb[k][i];
        }
        f[k] = travo_num::floor_finite(J, fl);
      }
      pre[0] = 1.0;
      for (int k = 0; k < K; ++k) pre[k + 1] = pre[k] * f[k];
      suf[K] = 1.0;
      for (int k = K - 1; k >= 0; --k) suf[k] = suf[k + 1] * f[k];
      L = L + pre[K] * pr.WN[q];
      if (!pr.grad) continue;
      for (int k = 0; k < K; ++k) {
        const double wl = pr.WN[q] * (pre[k] * suf[k + 1]);  // weight times leave-one-out
        for (int c = 0; c < P; ++c) {
          const size_t e = i + (static_cast<size_t>(c) * Q + q) * n;
          double g;
          if (!pr.zi[k])
            g = pr.dPNy[k][e];
          else if (pr.y0[k][i] != 0)
            g = pr.dPN0[k][e] * pr.pb[k][i];
          else
            g = pr.dPNy[k][e] * pr.pb[k][i];
          D[k * static_cast<size_t>(P) + c] = wl * g + D[k * static_cast<size_t>(P) + c];
        }
      }
    }
    if (!std::isfinite(L) || L <= fl) {
      W.failed = 1;
      continue;
    }
    W.partial = W.partial - std::log(L);
    if (pr.grad)
      for (size_t m = 0; m < KP; ++m) W.G[m] = W.G[m] - D[m] / L;
  }
}

// Element j of an argument list, after checking that it exists: the list must
// reach every outcome that is read.
SEXP zip_elem(const Rcpp::List& L, int j, const char* name) {
  if (j >= L.size())
    Rcpp::stop("%s has no element for outcome %d (length %d).", name, j + 1,
               static_cast<int>(L.size()));
  return L[j];
}

// A list element as a double matrix: double storage is read in place, integer
// and logical matrices are coerced to a new double matrix that the caller keeps.
Rcpp::NumericMatrix zip_matrix(const Rcpp::List& L, int j, const char* name) {
  return Rcpp::as<Rcpp::NumericMatrix>(zip_elem(L, j, name));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List gh_L0_ZIP_block_cpp(Rcpp::List PNy_list, Rcpp::List PN0_list, Rcpp::List dPNy_list,
                               Rcpp::List dPN0_list, Rcpp::List pb_list, Rcpp::List y0_list,
                               Rcpp::LogicalVector zero_inflation, Rcpp::NumericVector WN,
                               int n_factors, bool compute_grad, double prob_floor, int threads) {
  const int K = static_cast<int>(PNy_list.size());
  if (K < 1) Rcpp::stop("Empty PNy_list.");
  using travo_boundary::matrix_data;
  using travo_boundary::vector_data;
  travo_boundary::Keep keep(6 * static_cast<size_t>(K));
  const Rcpp::NumericMatrix first = keep.hold(Rcpp::as<Rcpp::NumericMatrix>(PNy_list[0]));
  const int n = first.nrow(), Q = first.ncol();
  if (WN.size() != Q) Rcpp::stop("WN length does not match GH node count.");
  if (zero_inflation.size() != K) Rcpp::stop("zero_inflation length mismatch.");
  // A negative factor count would size the gradient negatively.
  if (compute_grad && n_factors < 0) Rcpp::stop("n_factors must be >= 0.");
  const int P = n_factors;
  const long long QP = static_cast<long long>(Q) * P;

  ZipProblem pr;
  pr.K = K;
  pr.n = n;
  pr.Q = Q;
  pr.P = compute_grad ? P : 0;
  pr.grad = compute_grad;
  pr.floor = prob_floor;
  pr.WN = WN.begin();
  pr.PNy.assign(K, nullptr);
  pr.PN0.assign(K, nullptr);
  pr.pb.assign(K, nullptr);
  pr.dPNy.assign(K, nullptr);
  pr.dPN0.assign(K, nullptr);
  pr.y0.assign(K, nullptr);
  pr.zi.assign(K, 0);
  for (int k = 0; k < K; ++k) {
    pr.PNy[k] = matrix_data(keep, zip_matrix(PNy_list, k, "PNy_list"), n, Q, "PNy dimension mismatch.");
    const bool zi = zero_inflation[k] != 0;
    pr.zi[k] = zi ? 1 : 0;
    if (zi) {
      pr.PN0[k] = matrix_data(keep, zip_matrix(PN0_list, k, "PN0_list"), n, Q, "PN0 dimension mismatch.");
      pr.pb[k] = vector_data(keep, Rcpp::as<Rcpp::NumericVector>(zip_elem(pb_list, k, "pb_list")), n,
                             "pb length mismatch.");
      pr.y0[k] = vector_data(keep, Rcpp::as<Rcpp::LogicalVector>(zip_elem(y0_list, k, "y0_list")), n,
                             "y0 length mismatch.");
    }
    if (compute_grad) {
      pr.dPNy[k] =
          matrix_data(keep, zip_matrix(dPNy_list, k, "dPNy_list"), n, QP, "dPNy dimension mismatch.");
      if (zi)
        pr.dPN0[k] = matrix_data(keep, zip_matrix(dPN0_list, k, "dPN0_list"), n, QP,
                                 "dPN0 dimension mismatch.");
    }
  }

  // T = min(n, threads) when that is at least 2, else 1 (bounded by the runner's cap).
  const int T = vorn_parallel::worker_count(n, threads);
  const size_t KP = static_cast<size_t>(K) * pr.P;
  std::vector<ZipWorker> workers(static_cast<size_t>(T));
  for (ZipWorker& w : workers) {
    w.f.assign(K, 0.0);
    w.prefix.assign(static_cast<size_t>(K) + 1, 0.0);
    w.suffix.assign(static_cast<size_t>(K) + 1, 0.0);
    if (compute_grad) {
      w.G.assign(KP, 0.0);
      w.D.assign(KP, 0.0);
    }
  }
  const ZipProblem& cpr = pr;
  vorn_parallel::parallel_chunks(n, T, [&cpr, &workers](int begin, int end, int w) {
    zip_range(cpr, begin, end, workers[static_cast<size_t>(w)]);
  });

  bool failed = false;
  for (const ZipWorker& w : workers) failed = failed || w.failed != 0;
  if (failed)
    return Rcpp::List::create(Rcpp::Named("nll") = R_PosInf, Rcpp::Named("grad_Psi") = R_NilValue,
                              Rcpp::Named("threads_used") = T);
  double nll = 0.0;
  for (const ZipWorker& w : workers) nll = nll + w.partial;
  SEXP grad = R_NilValue;
  Rcpp::NumericMatrix G;
  if (compute_grad) {
    G = Rcpp::NumericMatrix(K, P);
    for (const ZipWorker& w : workers)
      for (int k = 0; k < K; ++k)
        for (int c = 0; c < P; ++c) G(k, c) = G(k, c) + w.G[static_cast<size_t>(k) * P + c];
    grad = G;
  }
  return Rcpp::List::create(Rcpp::Named("nll") = nll, Rcpp::Named("grad_Psi") = grad,
                            Rcpp::Named("threads_used") = T);
}
