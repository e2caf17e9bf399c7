// The Gauss-Kronrod tables of the exact cell kernel, checked by the properties
// that define them: each Kronrod rule integrates x^k over [-1, 1] exactly up to
// its degree (3n + 1 for the n-point Gauss rule inside it, 3n + 2 when n is odd),
// the embedded Gauss weights up to 2n - 1, the Gauss nodes are the roots of the
// Legendre polynomial P_n, and the weights of each rule sum to 2.  Sums are formed
// in long double against the closed form 2 / (k + 1).
#include "exact_cells.h"

#include <cmath>
#include <cstdio>

namespace {

int failures = 0;

void expect(bool ok, const char* what, int n, int k, long double err) {
  if (!ok) {
    ++failures;
    std::printf("FAILED %s (n = %d, k = %d): error %.3Le\n", what, n, k, err);
  }
}

// P_n(x) by the three-term recurrence, and its derivative (for a relative scale)
void legendre(int n, long double x, long double& p, long double& dp) {
  long double p0 = 1.0L, p1 = x;
  for (int j = 2; j <= n; ++j) {
    const long double p2 = ((2 * j - 1) * x * p1 - (j - 1) * p0) / j;
    p0 = p1;
    p1 = p2;
  }
  p = p1;
  dp = n * (x * p1 - p0) / (x * x - 1.0L);
}

template <int N>
void check(const exact_cells::KronrodNode (&rule)[N], int n) {
  const int kdeg = (n % 2) ? 3 * n + 2 : 3 * n + 1, gdeg = 2 * n - 1;
  for (int k = 0; k <= kdeg; k += 2) {
    long double sk = 0.0L, sg = 0.0L;
    for (const auto& q : rule) {
      const long double xk = std::pow(static_cast<long double>(q.x), k);
      const int mult = q.x > 0.0 ? 2 : 1;
      sk += mult * q.wk * xk;
      sg += mult * q.wg * xk;
    }
    const long double exact = 2.0L / (k + 1);
    const long double ek = std::fabs(sk - exact) / exact;
    expect(ek < 4e-15L, "Kronrod moment", n, k, ek);
    if (k <= gdeg) {
      const long double eg = std::fabs(sg - exact) / exact;
      expect(eg < 4e-15L, "Gauss moment", n, k, eg);
    }
  }
  int gauss_nodes = 0;
  for (const auto& q : rule) {
    if (q.wg == 0.0) continue;
    gauss_nodes += q.x > 0.0 ? 2 : 1;
    long double p, dp;
    legendre(n, q.x, p, dp);
    const long double shift = std::fabs(p / dp);  // Newton distance to the root
    expect(shift < 4e-16L, "Gauss node is a root of P_n", n, 0, shift);
  }
  expect(gauss_nodes == n, "number of Gauss nodes", n, gauss_nodes, 0.0L);
}

}  // namespace

int main() {
  check(exact_cells::kKronrod15, 7);
  check(exact_cells::kKronrod21, 10);
  check(exact_cells::kKronrod41, 20);
  std::printf("%s: three Kronrod tables\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
