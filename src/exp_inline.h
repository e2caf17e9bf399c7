// exp(x) inline, for the hot loops of the joint Hermite backend, where the
// library call (with its errno wrapper) costs more than the arithmetic around it.
//
// x = (k + j/64) ln 2 + r with integers k, j (0 <= j < 64) and |r| <= ln 2 / 128, so
//   exp(x) = 2^k 2^(j/64) e^r,
// 2^(j/64) from a table of correctly rounded values and e^r from its Taylor
// polynomial of degree 5 (remainder below r^6/720 < 4e-17 relative).  ln 2 / 64 is
// split into a 32-bit head and a tail (Cody and Waite), so the head product is
// exact for every |k| reached here.  Relative error about 1 ulp, like the library
// function; arguments outside (-708, 708) (with them -Inf, +Inf and NaN) go to
// std::exp, so subnormal results, overflow and special values are the library's.
#ifndef TRAVO_EXP_INLINE_H
#define TRAVO_EXP_INLINE_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace travo_exp {

// 2^(j/64), j = 0..63, correctly rounded.
alignas(64) constexpr double kExp2Table[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

inline double exp_inline(double x) {
  if (!(std::fabs(x) < 708.0)) return std::exp(x);
  constexpr double kInvLn2N = 0x1.71547652b82fep+6;    // 64 / ln 2
  constexpr double kLn2NHi = 0x1.62e42fee00000p-7;     // ln 2 / 64, head (32 bits)
  constexpr double kLn2NLo = 0x1.a39ef35793c76p-39;    // and tail
  constexpr double kShift = 0x1.8p52;                  // adding it rounds to an integer
  const double kd = (x * kInvLn2N + kShift) - kShift;  // nearest integer to 64 x / ln 2
  const double r = (x - kd * kLn2NHi) - kd * kLn2NLo;
  // n = 64 k + j; shifted by 2^20 (a multiple of 64 above |n|) to split it with
  // unsigned operations
  const std::uint64_t n = static_cast<std::uint64_t>(static_cast<std::int64_t>(kd) + (1 << 20));
  const std::uint64_t j = n & 63, k = (n >> 6) - (1 << 14);
  std::uint64_t bits;
  std::memcpy(&bits, &kExp2Table[j], sizeof bits);
  bits += k << 52;  // 2^k 2^(j/64): k added (modulo 2^64) to the exponent field
  double scale;
  std::memcpy(&scale, &bits, sizeof scale);
  const double p = r + r * r * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120))));
  return scale + scale * p;
}

}  // namespace travo_exp

#endif  // TRAVO_EXP_INLINE_H
