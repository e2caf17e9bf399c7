// Prints the blocks that vorn_parallel::parallel_chunks hands out, one line per
// case, so that the R tests can compare them with independently computed ones.
//   static  n threads : sorted "worker:begin-end" triples
//   dynamic n threads : "cover=<ok|bad> maxworker=<w> blocks=<lengths...>"
//   interruptible n block threads stop_after : "once=<ok|bad> cover=<ok|bad> stopped=<0|1>
//     done=<indices run> maxworker=<w> checks=<k>", where the interrupt check reports
//     true after the calling thread's stop_after-th block (never when stop_after is 0),
//     and k counts the checks (the other workers may take every block before the
//     calling thread has run stop_after of its own)
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <tuple>
#include <vector>

#include "parallel.h"

int main() {
  const int cases[][2] = {{0, 4}, {1, 4}, {2, 1}, {9, 6}, {10, 4}, {7, 0},
                          {7, -3}, {5, 50}, {100, 3}, {1000, 4}, {3, 1000000}};
  for (const auto& cs : cases) {
    const int n = cs[0], threads = cs[1];
    std::mutex m;
    std::vector<std::tuple<int, int, int>> seen;
    vorn_parallel::parallel_chunks(n, threads, [&](int b, int e, int w) {
      std::lock_guard<std::mutex> g(m);
      seen.emplace_back(w, b, e);
    });
    std::sort(seen.begin(), seen.end());
    std::printf("static %d %d :", n, threads);
    for (auto& s : seen) std::printf(" %d:%d-%d", std::get<0>(s), std::get<1>(s), std::get<2>(s));
    std::printf("\n");

    std::vector<int> hits(static_cast<size_t>(std::max(n, 0)), 0);
    std::vector<std::pair<int, int>> blocks;
    int maxw = -1;
    vorn_parallel::parallel_chunks_dynamic(n, threads, [&](int b, int e, int w) {
      std::lock_guard<std::mutex> g(m);
      for (int i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
      blocks.emplace_back(b, e);
      maxw = std::max(maxw, w);
    });
    std::sort(blocks.begin(), blocks.end());
    const bool cover = std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; });
    std::printf("dynamic %d %d : cover=%s maxworker=%d blocks=", n, threads, cover ? "ok" : "bad",
                maxw);
    for (auto& bl : blocks) std::printf("%d,", bl.second - bl.first);
    std::printf("\n");
  }
  const int icases[][4] = {{0, 16, 2, 0},  {1, 16, 2, 0},   {100, 16, 1, 0}, {100, 7, 2, 0},
                           {1000, 16, 4, 0}, {100, 10, 1, 3}, {1000, 10, 2, 1}, {50, 16, 1000000, 0}};
  for (const auto& cs : icases) {
    const int n = cs[0], block = cs[1], threads = cs[2], stop_after = cs[3];
    std::mutex m;
    std::vector<int> hits(static_cast<size_t>(std::max(n, 0)), 0);
    int maxw = -1, own = 0;
    const bool stopped = vorn_parallel::parallel_blocks_interruptible(
        n, block, threads,
        [&](int b, int e, int w) {
          std::lock_guard<std::mutex> g(m);
          for (int i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
          maxw = std::max(maxw, w);
        },
        [&]() { return stop_after > 0 && ++own >= stop_after; });
    const bool once = std::all_of(hits.begin(), hits.end(), [](int h) { return h <= 1; });
    const bool cover = std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; });
    const long done = std::count(hits.begin(), hits.end(), 1);
    std::printf(
        "interruptible %d %d %d %d : once=%s cover=%s stopped=%d done=%ld maxworker=%d checks=%d\n",
        n, block, threads, stop_after, once ? "ok" : "bad", cover ? "ok" : "bad", stopped ? 1 : 0,
        done, maxw, own);
  }
  return 0;
}
