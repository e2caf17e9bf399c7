// L1 cached Gauss-Hermite evaluator: p count factors and one zero factor.
//
// L_i = sum_q sum_b wN_q wB_b prod_j f_j(i, q, b), with A_j(i, q) = I_y_j(i, .) .
// Pcell_j(., q) the probability of outcome j's count at count node q, pb_l(i, b) =
// Phi((qpb_l(i) - Rho_l b) / sZ_l) the count-component probability at zero node b,
// and f_j = A_j, pb_l A_j or 1 - pb_l + pb_l A0_j (no zero inflation, a non-zero
// count, a zero count).  The grid is summed in logs with one maximum shift.  The
// cell probabilities at the count nodes are cached once per call; observations
// run in blocks on an OpenMP team (obs_blocks.h).
#include <RcppArmadillo.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "obs_blocks.h"

namespace {

using obs_blocks::clamp;
using std::size_t;

// Everything the team reads: sizes, raw input pointers, the caches and outputs.
struct L1Problem {
  int n, k, p, m, QN, QB, d0;
  bool grad;
  double f;                           // probability floor
  std::vector<const double*> Iy, I0;  // n x d0 each; I0 null without zero inflation
  std::vector<const int*> y0;         // logical, length n
  std::vector<int> slot;              // zero-inflation slot of outcome j, -1 when none
  std::vector<int> a0_index;          // index of outcome j among the zero-inflated ones
  int n_zi;
  std::vector<const double*> qpb;  // m vectors of length n
  const double* Rho;
  const double* ZB;           // QB
  const double* WN;           // QN
  const double* WB;           // QB
  std::vector<double> Pcell;  // k blocks of d0 x QN
  std::vector<double> D;      // k blocks of d0 x QN*p (with gradients)
  std::vector<double> sZ, sZ3;
  double* logLi;  // n
};

// Scratch of one team member, sized once for the largest block.
struct L1Scratch {
  std::vector<double> A, A0, P, dP;  // per block
  std::vector<double> la, lb, G, post, wq, wb, dA;
  std::vector<int> zero_list;
  L1Scratch(const L1Problem& pr, int rows) {
    const size_t nb = static_cast<size_t>(rows);
    A.resize(static_cast<size_t>(pr.k) * nb * pr.QN);
    A0.resize(static_cast<size_t>(pr.n_zi) * nb * pr.QN);
    P.resize(static_cast<size_t>(pr.m) * nb * pr.QB);
    if (pr.grad) dP.resize(P.size());
    la.resize(pr.QN);
    lb.resize(pr.QB);
    G.resize(static_cast<size_t>(pr.QN) * pr.QB);
    if (pr.grad) {
      post.resize(G.size());
      wq.resize(pr.QN);
      wb.resize(pr.QB);
      dA.resize(static_cast<size_t>(pr.QN) * pr.p);
    }
    zero_list.reserve(pr.k);
  }
};

// dst[col] = sum_h X(i, h) * Y(h, col): row i of an n x d0 matrix times d0 x ncol.
inline void row_times(const double* X, int n, int d0, int i, const double* Y, int ncol,
                      double* dst) {
  for (int col = 0; col < ncol; ++col) {
    const double* y = Y + static_cast<size_t>(col) * d0;
    double s = X[i] * y[0];
    for (int h = 1; h < d0; ++h) s = s + X[i + static_cast<size_t>(h) * n] * y[h];
    dst[col] = s;
  }
}

// One block of rows [v, w): fills logLi, adds -log L_i to partial and the
// gradient contributions to g (k*p values of grad_Psi, then m of grad_Rho).
// Returns false when some observation's grid could not be normalised.
bool l1_block(const L1Problem& pr, int v, int w, L1Scratch& S, double& partial, double* g) {
  const int nb = w - v, QN = pr.QN, QB = pr.QB, k = pr.k, p = pr.p, d0 = pr.d0;
  const double f = pr.f;
  const size_t bq = static_cast<size_t>(nb) * QN, bb = static_cast<size_t>(nb) * QB;
  const size_t cache = static_cast<size_t>(d0) * QN, dcache = cache * p;
  bool ok = true;

  // Step 1: A_j and A0_j, clamped.
  for (int j = 0; j < k; ++j) {
    double* A = S.A.data() + j * bq;
    obs_blocks::rows_times(pr.Iy[j], pr.n, d0, v, nb, pr.Pcell.data() + j * cache, QN, A);
    TRAVO_SIMD
    for (size_t e = 0; e < bq; ++e) A[e] = clamp(A[e], f);
    if (pr.slot[j] >= 0) {
      double* A0 = S.A0.data() + pr.a0_index[j] * bq;
      obs_blocks::rows_times(pr.I0[j], pr.n, d0, v, nb, pr.Pcell.data() + j * cache, QN, A0);
      TRAVO_SIMD
      for (size_t e = 0; e < bq; ++e) A0[e] = clamp(A0[e], f);
    }
  }
  // Step 2: count-component probabilities at the zero nodes and their Rho-derivatives.
  for (int l = 0; l < pr.m; ++l) {
    const double rho = pr.Rho[l], sz = pr.sZ[l], sz3 = pr.sZ3[l];
    double* P = S.P.data() + l * bb;
    double* dP = pr.grad ? S.dP.data() + l * bb : nullptr;
    for (int b = 0; b < QB; ++b) {
      const double zb = pr.ZB[b];
      for (int r = 0; r < nb; ++r) {
        const double a = pr.qpb[l][v + r] - rho * zb;
        const double x = a / sz;
        P[r + static_cast<size_t>(b) * nb] = std::erfc(x * (-travo_normal::kInvSqrt2)) * 0.5;
        if (dP)
          dP[r + static_cast<size_t>(b) * nb] =
              std::exp((x * (-0.5)) * x) * travo_normal::kInvSqrt2Pi * ((a * rho) / sz3 - zb / sz);
      }
    }
  }

  for (int r = 0; r < nb; ++r) {
    const int i = v + r;
    // Step 1 of the observation: log weights.
    for (int q = 0; q < QN; ++q) S.la[q] = std::log(clamp(pr.WN[q], f));
    for (int b = 0; b < QB; ++b) S.lb[b] = std::log(clamp(pr.WB[b], f));
    // Step 2: outcome factors that separate over the grid; zero counts of
    // zero-inflated outcomes couple the two node sets and are listed.
    S.zero_list.clear();
    for (int j = 0; j < k; ++j) {
      const double* A = S.A.data() + j * bq;
      const int l = pr.slot[j];
      if (l >= 0 && pr.y0[j][i] == 1) {
        S.zero_list.push_back(j);
        continue;
      }
      for (int q = 0; q < QN; ++q) S.la[q] = std::log(A[r + static_cast<size_t>(q) * nb]) + S.la[q];
      if (l >= 0) {
        const double* P = S.P.data() + l * bb;
        for (int b = 0; b < QB; ++b)
          S.lb[b] = std::log(clamp(P[r + static_cast<size_t>(b) * nb], f)) + S.lb[b];
      }
    }
    // Step 3: the grid of log terms and its maximum.
    double Gmax = -INFINITY;
    for (int q = 0; q < QN; ++q) {
      for (int b = 0; b < QB; ++b) {
        double gv = S.la[q] + S.lb[b];
        for (int x : S.zero_list) {
          const double a0 = S.A0[pr.a0_index[x] * bq + r + static_cast<size_t>(q) * nb];
          const double P = S.P[pr.slot[x] * bb + r + static_cast<size_t>(b) * nb];
          gv = gv + std::log(clamp((a0 - 1.0) * P + 1.0, f));
        }
        S.G[b + static_cast<size_t>(q) * QB] = gv;
        if (gv > Gmax) Gmax = gv;
      }
    }
    // Steps 4-5: log-sum-exp.
    if (!std::isfinite(Gmax)) {
      ok = false;
      continue;
    }
    double Ssum = 0.0;
    const size_t ng = static_cast<size_t>(QN) * QB;
    for (size_t e = 0; e < ng; ++e) Ssum += std::exp(S.G[e] - Gmax);
    if (!(Ssum > 0.0 && std::isfinite(Ssum))) {
      ok = false;
      continue;
    }
    const double logL = std::log(Ssum) + Gmax;
    pr.logLi[i] = logL;

    if (pr.grad) {
      // Step 6.1: posterior weights of the grid and their margins.
      std::fill(S.wq.begin(), S.wq.end(), 0.0);
      std::fill(S.wb.begin(), S.wb.end(), 0.0);
      for (int q = 0; q < QN; ++q) {
        for (int b = 0; b < QB; ++b) {
          const size_t e = b + static_cast<size_t>(q) * QB;
          const double po = std::exp(S.G[e] - logL);
          S.post[e] = po;
          S.wb[b] = po + S.wb[b];
          S.wq[q] = S.wq[q] + po;
        }
      }
      // Step 6.2: chain through A_j, A0_j and pb_l.
      double* gPsi = g;
      double* gRho = g + static_cast<size_t>(k) * p;
      for (int j = 0; j < k; ++j) {
        const int l = pr.slot[j];
        const double* Dj = pr.D.data() + j * dcache;
        if (l >= 0 && pr.y0[j][i] == 1) {
          const double* A0 = S.A0.data() + pr.a0_index[j] * bq;
          const double* P = S.P.data() + l * bb;
          const double* dP = S.dP.data() + l * bb;
          row_times(pr.I0[j], pr.n, d0, i, Dj, QN * p, S.dA.data());
          for (int c = 0; c < p; ++c) {
            double s3sum = 0.0;
            for (int q = 0; q < QN; ++q) {
              const double a0 = A0[r + static_cast<size_t>(q) * nb];
              const double da0 = S.dA[static_cast<size_t>(c) * QN + q];
              for (int b = 0; b < QB; ++b) {
                const double Pb = P[r + static_cast<size_t>(b) * nb];
                s3sum += ((Pb * da0) / clamp((a0 - 1.0) * Pb + 1.0, f)) *
                         S.post[b + static_cast<size_t>(q) * QB];
              }
            }
            gPsi[j + static_cast<size_t>(c) * k] = gPsi[j + static_cast<size_t>(c) * k] - s3sum;
          }
          double s2sum = 0.0;
          for (int q = 0; q < QN; ++q) {
            const double a0m1 = A0[r + static_cast<size_t>(q) * nb] - 1.0;
            for (int b = 0; b < QB; ++b) {
              const double Pb = P[r + static_cast<size_t>(b) * nb];
              s2sum +=
                  ((S.post[b + static_cast<size_t>(q) * QB] * dP[r + static_cast<size_t>(b) * nb]) *
                   a0m1) /
                  clamp(Pb * a0m1 + 1.0, f);
            }
          }
          gRho[l] = gRho[l] - s2sum;
        } else {
          const double* A = S.A.data() + j * bq;
          row_times(pr.Iy[j], pr.n, d0, i, Dj, QN * p, S.dA.data());
          for (int c = 0; c < p; ++c) {
            double sum = 0.0;
            for (int q = 0; q < QN; ++q)
              sum += (S.wq[q] * S.dA[static_cast<size_t>(c) * QN + q]) /
                     A[r + static_cast<size_t>(q) * nb];
            gPsi[j + static_cast<size_t>(c) * k] = gPsi[j + static_cast<size_t>(c) * k] - sum;
          }
          if (l >= 0) {
            const double* P = S.P.data() + l * bb;
            const double* dP = S.dP.data() + l * bb;
            double tot = 0.0;
            for (int b = 0; b < QB; ++b)
              tot += (S.wb[b] * dP[r + static_cast<size_t>(b) * nb]) /
                     clamp(P[r + static_cast<size_t>(b) * nb], f);
            gRho[l] = gRho[l] - tot;
          }
        }
      }
    }
    partial = partial - logL;
  }
  return ok;
}

// Element j of an R list as a double matrix (integer and logical matrices are
// coerced to a new double matrix; anything else fails with the conversion
// message).  The caller keeps the returned object alive.
Rcpp::NumericMatrix list_matrix(const Rcpp::List& L, int j) {
  return Rcpp::as<Rcpp::NumericMatrix>(L[j]);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List gh_L1_eval_cpp_cached_obsblock(Rcpp::List const& I_y_list, Rcpp::List const& I_0_list,
                                          Rcpp::List const& qpb_list, Rcpp::List const& y0_list,
                                          Rcpp::IntegerVector const& zi_pos, arma::mat const& Psi,
                                          arma::vec const& Rho, arma::mat const& Znode_N,
                                          arma::vec const& Wnode_N, arma::vec const& Znode_B,
                                          arma::vec const& Wnode_B, arma::vec const& t_inner,
                                          int d0, int block_size, bool compute_grad,
                                          double prob_floor, int threads, double mem_budget_mb) {
  const int k = static_cast<int>(Psi.n_rows), p = static_cast<int>(Psi.n_cols);
  const int m = static_cast<int>(Rho.n_elem);
  const int QN = static_cast<int>(Znode_N.n_rows), QB = static_cast<int>(Znode_B.n_elem);
  if (I_y_list.size() != k) Rcpp::stop("I_y_list length != k");
  if (I_0_list.size() != k) Rcpp::stop("I_0_list length != k");
  if (y0_list.size() != k) Rcpp::stop("y0_list length != k");
  if (zi_pos.size() != k) Rcpp::stop("zi_pos length != k");
  if (qpb_list.size() != m) Rcpp::stop("qpb_list length != length(Rho)");
  if (static_cast<int>(Znode_N.n_cols) != p) Rcpp::stop("Znode_N dimension mismatch");
  if (static_cast<arma::uword>(QN) != Wnode_N.n_elem) Rcpp::stop("Wnode_N length mismatch");
  if (Znode_B.n_elem != Wnode_B.n_elem) Rcpp::stop("Wnode_B length mismatch");
  if (static_cast<double>(d0) != static_cast<double>(t_inner.n_elem) + 1.0)
    Rcpp::stop("t_inner length mismatch");
  if (d0 < 2) Rcpp::stop("d0 must be >= 2");
  if (QN < 1 || QB < 1) Rcpp::stop("GH node grids must be non-empty");
  // With no outcome the number of observations is undefined.
  if (k < 1) Rcpp::stop("I_y_list must hold at least one outcome");

  L1Problem pr;
  pr.k = k;
  pr.p = p;
  pr.m = m;
  pr.QN = QN;
  pr.QB = QB;
  pr.d0 = d0;
  pr.grad = compute_grad;
  pr.f = obs_blocks::floor_of(prob_floor);
  pr.Iy.assign(k, nullptr);
  pr.I0.assign(k, nullptr);
  pr.y0.assign(k, nullptr);
  pr.slot.assign(k, -1);
  pr.a0_index.assign(k, -1);
  pr.n_zi = 0;
  // Converted list elements stay alive (and protected) until the call returns.
  std::vector<Rcpp::NumericMatrix> keep_mat;
  std::vector<Rcpp::LogicalVector> keep_lgl;
  std::vector<Rcpp::NumericVector> keep_num;
  keep_mat.reserve(2 * static_cast<size_t>(k));
  keep_lgl.reserve(k);
  keep_num.reserve(m);
  int n = 0;
  for (int j = 0; j < k; ++j) {
    keep_mat.push_back(list_matrix(I_y_list, j));
    const Rcpp::NumericMatrix& Iy = keep_mat.back();
    if (j == 0) n = Iy.nrow();
    if (Iy.ncol() != d0) Rcpp::stop("I_y matrix has wrong d0");
    if (Iy.nrow() != n) Rcpp::stop("I_y row mismatch");
    pr.Iy[j] = Iy.begin();
    keep_lgl.push_back(Rcpp::as<Rcpp::LogicalVector>(y0_list[j]));
    if (keep_lgl.back().size() != n) Rcpp::stop("y0 length mismatch");
    pr.y0[j] = keep_lgl.back().begin();
    const int z = zi_pos[j];
    if (z < 0 || z > m) Rcpp::stop("Invalid zi_pos entry");
    if (z != 0) {
      keep_mat.push_back(list_matrix(I_0_list, j));
      const Rcpp::NumericMatrix& I0 = keep_mat.back();
      if (I0.nrow() != n || I0.ncol() != d0) Rcpp::stop("I_0 matrix dimension mismatch");
      pr.I0[j] = I0.begin();
      pr.slot[j] = z - 1;
      pr.a0_index[j] = pr.n_zi++;
    }
  }
  pr.n = n;
  pr.qpb.assign(m, nullptr);
  for (int l = 0; l < m; ++l) {
    keep_num.push_back(Rcpp::as<Rcpp::NumericVector>(qpb_list[l]));
    if (keep_num.back().size() != n) Rcpp::stop("qpb vector length mismatch");
    pr.qpb[l] = keep_num.back().begin();
  }

  // Per-outcome cell cache, built on the calling thread in outcome order.
  const obs_blocks::CellCacheIn cin{Psi.memptr(), k, p, Znode_N.memptr(), QN, t_inner.memptr(), d0};
  const size_t cache = static_cast<size_t>(d0) * QN;
  pr.Pcell.assign(cache * k, 0.0);
  if (compute_grad) pr.D.assign(cache * p * k, 0.0);
  {
    std::vector<double> scratch(2 * static_cast<size_t>(d0));
    for (int j = 0; j < k; ++j) {
      const double M = obs_blocks::loading_norm2(cin, j);
      if (!std::isfinite(M) || M >= 1.0) Rcpp::stop("Invalid count-factor loading matrix");
      obs_blocks::build_cell_cache(cin, j, pr.Pcell.data() + j * cache,
                                   compute_grad ? pr.D.data() + j * cache * p : nullptr,
                                   scratch.data());
    }
  }
  pr.sZ.assign(m, 0.0);
  pr.sZ3.assign(m, 0.0);
  for (int l = 0; l < m; ++l) {
    const double r = Rho[l];
    if (!std::isfinite(r) || r * r >= 1.0) Rcpp::stop("Invalid zero-factor loading vector");
    pr.sZ[l] = std::sqrt(1.0 - r * r);
    pr.sZ3[l] = pr.sZ[l] * (pr.sZ[l] * pr.sZ[l]);
  }
  pr.Rho = Rho.memptr();
  pr.ZB = Znode_B.memptr();
  pr.WN = Wnode_N.memptr();
  pr.WB = Wnode_B.memptr();

  // Working doubles per observation, for the block cap.
  const double W = static_cast<double>(k) * QN + static_cast<double>(QN) * m +
                   static_cast<double>(m) * QB + 2.0 * QN * QB + 2.0 * (QN + QB) + 16.0;
  const obs_blocks::BlockPlan plan =
      obs_blocks::plan_blocks_L1(n, threads, block_size, mem_budget_mb, W);

  Rcpp::NumericMatrix logLi(n, 1);
  Rcpp::NumericMatrix grad_Psi(k, p);
  Rcpp::NumericMatrix grad_Rho(m, 1);
  pr.logLi = logLi.begin();

  const size_t g = static_cast<size_t>(k) * p + m;
  obs_blocks::Slots slots(plan.T, g, compute_grad);
  std::atomic<int> flag(obs_blocks::kOk);
  const L1Problem& cpr = pr;
  obs_blocks::run_team(plan.T, plan.n_blocks, flag, [&](int tid, int nt) {
    int first = 0, count = 0;
    obs_blocks::static_deal(plan.n_blocks, tid, nt, &first, &count);
    if (count == 0) return;
    L1Scratch S(cpr, plan.effective_block_size);
    double partial = 0.0;
    double* gs = compute_grad ? slots.grad[tid].data() : nullptr;
    for (int jb = first; jb < first + count; ++jb) {
      int v = 0, w = 0;
      obs_blocks::block_rows(jb, plan.effective_block_size, n, &v, &w);
      if (!l1_block(cpr, v, w, S, partial, gs))
        obs_blocks::raise_flag(flag, obs_blocks::kNormalization);
    }
    slots.partial[tid] = partial;
  });
  const int fl = flag.load();
  if (fl == obs_blocks::kWorkerError)
    Rcpp::stop("L=1 GH evaluation ran out of memory in an observation block");
  if (fl != obs_blocks::kOk) Rcpp::stop("L=1 GH normalization failed");

  std::vector<double> gsum(g, 0.0);
  const double nll = slots.combine(gsum.data(), g);
  std::copy(gsum.begin(), gsum.begin() + static_cast<std::ptrdiff_t>(k) * p, grad_Psi.begin());
  std::copy(gsum.begin() + static_cast<std::ptrdiff_t>(k) * p, gsum.end(), grad_Rho.begin());

  return Rcpp::List::create(
      Rcpp::Named("nll") = nll, Rcpp::Named("logLi") = logLi, Rcpp::Named("grad_Psi") = grad_Psi,
      Rcpp::Named("grad_Rho") = grad_Rho, Rcpp::Named("QN") = QN, Rcpp::Named("QB") = QB,
      Rcpp::Named("threads") = plan.T, Rcpp::Named("openmp") = obs_blocks::kHaveOpenMP,
      Rcpp::Named("effective_block_size") = plan.effective_block_size,
      Rcpp::Named("n_blocks") = plan.n_blocks, Rcpp::Named("parallel_axis") = "observation_blocks");
}

// [[Rcpp::export]]
Rcpp::List gh_L1_eval_cpp_cached(Rcpp::List const& I_y_list, Rcpp::List const& I_0_list,
                                 Rcpp::List const& qpb_list, Rcpp::List const& y0_list,
                                 Rcpp::IntegerVector const& zi_pos, arma::mat const& Psi,
                                 arma::vec const& Rho, arma::mat const& Znode_N,
                                 arma::vec const& Wnode_N, arma::vec const& Znode_B,
                                 arma::vec const& Wnode_B, arma::vec const& t_inner, int d0,
                                 int block_size, bool compute_grad, double prob_floor, int threads,
                                 double mem_budget_mb) {
  return gh_L1_eval_cpp_cached_obsblock(I_y_list, I_0_list, qpb_list, y0_list, zi_pos, Psi, Rho,
                                        Znode_N, Wnode_N, Znode_B, Wnode_B, t_inner, d0, block_size,
                                        compute_grad, prob_floor, threads, mem_budget_mb);
}

// [[Rcpp::export]]
Rcpp::List gh_L1_parallel_info_cpp() {
  return Rcpp::List::create(Rcpp::Named("openmp") = obs_blocks::kHaveOpenMP,
                            Rcpp::Named("max_threads") = obs_blocks::runtime_max_threads(),
                            Rcpp::Named("parallel_axis") = "observation_blocks");
}
