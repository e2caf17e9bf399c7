// Observation blocks for the cached Gauss-Hermite evaluators: block sizing from a
// memory budget, the static deal of blocks (or outcomes) to an OpenMP team, the
// slot-order combination of per-member partial results, and the per-outcome cell
// cache shared by the L1 and L0 evaluators.
//
// R-free: nothing here touches R or Rcpp, so every function may run on a team
// member.  Without OpenMP the team is the calling thread alone.
#ifndef TRAVO_OBS_BLOCKS_H
#define TRAVO_OBS_BLOCKS_H

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "normal.h"
#include "parallel.h"
#include "small_numerics.h"

// Element-wise loops whose iterations are independent are marked for vector code
// (each element is computed exactly as in the scalar loop, so results do not
// change); without OpenMP the mark is empty.
#ifdef _OPENMP
#define TRAVO_SIMD _Pragma("omp simd")
#else
#define TRAVO_SIMD
#endif

namespace obs_blocks {

#ifdef _OPENMP
constexpr bool kHaveOpenMP = true;
#else
constexpr bool kHaveOpenMP = false;
#endif

// Largest team the runtime will grant for one region (1 without OpenMP).
inline int runtime_max_threads() {
#ifdef _OPENMP
  return std::max(1, omp_get_max_threads());
#else
  return 1;
#endif
}

// Team size for a request: max(1, threads), bounded by the thread list cap of the
// std::thread runner and by the runtime's thread limit, so that a huge request
// never asks for a huge team or a huge array of slots.
inline int team_size(int threads) {
  int T = std::max(1, threads);
  T = std::min(T, vorn_parallel::kMaxWorkers);
#ifdef _OPENMP
  const int lim = omp_get_thread_limit();
  if (lim > 0) T = std::min(T, lim);
#endif
  return T;
}

// floor(x) as an int; above the largest int (including +Inf) gives the largest
// int, below 1 (or NaN) gives 1.
inline int floor_to_count(double x) {
  if (!(x >= 1.0)) return 1;
  if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::floor(x));
}

// Budget in bytes: a budget below 32 MiB (or NaN) counts as 32 MiB.
inline double budget_bytes(double mem_budget_mb) {
  const double mb = (mem_budget_mb >= 32.0) ? mem_budget_mb : 32.0;
  return mb * 1024.0 * 1024.0;
}

struct BlockPlan {
  int T = 1;                     // requested (bounded) team size = number of slots
  int effective_block_size = 1;  // observations per block (the last may be shorter)
  int n_blocks = 0;
};

// Block plan from a cap on the rows per block: the block is at most `cap` rows
// and at most one member's even share of the n rows.
inline BlockPlan plan_blocks(int n, int T, int block_size, int cap) {
  BlockPlan p;
  p.T = T;
  const int rows_per_thread =
      std::max(1, static_cast<int>((static_cast<long long>(n) + T - 1) / T));
  int b = block_size;
  const int lim = std::min(cap, rows_per_thread);
  if (lim < b) b = lim;
  p.effective_block_size = b > 0 ? b : 1;
  const long long nb = (static_cast<long long>(std::max(n, 0)) + p.effective_block_size - 1) /
                       p.effective_block_size;
  p.n_blocks = static_cast<int>(nb);
  return p;
}

// L1 evaluator: W working doubles per observation,
// cap = floor(B / T / (max(W, 1) * 8)).
inline BlockPlan plan_blocks_L1(int n, int threads, int block_size, double mem_budget_mb,
                                double W) {
  const int T = team_size(threads);
  const double cap = budget_bytes(mem_budget_mb) / T / (std::max(W, 1.0) * 8.0);
  return plan_blocks(n, T, block_size, floor_to_count(cap));
}

// L0 evaluator: k outcomes by Q nodes per observation,
// cap = floor(B / T / ((max(k, 1) * 8) * max(Q, 1))).
inline BlockPlan plan_blocks_L0(int n, int threads, int block_size, double mem_budget_mb, int k,
                                int Q) {
  const int T = team_size(threads);
  const double cap = budget_bytes(mem_budget_mb) / T /
                     ((static_cast<double>(std::max(k, 1)) * 8.0) * std::max(Q, 1));
  return plan_blocks(n, T, block_size, floor_to_count(cap));
}

// Static deal of n_items over nt members: member tid gets `count` items starting at
// `first`; the first (n_items mod nt) members get one item more.
inline void static_deal(int n_items, int tid, int nt, int* first, int* count) {
  const int q = n_items / nt, r = n_items % nt;
  if (tid < r) {
    *count = q + 1;
    *first = tid * (q + 1);
  } else {
    *count = q;
    *first = tid * q + r;
  }
}

// Rows [v, w) of block j.
inline void block_rows(int j, int block, int n, int* v, int* w) {
  const long long b = static_cast<long long>(j) * block;
  *v = static_cast<int>(b);
  *w = static_cast<int>(std::min<long long>(n, b + block));
}

// Failure codes a member may raise through the shared flag; the largest wins.
enum Failure : int { kOk = 0, kNormalization = 1, kWorkerError = 2 };

inline void raise_flag(std::atomic<int>& flag, int code) {
  int cur = flag.load();
  while (cur < code && !flag.compare_exchange_weak(cur, code)) {
  }
}

// Runs body(tid, nt) on an OpenMP team of `team` requested members (the runtime may
// grant fewer; nt is the size granted).  Members that have no work are not
// started: the team never exceeds max(1, work_items).  An exception leaving a
// body (only allocation can throw) is caught inside the region and reported
// through the flag, since no exception may cross an OpenMP region.
template <class Body>
void run_team(int team, int work_items, std::atomic<int>& flag, Body body) {
#ifdef _OPENMP
  const int nt_req = std::max(1, std::min(team, std::max(1, work_items)));
  if (nt_req > 1) {
#pragma omp parallel num_threads(nt_req)
    {
      try {
        body(omp_get_thread_num(), omp_get_num_threads());
      } catch (...) {
        raise_flag(flag, kWorkerError);
      }
    }
    return;
  }
#else
  (void)team;
  (void)work_items;
#endif
  try {
    body(0, 1);
  } catch (...) {
    raise_flag(flag, kWorkerError);
  }
}

// Per-member result slots: a partial sum and a flat gradient of g doubles each,
// all zero; combined on the calling thread in increasing slot index.
struct Slots {
  std::vector<double> partial;
  std::vector<std::vector<double>> grad;
  Slots(int T, std::size_t g, bool with_grad) : partial(static_cast<std::size_t>(T), 0.0) {
    if (with_grad) grad.assign(static_cast<std::size_t>(T), std::vector<double>(g, 0.0));
  }
  // total = 0 + partial_0 + partial_1 + ...; out[m] = out[m] + slot_t[m] in slot
  // order (out holds the zero-initialised result).
  double combine(double* out, std::size_t g) const {
    double total = 0.0;
    for (std::size_t t = 0; t < partial.size(); ++t) {
      total = total + partial[t];
      if (!grad.empty())
        for (std::size_t m = 0; m < g; ++m) out[m] = out[m] + grad[t][m];
    }
    return total;
  }
};

// Per-outcome cell cache.  For outcome j with loadings psi (p values, stride
// psi_stride), residual scale s = sqrt(1 - |psi|^2) and count nodes Z (QN x p,
// column-major), Pcell(c, q) = Phi((t_c - mu_q) / s) - Phi((t_{c-1} - mu_q) / s)
// with mu_q = Z_q . psi and t_{-1} = -Inf, t_{d0-1} = +Inf.  With gradients, D
// (d0 x QN*p, column c*QN + q) holds dPcell(., q) / dpsi_c.
struct CellCacheIn {
  const double* Psi;  // k x p
  int k, p;
  const double* Z;  // QN x p
  int QN;
  const double* t_inner;  // d0 - 1
  int d0;
};

// Squared row norm of outcome j's loadings; the cache is valid only when finite
// and below 1.
inline double loading_norm2(const CellCacheIn& in, int j) {
  double M = 0.0;
  for (int c = 0; c < in.p; ++c) {
    const double x = in.Psi[j + static_cast<std::size_t>(c) * in.k];
    M += x * x;
  }
  return M;
}

// Fills Pcell (d0 x QN) and, when D is not null, D (d0 x QN*p) for outcome j.
// scratch holds 2 * (d0 - 1) doubles.  Requires loading_norm2(in, j) < 1.
inline void build_cell_cache(const CellCacheIn& in, int j, double* Pcell, double* D,
                             double* scratch) {
  const int d0 = in.d0, QN = in.QN, p = in.p, k = in.k;
  const double M = loading_norm2(in, j);
  const double s = std::sqrt(1.0 - M);
  const double s3 = (s * s) * s;
  double* diff = scratch;
  double* dens = scratch + std::max(d0 - 1, 0);
  for (int q = 0; q < QN; ++q) {
    double mu = 0.0;
    for (int c = 0; c < p; ++c)
      mu +=
          in.Z[q + static_cast<std::size_t>(c) * QN] * in.Psi[j + static_cast<std::size_t>(c) * k];
    double* P = Pcell + static_cast<std::size_t>(q) * d0;
    double Fprev = 0.0;
    for (int h = 0; h < d0 - 1; ++h) {
      diff[h] = in.t_inner[h] - mu;
      const double x = diff[h] / s;
      dens[h] = std::exp((x * (-0.5)) * x) * travo_normal::kInvSqrt2Pi;
      const double F = std::erfc(-travo_normal::kInvSqrt2 * x) * 0.5;
      const double dP = F - Fprev;
      P[h] = dP > 0.0 ? dP : 0.0;  // also 0 for NaN
      Fprev = F;
    }
    {
      const double dP = 1.0 - Fprev;
      P[d0 - 1] = dP > 0.0 ? dP : 0.0;
    }
    if (D == nullptr) continue;
    for (int c = 0; c < p; ++c) {
      const double psi = in.Psi[j + static_cast<std::size_t>(c) * k];
      const double z = in.Z[q + static_cast<std::size_t>(c) * QN];
      double* Dc = D + (static_cast<std::size_t>(c) * QN + q) * d0;
      // d Phi((t_h - mu) / s) / d psi_c = phi_h ((t_h - mu) psi_c / s^3 - z_c / s)
      double Qprev = 0.0;
      for (int h = 0; h < d0 - 1; ++h) {
        const double Qh = ((diff[h] * psi) / s3 + (-z / s)) * dens[h];
        Dc[h] = h == 0 ? Qh : Qh - Qprev;
        Qprev = Qh;
      }
      Dc[d0 - 1] = d0 > 1 ? -Qprev : 0.0;
    }
  }
}

// out(r, col) = sum_c X(v + r, c) * Y(c, col) for r < nb, col < ncol: rows v.. of
// an n x d0 matrix X times a d0 x ncol matrix Y, into an nb x ncol matrix.  Each
// element is summed in increasing c, so it does not depend on the block bounds.
inline void rows_times(const double* X, int n, int d0, int v, int nb, const double* Y, int ncol,
                       double* out) {
  for (int col = 0; col < ncol; ++col) {
    const double* y = Y + static_cast<std::size_t>(col) * d0;
    double* o = out + static_cast<std::size_t>(col) * nb;
    const double y0 = y[0];
    const double* x0 = X + v;
    TRAVO_SIMD
    for (int r = 0; r < nb; ++r) o[r] = x0[r] * y0;
    for (int c = 1; c < d0; ++c) {
      const double yc = y[c];
      const double* xc = X + static_cast<std::size_t>(c) * n + v;
      TRAVO_SIMD
      for (int r = 0; r < nb; ++r) o[r] = o[r] + xc[r] * yc;
    }
  }
}

}  // namespace obs_blocks

#endif  // TRAVO_OBS_BLOCKS_H
