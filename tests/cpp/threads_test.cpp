// Standalone thread-safety tests of the R-free threading layer of travo.
//
// Built without R, so that ThreadSanitizer can watch every thread (it cannot run
// inside a stock R process).  It drives the chunk runner of src/parallel.h and the
// per-worker combination patterns that the threaded routines use:
//
//   * static schedule, per-index outputs and per-worker accumulators combined in
//     increasing worker index (conditional Hermite pipeline: interval kernel, count
//     cache, L0 grid, state, reweighting with its diagnostics, finish with its
//     K x L gradient);
//   * dynamic schedule with per-worker gradient and mass-error slots (joint Hermite
//     evaluator and its fast entry points);
//   * private std::threads over contiguous observation chunks with per-thread
//     partial sum, failure flag and gradient slot (ZIP block evaluator, QMC);
//   * observation blocks dealt statically to a team whose members keep private
//     sums and store them into their slot, with a shared set-only failure flag
//     (cached Gauss-Hermite evaluators), through the real src/obs_blocks.h: block
//     plan, deal, block rows, flag and slot combination.  Under ThreadSanitizer the team is made of
//     std::threads, because the compiler's OpenMP runtime is not instrumented and
//     its barriers would be reported as races; built with -DTRAVO_TEST_OPENMP the
//     same body runs in a real OpenMP region.
//
// Every check prints a line on failure; the exit status is the number of failures
// (capped at 100).  ThreadSanitizer reports make the program exit with its own
// status (see tests/cpp/run.sh).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#ifdef TRAVO_TEST_OPENMP
#include <omp.h>
#endif

#include "../../src/obs_blocks.h"
#include "../../src/parallel.h"

namespace {

std::atomic<int> g_failures(0);

#define CHECK(cond, ...)                                          \
  do {                                                            \
    if (!(cond)) {                                                \
      std::fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__);   \
      std::fprintf(stderr, __VA_ARGS__);                          \
      std::fprintf(stderr, "\n");                                 \
      g_failures.fetch_add(1);                                    \
    }                                                             \
  } while (0)

const int kThreadRequests[] = {INT_MIN, -3, 0, 1, 2, 3, 4, 6, 7, 16, 1000, INT_MAX};
const int kSizes[] = {0, 1, 2, 3, 9, 10, 17, 64, 257};

// ---------------------------------------------------------------------------
// Runner contract
// ---------------------------------------------------------------------------

void test_worker_count() {
  CHECK(vorn_parallel::worker_count(0, 8) == 1, "n = 0");
  CHECK(vorn_parallel::worker_count(1, 8) == 1, "n = 1");
  CHECK(vorn_parallel::worker_count(10, 0) == 1, "threads = 0");
  CHECK(vorn_parallel::worker_count(10, -5) == 1, "threads < 0");
  CHECK(vorn_parallel::worker_count(10, 4) == 4, "plain");
  CHECK(vorn_parallel::worker_count(3, 4) == 3, "threads > n");
  CHECK(vorn_parallel::worker_count(INT_MAX, INT_MAX) == vorn_parallel::kMaxWorkers,
        "huge request is bounded");
  CHECK(vorn_parallel::worker_count(INT_MAX, INT_MIN) == 1, "INT_MIN");
}

// Each index is covered exactly once, worker indices stay below the worker count,
// and under the static schedule worker w gets the block starting at w * c.
void test_static_cover() {
  for (int n : kSizes) {
    for (int req : kThreadRequests) {
      const int W = vorn_parallel::worker_count(n, req);
      std::vector<int> hits(static_cast<size_t>(n), 0), owner(static_cast<size_t>(n), -1);
      std::vector<int> calls(static_cast<size_t>(W), 0);
      std::vector<int> begin_of(static_cast<size_t>(W), -1);
      std::atomic<int> bad_worker(0);
      vorn_parallel::parallel_chunks(n, W, [&](int b, int e, int w) {
        if (w < 0 || w >= W) {
          bad_worker.fetch_add(1);
          return;
        }
        ++calls[static_cast<size_t>(w)];
        begin_of[static_cast<size_t>(w)] = b;
        for (int i = b; i < e; ++i) {
          ++hits[static_cast<size_t>(i)];
          owner[static_cast<size_t>(i)] = w;
        }
      });
      CHECK(bad_worker.load() == 0, "static n=%d req=%d: worker index out of range", n, req);
      for (int i = 0; i < n; ++i)
        CHECK(hits[static_cast<size_t>(i)] == 1, "static n=%d req=%d: index %d hit %d times", n,
              req, i, hits[static_cast<size_t>(i)]);
      const int c = n > 0 ? (n + W - 1) / W : 0;
      for (int w = 0; w < W; ++w) {
        CHECK(calls[static_cast<size_t>(w)] <= 1, "static: worker %d called twice", w);
        if (calls[static_cast<size_t>(w)] == 1 && n >= 2 && W > 1)
          CHECK(begin_of[static_cast<size_t>(w)] == w * c,
                "static n=%d W=%d: worker %d starts at %d, not %d", n, W, w,
                begin_of[static_cast<size_t>(w)], w * c);
      }
    }
  }
  // n = 9 with six workers: c = 2, five blocks, the sixth worker index unused
  std::vector<int> used(6, 0);
  vorn_parallel::parallel_chunks(9, 6, [&](int, int, int w) { used[static_cast<size_t>(w)] = 1; });
  CHECK(used[5] == 0 && used[4] == 1, "n = 9, six workers");
}

void test_dynamic_cover() {
  for (int n : kSizes) {
    for (int req : kThreadRequests) {
      const int W = vorn_parallel::worker_count(n, req);
      std::vector<int> hits(static_cast<size_t>(n), 0);
      std::vector<long long> per_worker(static_cast<size_t>(W), 0);
      std::atomic<int> bad_worker(0);
      vorn_parallel::parallel_chunks(n, W, [&](int b, int e, int w) {
        if (w < 0 || w >= W) {
          bad_worker.fetch_add(1);
          return;
        }
        per_worker[static_cast<size_t>(w)] += e - b;
        for (int i = b; i < e; ++i) ++hits[static_cast<size_t>(i)];
      }, vorn_parallel::dynamic_schedule());
      CHECK(bad_worker.load() == 0, "dynamic n=%d req=%d: worker index out of range", n, req);
      long long total = 0;
      for (long long v : per_worker) total += v;
      CHECK(total == std::max(n, 0), "dynamic n=%d req=%d: %lld indices done", n, req, total);
      for (int i = 0; i < n; ++i)
        CHECK(hits[static_cast<size_t>(i)] == 1, "dynamic n=%d req=%d: index %d hit %d times", n,
              req, i, hits[static_cast<size_t>(i)]);
    }
  }
}

// ---------------------------------------------------------------------------
// Combination patterns
// ---------------------------------------------------------------------------

// A deterministic per-observation "likelihood" and its K x L gradient contribution.
double obs_value(int i) { return -0.5 * std::log1p(0.01 * i) - 1e-3 * (i % 7); }
double obs_grad(int i, int k, int l) { return std::sin(0.37 * i + 1.3 * k - 0.7 * l) / (1 + i); }

struct PipelineResult {
  std::vector<double> log_value;  // per observation
  std::vector<double> grad;       // K x L, column-major
  double diag_max = 0.0, diag_mean = 0.0;
  long long pairs = 0;
};

// Static schedule as in the conditional Hermite pipeline: per-observation outputs,
// per-worker scratch (sized once), a per-worker K x L gradient accumulator and
// per-worker diagnostics, combined after the join in increasing worker index.
PipelineResult run_pipeline_static(int n, int K, int L, int threads, bool dynamic) {
  const int W = vorn_parallel::worker_count(n, threads);
  PipelineResult r;
  r.log_value.assign(static_cast<size_t>(n), 0.0);
  r.grad.assign(static_cast<size_t>(K * L), 0.0);
  std::vector<std::vector<double>> gslot(static_cast<size_t>(W),
                                         std::vector<double>(static_cast<size_t>(K * L), 0.0));
  std::vector<std::vector<double>> scratch(static_cast<size_t>(W),
                                           std::vector<double>(static_cast<size_t>(K), 0.0));
  std::vector<double> dmax(static_cast<size_t>(W), 0.0), dsum(static_cast<size_t>(W), 0.0);
  std::vector<long long> dcount(static_cast<size_t>(W), 0);
  auto body = [&](int b, int e, int w) {
    std::vector<double>& s = scratch[static_cast<size_t>(w)];
    std::vector<double>& g = gslot[static_cast<size_t>(w)];
    for (int i = b; i < e; ++i) {
      double v = 0.0;
      for (int k = 0; k < K; ++k) {
        s[static_cast<size_t>(k)] = obs_value(i) / (k + 1);
        v += s[static_cast<size_t>(k)];
        const double err = std::fabs(s[static_cast<size_t>(k)]) * 1e-3;
        dmax[static_cast<size_t>(w)] = std::max(dmax[static_cast<size_t>(w)], err);
        dsum[static_cast<size_t>(w)] += err;
        ++dcount[static_cast<size_t>(w)];
        for (int l = 0; l < L; ++l) g[static_cast<size_t>(k + l * K)] += obs_grad(i, k, l);
      }
      r.log_value[static_cast<size_t>(i)] = v;
    }
  };
  if (dynamic)
    vorn_parallel::parallel_chunks(n, W, body, vorn_parallel::dynamic_schedule());
  else
    vorn_parallel::parallel_chunks(n, W, body);
  double sum = 0.0;
  for (int w = 0; w < W; ++w) {
    for (size_t j = 0; j < r.grad.size(); ++j) r.grad[j] += gslot[static_cast<size_t>(w)][j];
    r.diag_max = std::max(r.diag_max, dmax[static_cast<size_t>(w)]);
    sum += dsum[static_cast<size_t>(w)];
    r.pairs += dcount[static_cast<size_t>(w)];
  }
  r.diag_mean = r.pairs ? sum / static_cast<double>(r.pairs) : 0.0;
  return r;
}

bool close(double a, double b, double tol = 1e-12) {
  return std::fabs(a - b) <= tol * (1.0 + std::fabs(a) + std::fabs(b));
}

void compare_results(const PipelineResult& a, const PipelineResult& b, bool exact_sums,
                     const char* what, int t) {
  CHECK(a.log_value == b.log_value, "%s threads=%d: per-observation values differ", what, t);
  CHECK(a.pairs == b.pairs, "%s threads=%d: pair count differs", what, t);
  CHECK(a.diag_max == b.diag_max, "%s threads=%d: maximum differs", what, t);
  for (size_t j = 0; j < a.grad.size(); ++j) {
    if (exact_sums)
      CHECK(a.grad[j] == b.grad[j], "%s threads=%d: gradient %zu not reproduced", what, t, j);
    else
      CHECK(close(a.grad[j], b.grad[j]), "%s threads=%d: gradient %zu %.17g vs %.17g", what, t,
            j, a.grad[j], b.grad[j]);
  }
  CHECK(exact_sums ? a.diag_mean == b.diag_mean : close(a.diag_mean, b.diag_mean),
        "%s threads=%d: mean differs", what, t);
}

void test_pipeline_patterns() {
  const int n = 203, K = 4, L = 3;
  for (bool dynamic : {false, true}) {
    const char* what = dynamic ? "dynamic" : "static";
    const PipelineResult ref = run_pipeline_static(n, K, L, 1, dynamic);
    for (int t : {2, 3, 4, 8}) {
      const PipelineResult a = run_pipeline_static(n, K, L, t, dynamic);
      const PipelineResult b = run_pipeline_static(n, K, L, t, dynamic);
      compare_results(ref, a, false, what, t);   // other worker count: grouping of sums
      if (!dynamic) compare_results(a, b, true, what, t);  // same count: bit for bit
    }
  }
}

// Private std::threads over contiguous chunks (ZIP block evaluator, QMC): thread t
// owns observations [t*c, min(n, (t+1)*c)), a partial sum, a failure flag and a
// gradient slot; per-observation outputs are written at the observation's index.
struct ChunkResult {
  double total = 0.0;
  bool failed = false;
  std::vector<double> per_obs, grad;
};

ChunkResult run_private_chunks(int n, int K, int P, int threads, int fail_at) {
  const int T = vorn_parallel::worker_count(n, threads);
  ChunkResult r;
  r.per_obs.assign(static_cast<size_t>(n), 0.0);
  std::vector<double> partial(static_cast<size_t>(T), 0.0);
  std::vector<int> flag(static_cast<size_t>(T), 0);
  std::vector<double> G(static_cast<size_t>(T) * static_cast<size_t>(K * P), 0.0);
  const int c = n > 0 ? (n + T - 1) / T : 0;
  auto work = [&](int t) {
    const int b = t * c, e = std::min(n, b + c);
    double* g = G.data() + static_cast<size_t>(t) * static_cast<size_t>(K * P);
    for (int i = b; i < e; ++i) {
      if (i == fail_at) {
        flag[static_cast<size_t>(t)] = 1;
        continue;
      }
      const double v = obs_value(i);
      r.per_obs[static_cast<size_t>(i)] = v;
      partial[static_cast<size_t>(t)] -= v;
      for (int k = 0; k < K; ++k)
        for (int p = 0; p < P; ++p) g[k * P + p] += obs_grad(i, k, p);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < T; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  r.grad.assign(static_cast<size_t>(K * P), 0.0);
  for (int t = 0; t < T; ++t) {
    r.total += partial[static_cast<size_t>(t)];
    r.failed = r.failed || flag[static_cast<size_t>(t)] != 0;
    for (int j = 0; j < K * P; ++j)
      r.grad[static_cast<size_t>(j)] += G[static_cast<size_t>(t) * static_cast<size_t>(K * P) + j];
  }
  return r;
}

void test_private_chunks() {
  const int n = 150, K = 3, P = 2;
  const ChunkResult ref = run_private_chunks(n, K, P, 1, -1);
  for (int t : {2, 4, 7, INT_MAX}) {
    const ChunkResult a = run_private_chunks(n, K, P, t, -1);
    CHECK(a.per_obs == ref.per_obs, "chunks threads=%d: per-observation values differ", t);
    CHECK(close(a.total, ref.total), "chunks threads=%d: total %.17g vs %.17g", t, a.total,
          ref.total);
    for (size_t j = 0; j < a.grad.size(); ++j)
      CHECK(close(a.grad[j], ref.grad[j]), "chunks threads=%d: gradient %zu", t, j);
    const ChunkResult f = run_private_chunks(n, K, P, t, n - 1);
    CHECK(f.failed, "chunks threads=%d: failure of the last observation lost", t);
  }
}

// Observation blocks of the cached Gauss-Hermite evaluators, driven through the
// real header: the block plan, the static deal (q = n_blocks / nt, r = n_blocks %
// nt; member tid < r takes q + 1 blocks from tid * (q + 1), the others q blocks
// from tid * q + r), the rows of a block, the set-only failure flag and the
// slot-order combination.  Under ThreadSanitizer the team is made of std::threads;
// with OpenMP it is the header's own run_team.
struct BlockResult {
  double total = 0.0;
  bool failed = false;
  int n_blocks = 0;
  std::vector<double> logLi, grad;
};

BlockResult run_obs_blocks(int n, int K, int P, int threads, int block, int fail_at) {
  const std::size_t g = static_cast<std::size_t>(K * P);
  const obs_blocks::BlockPlan plan =
      obs_blocks::plan_blocks(n, obs_blocks::team_size(threads), block, INT_MAX);
  const int T = plan.T, n_blocks = plan.n_blocks, bs = plan.effective_block_size;
  BlockResult r;
  r.n_blocks = n_blocks;
  r.logLi.assign(static_cast<size_t>(n), 0.0);
  obs_blocks::Slots slots(T, g, true);
  std::atomic<int> flag(obs_blocks::kOk);
  auto member = [&](int tid, int nt) {
    int first = 0, count = 0;
    obs_blocks::static_deal(n_blocks, tid, nt, &first, &count);
    double sum = 0.0;
    std::vector<double> gr(g, 0.0);  // private, moved into the slot
    for (int bl = first; bl < first + count; ++bl) {
      int v = 0, w = 0;
      obs_blocks::block_rows(bl, bs, n, &v, &w);
      std::vector<double> scratch(static_cast<size_t>(w - v));  // per-block scratch
      for (int i = v; i < w; ++i) {
        if (i == fail_at) {
          obs_blocks::raise_flag(flag, obs_blocks::kNormalization);
          continue;
        }
        scratch[static_cast<size_t>(i - v)] = obs_value(i);
        r.logLi[static_cast<size_t>(i)] = scratch[static_cast<size_t>(i - v)];
        sum -= scratch[static_cast<size_t>(i - v)];
        for (int k = 0; k < K; ++k)
          for (int p = 0; p < P; ++p) gr[static_cast<size_t>(k + p * K)] += obs_grad(i, k, p);
      }
    }
    slots.partial[static_cast<size_t>(tid)] = sum;
    slots.grad[static_cast<size_t>(tid)] = std::move(gr);
  };
#ifdef TRAVO_TEST_OPENMP
  obs_blocks::run_team(T, n_blocks, flag, member);
#else
  const int nt = std::max(1, std::min(T, std::max(1, n_blocks)));
  std::vector<std::thread> team;
  for (int t = 1; t < nt; ++t) team.emplace_back(member, t, nt);
  member(0, nt);
  for (auto& th : team) th.join();
#endif
  r.failed = flag.load() != obs_blocks::kOk;
  r.grad.assign(g, 0.0);
  r.total = slots.combine(r.grad.data(), g);
  return r;
}

void test_block_plan() {
  CHECK(obs_blocks::floor_to_count(0.5) == 1, "floor_to_count below 1");
  CHECK(obs_blocks::floor_to_count(NAN) == 1, "floor_to_count NaN");
  CHECK(obs_blocks::floor_to_count(7.9) == 7, "floor_to_count 7.9");
  CHECK(obs_blocks::floor_to_count(INFINITY) == INT_MAX, "floor_to_count Inf");
  CHECK(obs_blocks::budget_bytes(1.0) == 32.0 * 1024 * 1024, "budget below 32 MiB");
  CHECK(obs_blocks::budget_bytes(NAN) == 32.0 * 1024 * 1024, "budget NaN");
  for (int req : kThreadRequests) {
    const int T = obs_blocks::team_size(req);
    CHECK(T >= 1 && T <= vorn_parallel::kMaxWorkers, "team_size(%d) = %d", req, T);
  }
  // blocks cover the n rows once: contiguous, in order, none empty
  for (int n : kSizes)
    for (int T : {1, 2, 3, 7})
      for (int block : {1, 4, 1000})
        for (int cap : {1, 3, INT_MAX}) {
          const obs_blocks::BlockPlan p = obs_blocks::plan_blocks(n, T, block, cap);
          CHECK(p.effective_block_size >= 1 && p.effective_block_size <= std::max(1, block),
                "plan n=%d T=%d: block %d", n, T, p.effective_block_size);
          int next = 0;
          for (int j = 0; j < p.n_blocks; ++j) {
            int v = 0, w = 0;
            obs_blocks::block_rows(j, p.effective_block_size, n, &v, &w);
            CHECK(v == next && w > v, "plan n=%d T=%d block=%d cap=%d: block %d = [%d, %d)", n,
                  T, block, cap, j, v, w);
            next = w;
          }
          CHECK(next == n, "plan n=%d T=%d block=%d cap=%d: rows covered up to %d", n, T, block,
                cap, next);
        }
  // the memory cap: 32 MiB over 2 members and 8 bytes by 1024 doubles per row
  const obs_blocks::BlockPlan l1 = obs_blocks::plan_blocks_L1(1 << 20, 2, INT_MAX, 0.0, 1024.0);
  CHECK(l1.effective_block_size == 2048, "L1 plan block %d", l1.effective_block_size);
  const obs_blocks::BlockPlan l0 = obs_blocks::plan_blocks_L0(1 << 20, 2, INT_MAX, 0.0, 4, 256);
  CHECK(l0.effective_block_size == 2048, "L0 plan block %d", l0.effective_block_size);
}

void test_obs_blocks() {
  // the deal covers every block exactly once
  for (int nb : {0, 1, 4, 5, 17, 100})
    for (int nt : {1, 2, 3, 4, 9}) {
      std::vector<int> hits(static_cast<size_t>(nb), 0);
      for (int tid = 0; tid < nt; ++tid) {
        int f = 0, c = 0;
        obs_blocks::static_deal(nb, tid, nt, &f, &c);
        for (int b = f; b < f + c; ++b) {
          CHECK(b >= 0 && b < nb, "deal nb=%d nt=%d: block %d", nb, nt, b);
          if (b >= 0 && b < nb) ++hits[static_cast<size_t>(b)];
        }
      }
      for (int b = 0; b < nb; ++b)
        CHECK(hits[static_cast<size_t>(b)] == 1, "deal nb=%d nt=%d: block %d dealt %d times", nb,
              nt, b, hits[static_cast<size_t>(b)]);
    }
  // n = 10, four members, blocks of 2: {0,1}, {2}, {3}, {4}
  int f = 0, c = 0;
  obs_blocks::static_deal(5, 0, 4, &f, &c);
  CHECK(f == 0 && c == 2, "deal 5/4 member 0");
  obs_blocks::static_deal(5, 3, 4, &f, &c);
  CHECK(f == 4 && c == 1, "deal 5/4 member 3");

  // the largest failure code wins
  std::atomic<int> flag(obs_blocks::kOk);
  obs_blocks::raise_flag(flag, obs_blocks::kWorkerError);
  obs_blocks::raise_flag(flag, obs_blocks::kNormalization);
  CHECK(flag.load() == obs_blocks::kWorkerError, "raise_flag lowered the flag");

  const int n = 157, K = 3, P = 2;
  const BlockResult ref = run_obs_blocks(n, K, P, 1, 16, -1);
  for (int t : {2, 3, 4}) {
    for (int block : {1, 7, 40, 1000}) {
      const BlockResult a = run_obs_blocks(n, K, P, t, block, -1);
      const BlockResult b = run_obs_blocks(n, K, P, t, block, -1);
      CHECK(a.n_blocks >= t, "blocks threads=%d block=%d: only %d blocks", t, block, a.n_blocks);
      CHECK(a.logLi == ref.logLi, "blocks threads=%d block=%d: logLi differs", t, block);
      CHECK(close(a.total, ref.total), "blocks threads=%d block=%d: total", t, block);
      CHECK(a.total == b.total, "blocks threads=%d block=%d: not reproducible", t, block);
      for (size_t j = 0; j < a.grad.size(); ++j)
        CHECK(close(a.grad[j], ref.grad[j]), "blocks threads=%d: gradient %zu", t, j);
      const BlockResult fl = run_obs_blocks(n, K, P, t, block, 77);
      CHECK(fl.failed, "blocks threads=%d block=%d: failure flag lost", t, block);
    }
  }
}

}  // namespace

int main() {
  test_worker_count();
  test_static_cover();
  test_dynamic_cover();
  test_pipeline_patterns();
  test_private_chunks();
  test_block_plan();
  test_obs_blocks();
  const int f = g_failures.load();
  std::printf("threads_test: %d failure(s)\n", f);
  return std::min(f, 100);
}
