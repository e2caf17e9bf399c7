// travo_exp::exp_inline against std::exp: within one unit in the last place on a
// table of arguments (both ends of the fast range, tiny, the table points j/64 ln 2
// and their neighbours) and on a million pseudo-random ones, and the library's
// values outside the fast range (subnormal results, 0, overflow, NaN).
#include "exp_inline.h"

#include "ulp.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

int main() {
  std::vector<double> xs = {0.0,   -0.0,   1e-300, -1e-300, 1e-17,    -1e-17, 0.5,
                            -0.5,  1.0,    -1.0,   707.999, -707.999, 700.0,  -700.0,
                            709.5, -709.5, -745.0, -746.0,  710.0,    -1e5,   1e5};
  const double ln2 = std::log(2.0);
  for (int j = -200; j <= 200; ++j) {
    const double t = j * ln2 / 64;
    xs.push_back(t);
    xs.push_back(std::nextafter(t, 1e9));
    xs.push_back(std::nextafter(t, -1e9));
    xs.push_back(t + ln2 / 128);  // halfway between table points
  }
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> wide(-707.9, 707.9), narrow(-2.0, 2.0);
  for (int m = 0; m < 1000000; ++m) xs.push_back(m % 2 ? wide(rng) : narrow(rng));
  std::int64_t worst = 0, fails = 0;
  for (double x : xs) {
    const double got = travo_exp::exp_inline(x), want = std::exp(x);
    const std::int64_t d = ulp_distance(got, want);
    const bool outside = !(std::fabs(x) < 708.0);
    if ((outside && got != want) || d > 1) {
      if (++fails <= 10) std::printf("x = %.17g: %a, std::exp %a\n", x, got, want);
    }
    if (d > worst) worst = d;
  }
  const double inf = std::numeric_limits<double>::infinity();
  if (travo_exp::exp_inline(-inf) != 0.0 || travo_exp::exp_inline(inf) != inf ||
      !std::isnan(travo_exp::exp_inline(std::nan("")))) {
    std::printf("special values differ from std::exp\n");
    ++fails;
  }
  std::printf("%zu arguments, largest distance %" PRId64 " ulp, %" PRId64 " failures\n", xs.size(),
              worst, fails);
  return fails == 0 ? 0 : 1;
}
