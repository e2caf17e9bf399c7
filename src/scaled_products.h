// Products of many probabilities carried in the linear domain.
//
// A product of K factors, each of which may be as small as a probability floor,
// leaves the range of a double long before its logarithm does.  Instead of a sum
// of logs (one log per factor and node), the factors of one observation are
// divided by powers of two, so that they lie in [0, 1] with their largest value
// near 1, and the running product over a node set is multiplied back up by a
// power of two whenever its largest entry falls below 2^-664 (about 1e-200).
// Scaling by powers of two is exact, so the scaled products carry exactly the
// digits of the unscaled ones, and the exponents taken out are integers whose sum
// enters the log-likelihood once: log L = log(scaled sum) + E log 2.
//
// R-free: used by the evaluators' worker threads.
#ifndef TRAVO_SCALED_PRODUCTS_H
#define TRAVO_SCALED_PRODUCTS_H

#include <cmath>
#include <cstddef>

namespace scaled_products {

constexpr double kLog2 = 0.6931471805599453;
// Running products are rescaled when their largest entry leaves [2^-664, 2^664].
constexpr int kRescaleExp = 664;

// Exponent e with x 2^-e in [0.5, 1) for a positive finite x, bounded to
// [-1000, 1000] so that 2^-e is a normal double; 0 for anything else.
inline int exponent_of(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return 0;
  int e = std::ilogb(x) + 1;
  if (e > 1000) e = 1000;
  if (e < -1000) e = -1000;
  return e;
}

// 2^-e for |e| <= 1000.
inline double inverse_power(int e) { return std::ldexp(1.0, -e); }

// When the size `top` of the running product x[0..len) (its largest entry or
// its sum) has left [2^-664, 2^664] (and is positive and finite), divides x by
// the power of two just above it and adds that exponent to *E.
inline void rescale(double* x, std::size_t len, double top, int* E) {
  if (!(top > 0.0) || !std::isfinite(top)) return;
  if (top >= std::ldexp(1.0, -kRescaleExp) && top <= std::ldexp(1.0, kRescaleExp)) return;
  const int e = exponent_of(top);
  const double s = inverse_power(e);
  for (std::size_t i = 0; i < len; ++i) x[i] *= s;
  *E += e;
}

// x[i] = x[i] * f[i] for i < len; returns the largest product.
inline double multiply(double* x, const double* f, std::size_t len) {
  double top = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double t = x[i] * f[i];
    x[i] = t;
    top = t > top ? t : top;
  }
  return top;
}

}  // namespace scaled_products

#endif  // TRAVO_SCALED_PRODUCTS_H
