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
//     (cached Gauss-Hermite evaluators).  Under ThreadSanitizer the team is made of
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

// Observation blocks dealt statically to a team (cached Gauss-Hermite evaluators):
// q = n_blocks / nt, r = n_blocks % nt; member tid < r takes q + 1 blocks from
// tid * (q + 1), the others q blocks from tid * q + r.
void deal(int n_blocks, int nt, int tid, int* first, int* count) {
  const int q = n_blocks / nt, r = n_blocks % nt;
  if (tid < r) {
    *first = tid * (q + 1);
    *count = q + 1;
  } else {
    *first = tid * q + r;
    *count = q;
  }
}

struct BlockResult {
  double total = 0.0;
  bool failed = false;
  std::vector<double> logLi, grad;
};

BlockResult run_obs_blocks(int n, int K, int P, int threads, int block, int fail_at) {
  const int T = std::max(1, std::min(threads, vorn_parallel::kMaxWorkers));
  const int n_blocks = (n + block - 1) / block;
  BlockResult r;
  r.logLi.assign(static_cast<size_t>(n), 0.0);
  std::vector<double> partial(static_cast<size_t>(T), 0.0);
  std::vector<std::vector<double>> gslot(static_cast<size_t>(T),
                                         std::vector<double>(static_cast<size_t>(K * P), 0.0));
  std::atomic<int> flag(0);
  auto member = [&](int tid, int nt) {
    int first = 0, count = 0;
    deal(n_blocks, nt, tid, &first, &count);
    double sum = 0.0;
    std::vector<double> g(static_cast<size_t>(K * P), 0.0);  // private, moved into the slot
    for (int bl = first; bl < first + count; ++bl) {
      const int v = bl * block, w = std::min(n, v + block);
      std::vector<double> scratch(static_cast<size_t>(w - v));  // per-block scratch
      for (int i = v; i < w; ++i) {
        if (i == fail_at) {
          flag.store(1);
          continue;
        }
        scratch[static_cast<size_t>(i - v)] = obs_value(i);
        r.logLi[static_cast<size_t>(i)] = scratch[static_cast<size_t>(i - v)];
        sum -= scratch[static_cast<size_t>(i - v)];
        for (int k = 0; k < K; ++k)
          for (int p = 0; p < P; ++p) g[static_cast<size_t>(k + p * K)] += obs_grad(i, k, p);
      }
    }
    partial[static_cast<size_t>(tid)] = sum;
    gslot[static_cast<size_t>(tid)] = std::move(g);
  };
#ifdef TRAVO_TEST_OPENMP
#pragma omp parallel num_threads(T)
  {
    const int tid = omp_get_thread_num(), nt = omp_get_num_threads();
    member(tid, nt);
  }
#else
  std::vector<std::thread> team;
  for (int t = 1; t < T; ++t) team.emplace_back(member, t, T);
  member(0, T);
  for (auto& th : team) th.join();
#endif
  r.failed = flag.load() != 0;
  r.grad.assign(static_cast<size_t>(K * P), 0.0);
  for (int t = 0; t < T; ++t) {
    r.total += partial[static_cast<size_t>(t)];
    for (int j = 0; j < K * P; ++j)
      r.grad[static_cast<size_t>(j)] += gslot[static_cast<size_t>(t)][static_cast<size_t>(j)];
  }
  return r;
}

void test_obs_blocks() {
  // the deal covers every block exactly once
  for (int nb : {0, 1, 4, 5, 17, 100})
    for (int nt : {1, 2, 3, 4, 9}) {
      std::vector<int> hits(static_cast<size_t>(nb), 0);
      for (int tid = 0; tid < nt; ++tid) {
        int f = 0, c = 0;
        deal(nb, nt, tid, &f, &c);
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
  deal(5, 4, 0, &f, &c);
  CHECK(f == 0 && c == 2, "deal 5/4 member 0");
  deal(5, 4, 3, &f, &c);
  CHECK(f == 4 && c == 1, "deal 5/4 member 3");

  const int n = 157, K = 3, P = 2;
  const BlockResult ref = run_obs_blocks(n, K, P, 1, 16, -1);
  for (int t : {2, 3, 4}) {
    for (int block : {1, 7, 40, 1000}) {
      const BlockResult a = run_obs_blocks(n, K, P, t, block, -1);
      const BlockResult b = run_obs_blocks(n, K, P, t, block, -1);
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
  test_obs_blocks();
  const int f = g_failures.load();
  std::printf("threads_test: %d failure(s)\n", f);
  return std::min(f, 100);
}
