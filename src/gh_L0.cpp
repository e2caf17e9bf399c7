// L0 cached Gauss-Hermite evaluators: p count factors, no zero factor.
//
// L_i = sum_q Wnode_q prod_j A_j(i, q), A_j(i, q) = I_y_j(i, .) . Pcell_j(., q).
// The product over outcomes is kept in linear scale: every R outcomes each row is
// divided by its largest value and the log of that value goes to the row's log
// scale, so the product neither underflows nor needs a log per outcome and node.
// Two schedules: observation blocks on an OpenMP team (obs_blocks.h), and a
// legacy one that walks the blocks on the calling thread with OpenMP across
// outcomes inside each block.
#include <RcppArmadillo.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "boundary.h"
#include "obs_blocks.h"

namespace {

using travo_num::floor_finite;
using std::size_t;

struct L0Problem {
  int n, k, p, Q, d0, R;
  bool grad;
  double f;
  std::vector<const double*> Iy;  // n x d0 each
  const double* W;                // Q node weights, used as supplied
  std::vector<double> Pcell;      // k blocks of d0 x Q
  std::vector<double> D;          // k blocks of d0 x Q*p (with gradients)
  double* logLi;
};

// Block scratch sized once for `rows` rows.  With all_products the block keeps
// every outcome's A_j (the legacy schedule forms them in parallel); otherwise one
// A_j at a time is formed where it is used, and again for the gradient, which
// keeps a member's working set near (3 + p) Q doubles per row instead of k Q.
struct L0Scratch {
  std::vector<double> A, prod, ls, Wt, S;
  bool all_products;
  L0Scratch(const L0Problem& pr, int rows, bool all) : all_products(all) {
    const size_t bq = static_cast<size_t>(rows) * pr.Q;
    A.resize(all ? bq * pr.k : bq);
    prod.resize(bq);
    ls.resize(rows);
    Wt.resize(bq);
    S.resize(rows);
  }
};

// Step 1 for outcome j: A_j = rows v.. of I_y_j times Pcell_j, clamped, into A
// (nb x Q).  Every element depends only on its own row, so A_j is the same
// whether formed once or again later.
void l0_products(const L0Problem& pr, int j, int v, int nb, double* A) {
  const size_t bq = static_cast<size_t>(nb) * pr.Q;
  obs_blocks::rows_times(pr.Iy[j], pr.n, pr.d0, v, nb,
                         pr.Pcell.data() + static_cast<size_t>(j) * pr.d0 * pr.Q, pr.Q, A);
  TRAVO_SIMD
  for (size_t e = 0; e < bq; ++e) A[e] = floor_finite(A[e], pr.f);
}

// Where outcome j's A_j lives in the block scratch.
inline double* product_of(L0Scratch& S, int j, int nb, int Q) {
  return S.A.data() + (S.all_products ? j * static_cast<size_t>(nb) * Q : 0);
}

// Steps 2-6: running product with rescaling, weighted row sums, log L_i into
// logLi and subtracted from nll, posterior weights left in Wt.  Without stored
// products each A_j is formed here, just before it enters the product.  Returns the
// number of rows whose weighted sum is not finite and positive; with stop_first
// the walk ends at the first such row.
int l0_rows(const L0Problem& pr, int v, int nb, L0Scratch& S, double& nll, bool stop_first) {
  const int Q = pr.Q;
  const size_t bq = static_cast<size_t>(nb) * Q;
  double* prod = S.prod.data();
  double* ls = S.ls.data();
  std::fill(prod, prod + bq, 1.0);
  std::fill(ls, ls + nb, 0.0);
  double* mx = S.S.data();  // row maxima, reused below for the row sums
  for (int j = 0; j < pr.k; ++j) {
    double* A = product_of(S, j, nb, Q);
    if (!S.all_products) l0_products(pr, j, v, nb, A);
    TRAVO_SIMD
    for (size_t e = 0; e < bq; ++e) prod[e] = prod[e] * A[e];
    if ((j + 1) % pr.R == 0 || j == pr.k - 1) {
      for (int r = 0; r < nb; ++r) mx[r] = prod[r];
      for (int q = 1; q < Q; ++q) {
        const double* col = prod + static_cast<size_t>(q) * nb;
        for (int r = 0; r < nb; ++r)
          if (col[r] > mx[r]) mx[r] = col[r];
      }
      for (int r = 0; r < nb; ++r)
        if (!std::isfinite(mx[r]) || mx[r] <= 0.0) mx[r] = pr.f;
      for (int q = 0; q < Q; ++q) {
        double* col = prod + static_cast<size_t>(q) * nb;
        TRAVO_SIMD
        for (int r = 0; r < nb; ++r) col[r] = col[r] / mx[r];
      }
      for (int r = 0; r < nb; ++r) ls[r] = std::log(mx[r]) + ls[r];
    }
  }
  double* Wt = S.Wt.data();
  double* Ssum = S.S.data();
  for (int q = 0; q < Q; ++q) {
    const double w = pr.W[q];
    const double* pc = prod + static_cast<size_t>(q) * nb;
    double* wc = Wt + static_cast<size_t>(q) * nb;
    TRAVO_SIMD
    for (int r = 0; r < nb; ++r) wc[r] = pc[r] * w;
  }
  for (int r = 0; r < nb; ++r) Ssum[r] = Wt[r];
  for (int q = 1; q < Q; ++q) {
    const double* wc = Wt + static_cast<size_t>(q) * nb;
    TRAVO_SIMD
    for (int r = 0; r < nb; ++r) Ssum[r] = Ssum[r] + wc[r];
  }
  int failed = 0;
  for (int r = 0; r < nb; ++r) {
    const double s = Ssum[r];
    if (!std::isfinite(s) || s <= 0.0) {
      ++failed;
      if (stop_first) return failed;
      continue;
    }
    const double logL = ls[r] + std::log(s);
    pr.logLi[v + r] = logL;
    nll = nll - logL;
    for (int q = 0; q < Q; ++q) Wt[r + static_cast<size_t>(q) * nb] /= s;
  }
  return failed;
}

// Step 7 for outcome j: G(j, c) += -sum_q sum_r post(r, q) dA_j(r, cQ + q) / A_j(r, q),
// with G a k x p column-major matrix; A holds A_j, dA nb x Q*p scratch.
void l0_grad_outcome(const L0Problem& pr, int j, int v, int nb, const double* A, const double* post,
                     double* dA, double* G) {
  const int Q = pr.Q, p = pr.p;
  const size_t bq = static_cast<size_t>(nb) * Q;
  obs_blocks::rows_times(pr.Iy[j], pr.n, pr.d0, v, nb,
                         pr.D.data() + static_cast<size_t>(j) * pr.d0 * Q * p, Q * p, dA);
  for (int c = 0; c < p; ++c) {
    const double* dAc = dA + static_cast<size_t>(c) * bq;
    // Summed in storage order (all rows of node 0, then node 1, ...), which reads
    // the three nb x Q blocks contiguously; vector lanes keep fixed partial sums,
    // so the result does not depend on timing.
    double acc = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : acc)
#endif
    for (size_t e = 0; e < bq; ++e) acc += (post[e] * dAc[e]) / A[e];
    acc = -acc;
    G[j + static_cast<size_t>(c) * pr.k] = acc + G[j + static_cast<size_t>(c) * pr.k];
  }
}

// Validation, conversion and the problem description shared by both variants.
// `keep` holds the converted list elements for the duration of the call.
void l0_prepare(const Rcpp::List& I_y_list, const arma::mat& Psi, const arma::mat& Znode,
                const arma::vec& Wnode, const arma::vec& t_inner, int d0, bool compute_grad,
                double prob_floor, int rescale_every, L0Problem& pr,
                travo_boundary::Keep& keep) {
  const int k = static_cast<int>(Psi.n_rows), p = static_cast<int>(Psi.n_cols);
  const int Q = static_cast<int>(Znode.n_rows);
  if (I_y_list.size() != k) Rcpp::stop("I_y_list length != k");
  if (static_cast<int>(Znode.n_cols) != p) Rcpp::stop("Znode dimension mismatch");
  if (Wnode.n_elem != static_cast<arma::uword>(Q)) Rcpp::stop("Wnode length mismatch");
  if (static_cast<double>(d0) != static_cast<double>(t_inner.n_elem) + 1.0)
    Rcpp::stop("t_inner length mismatch");
  // With no outcome the number of observations is undefined.
  if (k < 1) Rcpp::stop("I_y_list must hold at least one outcome");
  pr.Iy.assign(k, nullptr);
  int n = 0;
  for (int j = 0; j < k; ++j) {
    const Rcpp::NumericMatrix Iy = keep.hold(Rcpp::as<Rcpp::NumericMatrix>(I_y_list[j]));
    if (j == 0) n = Iy.nrow();
    if (Iy.ncol() != d0) Rcpp::stop("I_y matrix has wrong d0");
    if (Iy.nrow() != n) Rcpp::stop("I_y row mismatch");
    pr.Iy[j] = Iy.begin();
  }
  if (Q < 1) Rcpp::stop("GH node grids must be non-empty");
  const obs_blocks::CellCacheIn cin{Psi.memptr(), k, p, Znode.memptr(), Q, t_inner.memptr(), d0};
  for (int j = 0; j < k; ++j) {
    const double M = obs_blocks::loading_norm2(cin, j);
    if (!std::isfinite(M) || M >= 1.0) Rcpp::stop("Invalid count-factor loading matrix");
  }
  pr.n = n;
  pr.k = k;
  pr.p = p;
  pr.Q = Q;
  pr.d0 = d0;
  pr.R = std::max(1, rescale_every);
  pr.grad = compute_grad;
  pr.f = travo_num::floor_of(prob_floor);
  pr.W = Wnode.memptr();
  const size_t cache = static_cast<size_t>(d0) * Q;
  pr.Pcell.assign(cache * k, 0.0);
  if (compute_grad) pr.D.assign(cache * p * k, 0.0);
}

obs_blocks::CellCacheIn cache_input(const arma::mat& Psi, const arma::mat& Znode,
                                    const arma::vec& t_inner, int d0) {
  return obs_blocks::CellCacheIn{Psi.memptr(),
                                 static_cast<int>(Psi.n_rows),
                                 static_cast<int>(Psi.n_cols),
                                 Znode.memptr(),
                                 static_cast<int>(Znode.n_rows),
                                 t_inner.memptr(),
                                 d0};
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List gh_pm_L0_eval_cpp_cached_obsblock(Rcpp::List const& I_y_list, arma::mat const& Psi,
                                             arma::mat const& Znode, arma::vec const& Wnode,
                                             arma::vec const& t_inner, int d0, int block_size,
                                             bool compute_grad, double prob_floor, int threads,
                                             double mem_budget_mb, int rescale_every) {
  L0Problem pr;
  travo_boundary::Keep keep;
  l0_prepare(I_y_list, Psi, Znode, Wnode, t_inner, d0, compute_grad, prob_floor, rescale_every, pr,
             keep);
  const int n = pr.n, k = pr.k, p = pr.p, Q = pr.Q;
  {
    const obs_blocks::CellCacheIn cin = cache_input(Psi, Znode, t_inner, d0);
    const size_t cache = static_cast<size_t>(d0) * Q;
    std::vector<double> scratch(2 * static_cast<size_t>(d0));
    for (int j = 0; j < k; ++j)
      obs_blocks::build_cell_cache(cin, j, pr.Pcell.data() + j * cache,
                                   compute_grad ? pr.D.data() + j * cache * p : nullptr,
                                   scratch.data());
  }
  const obs_blocks::BlockPlan plan =
      obs_blocks::plan_blocks_L0(n, threads, block_size, mem_budget_mb, k, Q);

  Rcpp::NumericMatrix logLi(n, 1);
  Rcpp::NumericMatrix grad_Psi(k, p);
  pr.logLi = logLi.begin();
  const size_t g = static_cast<size_t>(k) * p;
  obs_blocks::Slots slots(plan.T, g, compute_grad);
  std::atomic<int> flag(obs_blocks::kOk);
  const L0Problem& cpr = pr;
  obs_blocks::run_team(plan.T, plan.n_blocks, flag, [&](int tid, int nt) {
    int first = 0, count = 0;
    obs_blocks::static_deal(plan.n_blocks, tid, nt, &first, &count);
    if (count == 0) return;
    const int rows = plan.effective_block_size;
    L0Scratch S(cpr, rows, false);
    std::vector<double> dA;
    if (compute_grad) dA.resize(static_cast<size_t>(rows) * Q * p);
    double partial = 0.0;
    for (int jb = first; jb < first + count; ++jb) {
      int v = 0, w = 0;
      obs_blocks::block_rows(jb, rows, n, &v, &w);
      const int nb = w - v;
      if (l0_rows(cpr, v, nb, S, partial, false) > 0) {
        obs_blocks::raise_flag(flag, obs_blocks::kNormalization);
        continue;  // no gradient from a block with a failed row
      }
      if (compute_grad)
        for (int j = 0; j < k; ++j) {
          l0_products(cpr, j, v, nb, S.A.data());
          l0_grad_outcome(cpr, j, v, nb, S.A.data(), S.Wt.data(), dA.data(),
                          slots.grad[tid].data());
        }
    }
    slots.partial[tid] = partial;
  });
  const int fl = flag.load();
  if (fl == obs_blocks::kWorkerError)
    Rcpp::stop("GH evaluation ran out of memory in an observation block");
  if (fl != obs_blocks::kOk) Rcpp::stop("GH normalization failed");
  const double nll = slots.combine(grad_Psi.begin(), g);

  return Rcpp::List::create(
      Rcpp::Named("nll") = nll, Rcpp::Named("logLi") = logLi, Rcpp::Named("grad_Psi") = grad_Psi,
      Rcpp::Named("Q") = Q, Rcpp::Named("threads") = plan.T,
      Rcpp::Named("openmp") = obs_blocks::kHaveOpenMP,
      Rcpp::Named("effective_block_size") = plan.effective_block_size,
      Rcpp::Named("n_blocks") = plan.n_blocks, Rcpp::Named("parallel_axis") = "observation_blocks");
}

// [[Rcpp::export]]
Rcpp::List gh_pm_L0_eval_cpp_cached_legacy(Rcpp::List const& I_y_list, arma::mat const& Psi,
                                           arma::mat const& Znode, arma::vec const& Wnode,
                                           arma::vec const& t_inner, int d0, int block_size,
                                           bool compute_grad, double prob_floor, int threads,
                                           double mem_budget_mb, int rescale_every) {
  L0Problem pr;
  travo_boundary::Keep keep;
  l0_prepare(I_y_list, Psi, Znode, Wnode, t_inner, d0, compute_grad, prob_floor, rescale_every, pr,
             keep);
  const int n = pr.n, k = pr.k, p = pr.p, Q = pr.Q;
  const int T = obs_blocks::team_size(threads);
  std::atomic<int> flag(obs_blocks::kOk);

  // Cell caches, outcomes dealt statically over the team.
  {
    const obs_blocks::CellCacheIn cin = cache_input(Psi, Znode, t_inner, d0);
    const size_t cache = static_cast<size_t>(d0) * Q;
    L0Problem& wpr = pr;
    obs_blocks::run_team(T, k, flag, [&](int tid, int nt) {
      int first = 0, count = 0;
      obs_blocks::static_deal(k, tid, nt, &first, &count);
      if (count == 0) return;
      std::vector<double> scratch(2 * static_cast<size_t>(d0));
      for (int j = first; j < first + count; ++j)
        obs_blocks::build_cell_cache(cin, j, wpr.Pcell.data() + j * cache,
                                     compute_grad ? wpr.D.data() + j * cache * p : nullptr,
                                     scratch.data());
    });
    if (flag.load() != obs_blocks::kOk)
      Rcpp::stop("GH evaluation ran out of memory while building the cell cache");
  }

  // Block length from the whole budget (no per-thread share), at least 8 rows.
  int cap =
      obs_blocks::floor_to_count(obs_blocks::budget_bytes(mem_budget_mb) /
                                 ((static_cast<double>(std::max(k, 1)) * 8.0) * std::max(Q, 1)));
  cap = std::max(cap, 8);
  const int block = cap < block_size ? cap : std::max(1, block_size);
  const int rows = std::max(1, std::min(block, n));

  Rcpp::NumericMatrix logLi(n, 1);
  Rcpp::NumericMatrix grad_Psi(k, p);
  pr.logLi = logLi.begin();
  double* G = grad_Psi.begin();
  const L0Problem& cpr = pr;
  const int team = std::max(1, std::min(T, k));
  // A team of one forms each A_j where it is used; a larger team forms them all
  // in parallel first.
  const bool all = team > 1;
  L0Scratch S(cpr, rows, all);
  std::vector<std::vector<double>> dA;
  if (compute_grad)
    dA.assign(static_cast<size_t>(team), std::vector<double>(static_cast<size_t>(rows) * Q * p));

  double nll = 0.0;
  for (long long v64 = 0; v64 < n; v64 += block) {
    const int v = static_cast<int>(v64);
    const int nb = static_cast<int>(std::min<long long>(n, v64 + block)) - v;
    if (all)
      obs_blocks::run_team(T, k, flag, [&](int tid, int nt) {
        int first = 0, count = 0;
        obs_blocks::static_deal(k, tid, nt, &first, &count);
        for (int j = first; j < first + count; ++j)
          l0_products(cpr, j, v, nb, product_of(S, j, nb, Q));
      });
    if (l0_rows(cpr, v, nb, S, nll, true) > 0) Rcpp::stop("GH normalization failed");
    if (compute_grad) {
      obs_blocks::run_team(T, k, flag, [&](int tid, int nt) {
        int first = 0, count = 0;
        obs_blocks::static_deal(k, tid, nt, &first, &count);
        for (int j = first; j < first + count; ++j) {
          double* A = product_of(S, j, nb, Q);
          if (!all) l0_products(cpr, j, v, nb, A);
          l0_grad_outcome(cpr, j, v, nb, A, S.Wt.data(), dA[tid].data(), G);
        }
      });
    }
  }

  return Rcpp::List::create(
      Rcpp::Named("nll") = nll, Rcpp::Named("logLi") = logLi, Rcpp::Named("grad_Psi") = grad_Psi,
      Rcpp::Named("Q") = Q, Rcpp::Named("threads") = T,
      Rcpp::Named("openmp") = obs_blocks::kHaveOpenMP, Rcpp::Named("effective_block_size") = block);
}

// [[Rcpp::export]]
Rcpp::List gh_pm_L0_eval_cpp_cached(Rcpp::List const& I_y_list, arma::mat const& Psi,
                                    arma::mat const& Znode, arma::vec const& Wnode,
                                    arma::vec const& t_inner, int d0, int block_size,
                                    bool compute_grad, double prob_floor, int threads,
                                    double mem_budget_mb, int rescale_every) {
  if (threads <= 1)
    return gh_pm_L0_eval_cpp_cached_legacy(I_y_list, Psi, Znode, Wnode, t_inner, d0, block_size,
                                           compute_grad, prob_floor, 1, mem_budget_mb,
                                           rescale_every);
  return gh_pm_L0_eval_cpp_cached_obsblock(I_y_list, Psi, Znode, Wnode, t_inner, d0, block_size,
                                           compute_grad, prob_floor, threads, mem_budget_mb,
                                           rescale_every);
}

// [[Rcpp::export]]
Rcpp::List gh_fast_cached_parallel_info_cpp() {
  return Rcpp::List::create(Rcpp::Named("openmp") = obs_blocks::kHaveOpenMP,
                            Rcpp::Named("max_threads") = obs_blocks::runtime_max_threads());
}
