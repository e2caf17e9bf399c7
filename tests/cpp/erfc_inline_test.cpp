// travo_erfc::erfc_inline against erfc in long double (the reference) and against
// std::erfc: on a table of arguments (the ends of both rational intervals and their
// neighbours, tiny, signed zeros) and on a million pseudo-random ones in and beyond
// |x| < 1.25, the relative error to the long double value stays within that of
// std::erfc plus an ulp, the distance to std::erfc within one ulp (the count of
// bit-identical values is printed: all of them with the GNU C library), and outside
// the inline range the library's values are returned unchanged.
#include "erfc_inline.h"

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
  std::vector<double> xs = {0.0, -0.0, 1e-300, -1e-300, 0x1p-56, -0x1p-56, 0x1p-57, 1e-10, -1e-10};
  for (double e : {0.25, 0.84375, 1.0, 1.25, 2.0, 6.0, 27.0}) {
    for (double x : {e, -e}) {
      xs.push_back(x);
      xs.push_back(std::nextafter(x, 1e9));
      xs.push_back(std::nextafter(x, -1e9));
    }
  }
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> inner(-1.25, 1.25), wide(-8.0, 30.0);
  for (int m = 0; m < 1000000; ++m) xs.push_back(m % 4 ? inner(rng) : wide(rng));
  std::int64_t worst = 0, fails = 0, same = 0;
  for (double x : xs) {
    const double got = travo_erfc::erfc_inline(x), lib = std::erfc(x);
    const long double ref = std::erfc(static_cast<long double>(x));
    const std::int64_t d = ulp_distance(got, lib);
    const bool outside = !(std::fabs(x) < 1.25);
    const double eps = std::numeric_limits<double>::epsilon();
    const long double err = std::fabs(got - ref) / ref, lerr = std::fabs(lib - ref) / ref;
    if ((outside && ulp_distance(got, lib) != 0) || d > 1 || err > lerr + eps) {
      if (++fails <= 10) std::printf("x = %.17g: %a, std::erfc %a\n", x, got, lib);
    }
    if (d > worst) worst = d;
    if (d == 0) ++same;
  }
  const double inf = std::numeric_limits<double>::infinity();
  if (travo_erfc::erfc_inline(-inf) != 2.0 || travo_erfc::erfc_inline(inf) != 0.0 ||
      !std::isnan(travo_erfc::erfc_inline(std::nan("")))) {
    std::printf("special values differ from std::erfc\n");
    ++fails;
  }
  std::printf("%zu arguments, %" PRId64 " bit-identical to std::erfc, largest distance %" PRId64
              " ulp, %" PRId64 " failures\n",
              xs.size(), same, worst, fails);
  return fails == 0 ? 0 : 1;
}
