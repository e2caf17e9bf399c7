// Chunked std::thread runner shared by the conditional Hermite pipeline and the
// joint Hermite backend.  R-free: it includes nothing of R or Rcpp, so bodies run
// on worker threads may only touch plain memory that the caller prepared.
#ifndef TRAVO_PARALLEL_H
#define TRAVO_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn_parallel {

// Upper bound on the number of workers of one call.  A request beyond it would
// only add start-up cost and per-worker scratch, and a huge request must never
// turn into a huge thread list.
constexpr int kMaxWorkers = 256;

// Worker count of a routine splitting n items: 1 for fewer than two items, else
// min(n, max(1, threads)), bounded by kMaxWorkers.  Routines size their
// per-worker scratch by this count and pass it to parallel_chunks.
inline int worker_count(int n, int threads) {
  if (n < 2) return 1;
  int t = std::max(1, threads);
  t = std::min(t, kMaxWorkers);
  return std::min(n, t);
}

// Hardware threads as reported by the thread library; 0 when unknown.
inline int hardware_threads() {
  const unsigned h = std::thread::hardware_concurrency();
  return static_cast<int>(std::min<unsigned>(h, 1u << 30));
}

namespace detail {

// Start a thread running f; if the platform refuses, report false so the caller
// runs the work itself.
template <class F>
inline bool try_start(std::vector<std::thread>& pool, F&& f) {
  try {
    pool.emplace_back(std::forward<F>(f));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

inline void join_all(std::vector<std::thread>& pool) {
  for (auto& t : pool) t.join();
}

// Run job(w) for w = 0..count-1, one thread each.  A job whose thread cannot be
// started runs on the calling thread once every start has been tried, in
// increasing w; all threads are joined before returning.
template <class Job>
inline void run_workers(int count, Job& job) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(count));
  std::vector<int> orphan;  // workers whose thread could not be started
  for (int w = 0; w < count; ++w) {
    if (!try_start(pool, [&job, w]() { job(w); })) orphan.push_back(w);
  }
  for (int w : orphan) job(w);
  join_all(pool);
}

}  // namespace detail

// Static schedule: worker w gets the contiguous block [w*c, min(n, (w+1)*c)) with
// c = ceil(n / T), T = min(threads, n).  The calling thread does no share of the
// work unless a thread cannot be started, in which case it runs that block.
template <class Body>
void parallel_chunks(int n, int threads, Body body) {
  const int T = worker_count(n, threads);
  if (T == 1) {
    body(0, n, 0);
    return;
  }
  const int c = (n + T - 1) / T;
  // only the blocks that start below n get a worker
  const int blocks = static_cast<int>((static_cast<long long>(n) + c - 1) / c);
  Body& ref = body;
  auto job = [&ref, c, n](int w) {
    const long long b64 = static_cast<long long>(w) * c;
    ref(static_cast<int>(b64), static_cast<int>(std::min<long long>(n, b64 + c)), w);
  };
  detail::run_workers(blocks, job);
}

// Dynamic schedule: exactly T workers claim blocks of c = ceil(n / (4T)) indices
// from a shared counter until the range is exhausted.  Which worker gets which
// block depends on timing, so bodies must not depend on the assignment.
template <class Body>
void parallel_chunks_dynamic(int n, int threads, Body body) {
  const int T = worker_count(n, threads);
  if (T == 1) {
    body(0, n, 0);
    return;
  }
  const int c = std::max(1, (n + 4 * T - 1) / (4 * T));
  // 64-bit counter: overshooting n by up to T blocks must not wrap around.
  std::atomic<long long> next(0);
  Body& ref = body;
  auto job = [&ref, &next, c, n](int w) {
    for (;;) {
      const long long start = next.fetch_add(c);
      if (start >= n) break;
      ref(static_cast<int>(start), static_cast<int>(std::min<long long>(n, start + c)), w);
    }
  };
  detail::run_workers(T, job);
}

// Blocks of `block` indices claimed from a shared counter by min(blocks, threads)
// workers, the calling thread being worker 0.  Between two of its own blocks the
// calling thread runs interrupted() (which may call into R: it runs on the
// calling thread only); once that returns true a shared flag stops every worker
// before its next block.  All threads are joined before returning; the result
// tells whether the run was cut short.  Bodies must not depend on which worker
// runs a block.
template <class Body, class Check>
bool parallel_blocks_interruptible(int n, int block, int threads, Body body, Check interrupted) {
  if (n <= 0) return false;
  block = std::max(1, block);
  const long long nblocks = (static_cast<long long>(n) + block - 1) / block;
  const int T = worker_count(static_cast<int>(std::min<long long>(nblocks, kMaxWorkers)), threads);
  std::atomic<long long> next(0);
  std::atomic<bool> stop(false);
  auto run_one = [&](int w) -> bool {
    if (stop.load(std::memory_order_relaxed)) return false;
    const long long b = next.fetch_add(1);
    if (b >= nblocks) return false;
    const long long s = b * block;
    body(static_cast<int>(s), static_cast<int>(std::min<long long>(n, s + block)), w);
    return true;
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(T));
  for (int w = 1; w < T; ++w) {
    // a worker that cannot be started leaves its blocks to the others
    detail::try_start(pool, [&run_one, w]() {
      while (run_one(w)) {
      }
    });
  }
  while (run_one(0)) {
    if (interrupted()) {
      stop.store(true);
      break;
    }
  }
  detail::join_all(pool);
  return stop.load();
}

// Tag types selecting the schedule through the one documented name.
struct static_schedule {};
struct dynamic_schedule {};

template <class Body>
void parallel_chunks(int n, int threads, Body body, static_schedule) {
  parallel_chunks(n, threads, std::move(body));
}

template <class Body>
void parallel_chunks(int n, int threads, Body body, dynamic_schedule) {
  parallel_chunks_dynamic(n, threads, std::move(body));
}

}  // namespace vorn_parallel

#endif  // TRAVO_PARALLEL_H
