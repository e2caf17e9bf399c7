// Sequential conditional quasi-Monte-Carlo for the log joint probability of an
// observation's counts (separation of variables in the manner of Genz).
//
// Outcomes are visited in order.  At each outcome the latent normal given the
// values drawn so far is N(a, V) with a = psi'mu, V = sigma2 + psi'C psi; the
// conditional probability of the observed count is summed exactly over the d
// cells, one latent value is drawn inside the region consistent with the count by
// inverting the conditional distribution at a supplied uniform, and the Gaussian
// factor posterior (mu, C) takes the rank-one update of that draw.  The product of
// the conditional probabilities of one point is an unbiased estimate of the joint
// probability; the routine returns the log of its mean over the points.
#include <Rcpp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "boundary.h"
#include "erfc_inline.h"
#include "normal.h"
#include "parallel.h"
#include "small_numerics.h"

#if defined(__GNUC__)
#define TRAVO_QMC_NOINLINE __attribute__((noinline))
#else
#define TRAVO_QMC_NOINLINE
#endif
// Loops over the cells: written out in full when their number is fixed at compile
// time (-O2 alone does not unroll them).
#if defined(__GNUC__) && !defined(__clang__)
#define TRAVO_QMC_UNROLL _Pragma("GCC unroll 8")
#else
#define TRAVO_QMC_UNROLL
#endif

namespace {

constexpr double kULo = 1e-15;  // uniforms are kept inside [kULo, kUHi]
constexpr double kUHi = 0.999999999999999;
constexpr double kVLo = 1e-14;  // activity probabilities inside [kVLo, kVHi]
constexpr double kVHi = 0.99999999999999;
constexpr double kVarFloor = 1e-12;

// Polynomial c[0] x^7 + c[1] x^6 + ... + c[7] by Horner's rule, highest power first,
// written out (a loop of seven steps is not unrolled at -O2).
inline double horner8(const double* c, double x) {
  return ((((((c[0] * x + c[1]) * x + c[2]) * x + c[3]) * x + c[4]) * x + c[5]) * x + c[6]) * x +
         c[7];
}

// Coefficients of Wichura's AS 241 (PPND16), highest power first.
constexpr double kA[8] = {2509.0809287301226727, 33430.575583588128105, 67265.770927008700853,
                          45921.953931549871457, 13731.693765509461125, 1971.5909503065514427,
                          133.14166789178437745, 3.387132872796366608};
constexpr double kB[8] = {
    5226.495278852854561,  28729.085735721942674, 39307.89580009271061,  21213.794301586595867,
    5394.1960214247511077, 687.1870074920579083,  42.313330701600911252, 1.0};
constexpr double kC[8] = {7.7454501427834140764e-4, .0227238449892691845833, .24178072517745061177,
                          1.27045825245236838258,   3.64784832476320460504,  5.7694972214606914055,
                          4.6303378461565452959,    1.42343711074968357734};
constexpr double kD[8] = {1.05075007164441684324e-9, 5.475938084995344946e-4,
                          .0151986665636164571966,   .14810397642748007459,
                          .68976733498510000455,     1.6763848301838038494,
                          2.05319162663775882187,    1.0};
constexpr double kE[8] = {2.01033439929228813265e-7, 2.71155556874348757815e-5,
                          .0012426609473880784386,   .026532189526576123093,
                          .29656057182850489123,     1.7848265399172913358,
                          5.4637849111641143699,     6.6579046435011037772};
constexpr double kF[8] = {2.04426310338993978564e-15, 1.4215117583164458887e-7,
                          1.8463183175100546818e-5,   7.868691311456132591e-4,
                          .0148753612908506148525,    .13692988092273580531,
                          .59983220655588793769,      1.0};

// Standard normal quantile by Wichura's algorithm AS 241 (about 1e-16 relative
// accuracy): a rational approximation in q = p - 1/2 for the centre and in
// r = sqrt(-log min(p, 1 - p)) for the tails.  Free of R, so it runs on workers;
// evaluated in the customary order, it agrees with R's qnorm to the last bit.
// Kept out of line: one copy for every call site, and a cost of its own in profiles.
TRAVO_QMC_NOINLINE double qnorm_std(double p) {
  if (std::isnan(p)) return p;
  if (p <= 0.0) return -INFINITY;
  if (p >= 1.0) return INFINITY;
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q * horner8(kA, r) / horner8(kB, r);
  }
  double r = q > 0.0 ? (0.5 - p + 0.5) : p;  // min(p, 1 - p); 1 - p is exact here
  r = std::sqrt(-std::log(r));
  double val;
  if (r <= 5.0) {
    r += -1.6;
    val = horner8(kC, r) / horner8(kD, r);
  } else {
    r += -5.0;
    val = horner8(kE, r) / horner8(kF, r);
  }
  return q < 0.0 ? -val : val;
}

// A uniform inside the active region (0, v) from the fraction r of that region,
// kept clear of 0 and 1.
inline double inside_active(double r, double v) {
  if (!(r > kULo)) return kULo;
  if (r < kUHi) return std::max(r * v, kULo);
  return std::min(v * kUHi, kUHi);
}

// One outcome as the workers read it: raw pointers into validated R memory.
struct Outcome {
  const double* Iy;   // n x d, column-major
  const double* I0;   // n x d for a zero-inflated outcome, else null
  const int* y0;      // n logicals for a zero-inflated outcome, else null
  const double* pb;   // n activity probabilities (L = 0, zero-inflated)
  const double* qpb;  // n zero-latent thresholds (L = 1, zero-inflated)
  double h;           // zero-factor loading (L = 1, zero-inflated)
  double h2, kz0;     // h^2 and max(1 - h^2, 1e-12)
  double sigma2;      // residual variance of the count latent
  bool zi;
};

struct Problem {
  int n, k, m, d, Q, L;
  const double* Uc;  // point-major copies: U[j * k + kk]
  const double* Uz;
  const double* psi;  // row-major k x m
  const double* tau;  // d + 1 cell boundaries, -Inf .. +Inf
  const Outcome* out;
  double floor;
  double* result;  // n entries
};

// Per-worker scratch, carved from one buffer allocated on the calling thread.
struct Scratch {
  double* mu;   // m
  double* C;    // m x m, column-major
  double* g;    // m: C psi
  double* E;    // d + 1: erfc at the scaled cell boundaries, that is 2 Phi
  double* b;    // d: cell weights of the current outcome
  double* cum;  // d: their running sums
  double* w;    // k x d: max(I[i, c], 0) d / 2 of the current observation
  double* v0;   // k: clamped activity probability (L = 0)
  double* qz;   // k: zero-latent threshold (L = 1)
  int* zero;    // k: observed zero of a zero-inflated outcome
  static size_t doubles(const Problem& P) {
    const size_t m = P.m, d = P.d, k = P.k;
    return 2 * m + m * m + (d + 1) + 2 * d + k * d + 2 * k;
  }
  void attach(const Problem& P, double* dbl, int* ints) {
    const size_t m = P.m, d = P.d, k = P.k;
    mu = dbl;
    C = mu + m;
    g = C + m * m;
    E = g + m;
    b = E + d + 1;
    cum = b + d;
    w = cum + d;
    v0 = w + k * d;
    qz = v0 + k;
    zero = ints;
  }
};

// A positive number kept as x 2^e with x inside [2^-300, 2^300], so that
// products of many conditional probabilities and sums of such products neither
// underflow nor overflow; frexp and ldexp change the exponent exactly.
constexpr double kScaleHi = 0x1p+300;
constexpr double kScaleLo = 0x1p-300;
struct Scaled {
  double x;
  int e;
  void normalize() {
    if (x > kScaleHi || x < kScaleLo) {
      int t;
      x = std::frexp(x, &t);
      e += t;
    }
  }
  // x 2^e times a finite positive N.  When the product leaves the range (it may
  // have underflowed), it is formed again from the two mantissas.
  void times(double N) {
    const double y = x * N;
    if (y <= kScaleHi && y >= kScaleLo) {
      x = y;
      return;
    }
    int t, u;
    x = std::frexp(x, &t) * std::frexp(N, &u);
    e += t + u;
  }
  // x 2^e plus y 2^f, both normalized (or x = 0): aligned at the larger exponent.
  void add(double y, int f) {
    if (x == 0.0) {
      x = y;
      e = f;
    } else if (f == e) {
      x += y;
    } else if (f > e) {
      x = std::ldexp(x, e - f) + y;
      e = f;
    } else {
      x += std::ldexp(y, f - e);
    }
    normalize();
  }
  // log(x 2^e); -Inf for zero.
  double log() const { return std::log(x) + e * kLn2; }
  static constexpr double kLn2 = 0.693147180559945309417232121458;
};

// Conditional law of the zero latent of a zero-inflated outcome given the zero
// latents drawn so far: N(mz, tz^2); gam is the gain of its draw on the zero-factor
// mean, and v = P(zero latent below its threshold), the activity of the count part.
struct ZeroLaw {
  double v, mz, tz, gam;
};

inline ZeroLaw zero_law(const Problem& P, const Outcome& o, const Scratch& s, int kk, double muz,
                        double Vz) {
  ZeroLaw z{1.0, 0.0, 1.0, 0.0};
  if (P.L == 0) {
    z.v = s.v0[kk];
    return z;
  }
  // Kz = max(1 - h^2, floor) + h^2 Vz is at least the floor, so tz^2 = Kz.
  const double Kz = o.kz0 + o.h2 * Vz;
  z.tz = std::sqrt(Kz);
  const double itz = 1.0 / z.tz;
  z.mz = o.h * muz;
  z.gam = o.h * Vz * (itz * itz);
  z.v = travo_num::clamp_nan_low(0.5 * travo_erfc::erfc_inline((z.mz - s.qz[kk]) * (itz * travo_normal::kInvSqrt2)), kVLo, kVHi);
  return z;
}

// Conditional law of the count latent: N(a, V) with a = psi'mu, V = sigma2 + psi'g
// (floored), g = C psi.
struct CountLaw {
  double a, V, sd, isd;
};

template <int MC>
inline CountLaw count_law(const double* psi, double sigma2, int m_any, Scratch& s) {
  const int m = MC >= 0 ? MC : m_any;
  // sums start at -0.0, the exact additive identity, so the first addition folds away
  double a = -0.0, pg = -0.0;
  for (int r = 0; r < m; ++r) {
    double gr = -0.0;
    for (int c = 0; c < m; ++c) gr += s.C[c * m + r] * psi[c];
    s.g[r] = gr;
    a += psi[r] * s.mu[r];
    pg += psi[r] * gr;
  }
  CountLaw L;
  L.a = a;
  L.V = std::max(sigma2 + pg, kVarFloor);
  L.sd = std::sqrt(L.V);
  L.isd = 1.0 / L.sd;
  return L;
}

// b_c = w_c (E[c+1] - E[c])^+ for c < d, where a difference that is not positive
// (NaN included) counts as 0, and their running sums cum_c = b_0 + ... + b_c, added
// in order; returns the total.  Two weights at a time where SSE2 is at hand.  DC is
// the number of cells when fixed at compile time (the loops then unroll), else 0.
template <int DC>
inline double cell_weights(const double* E, const double* w, int d_any, double* b, double* cum) {
  const int d = DC > 0 ? DC : d_any;
  double B = 0.0;
  int c = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  TRAVO_QMC_UNROLL
  for (; c + 2 <= d; c += 2) {
    const __m128d pc = _mm_sub_pd(_mm_loadu_pd(E + c + 1), _mm_loadu_pd(E + c));
    const __m128d pos = _mm_and_pd(pc, _mm_cmpgt_pd(pc, zero));  // ordered: NaN gives 0
    const __m128d bc = _mm_mul_pd(_mm_loadu_pd(w + c), pos);
    _mm_storeu_pd(b + c, bc);
    B += _mm_cvtsd_f64(bc);
    cum[c] = B;
    B += _mm_cvtsd_f64(_mm_unpackhi_pd(bc, bc));
    cum[c + 1] = B;
  }
#endif
  for (; c < d; ++c) {
    const double pc = E[c + 1] - E[c];
    b[c] = w[c] * (pc > 0.0 ? pc : 0.0);
    B += b[c];
    cum[c] = B;
  }
  return B;
}

// E[c] = erfc(E[c]) for c = 1 .. d - 1 (inline where the arguments mostly lie, the
// same values as the library's there), written out when d is fixed.
inline void erfc_inner(double* E, int d) {
  TRAVO_QMC_UNROLL
  for (int c = 1; c < d; ++c) E[c] = travo_erfc::erfc_inline(E[c]);
}

// Cell masses under N(a, V) weighted by the count probabilities given the cell:
// E[c] = erfc((a - tau_c) / (sd sqrt 2)) = 2 Phi((tau_c - a) / sd), and since w
// carries the factor 1/2 exactly, w_c (E[c+1] - E[c])^+ is the weighted cell mass.
// The arguments are formed first for all boundaries (c = 0 gives +Inf, whose value
// is then set to 0 exactly), the calls follow.  cum receives the running sums;
// returns their total B.
template <int DC>
inline double cell_masses(const Problem& P, const double* w, const CountLaw& L, Scratch& s) {
  const int d = DC > 0 ? DC : P.d;
  const double sc = L.isd * travo_normal::kInvSqrt2;
  double* E = s.E;
  int c = 0;
#if defined(__SSE2__)
  const __m128d av = _mm_set1_pd(L.a), sv = _mm_set1_pd(sc);
  TRAVO_QMC_UNROLL
  for (; c + 2 <= d; c += 2)
    _mm_storeu_pd(E + c, _mm_mul_pd(_mm_sub_pd(av, _mm_loadu_pd(P.tau + c)), sv));
#endif
  for (; c < d; ++c) E[c] = (L.a - P.tau[c]) * sc;
  erfc_inner(E, d);
  E[0] = 0.0;
  E[d] = 2.0;
  return cell_weights<DC>(E, w, d, s.b, s.cum);
}

// The zero latent drawn at omega in its conditional law updates the zero-factor
// posterior.
inline void update_zero(const ZeroLaw& z, double omega, double h, double& muz, double& Vz) {
  const double zlat = z.mz + z.tz * qnorm_std(omega);
  muz += (zlat - z.mz) * z.gam;
  Vz = std::max(Vz - h * Vz * z.gam, kVarFloor);
}

// Zero branch of a zero-inflated outcome with conditional probability N: decides
// structural zero against count zero from the zero uniform and, with a zero factor,
// draws the zero latent on the matching side of its threshold.  True for a
// structural zero, which has no count latent.
inline bool zero_branch(const Problem& P, const Outcome& o, const ZeroLaw& z, bool zero, double N,
                        double B, double uz, double& muz, double& Vz) {
  const bool drawz = P.L == 1;
  const double fl = P.floor, v = z.v;
  double omega = 0.0;
  if (zero) {
    const double q = travo_num::clamp_nan_low(uz, kULo, kUHi) * N;
    const double Pz = 1.0 - v;
    if (q <= Pz) {
      if (drawz) {
        // structural zero: the zero latent lies above its threshold, omega in (v, 1)
        const double r = q / std::max(fl, Pz);
        if (r > kULo && r < kUHi)
          omega = v + Pz * r;
        else if (r >= kUHi)
          omega = v + Pz * kUHi;
        else
          omega = v + Pz * kULo;
        update_zero(z, std::min(omega, kUHi), o.h, muz, Vz);
      }
      return true;
    }
    if (drawz) omega = inside_active((q - Pz) / std::max(fl, v * B), v);
  } else if (drawz) {
    omega = inside_active(uz, v);
  }
  if (drawz) update_zero(z, omega, o.h, muz, Vz);
  return false;
}

// The count cell as the first whose running sum reaches t = u B, then the count
// latent inside that cell by inverting the conditional distribution.
template <int DC>
inline double draw_count(const Problem& P, const CountLaw& L, double B, double u,
                         const Scratch& s) {
  const int d = DC > 0 ? DC : P.d;
  const double t = travo_num::clamp_nan_low(u, kULo, kUHi) * B;
  int cell = d - 1;
  double tr = t - B;
  TRAVO_QMC_UNROLL
  for (int c = 0; c < d; ++c) {
    if (s.cum[c] >= t) {
      cell = c;
      tr = t - (c > 0 ? s.cum[c - 1] : 0.0);
      break;
    }
  }
  double f = tr / std::max(P.floor, s.b[cell]);
  if (!(f > kULo))
    f = kULo;
  else if (!(f < kUHi))
    f = kUHi;
  double omega;
  if (d == 1) {
    omega = f;
  } else {
    const double lo = 0.5 * s.E[cell], hi = 0.5 * s.E[cell + 1];
    omega = travo_num::clamp_nan_low(lo + f * (hi - lo), kULo, kUHi);
  }
  return L.a + L.sd * qnorm_std(omega);
}

// Rank-one update of the factor posterior after the count latent x:
// mu += g (x - a) / V, C -= g g' / V (kept exactly symmetric).
template <int MC>
inline void update_factors(int m_any, const CountLaw& L, double x, Scratch& s) {
  const int m = MC >= 0 ? MC : m_any;
  const double iV = L.isd * L.isd;
  const double dx = (x - L.a) * iV;
  for (int r = 0; r < m; ++r) s.mu[r] += s.g[r] * dx;
  for (int c = 0; c < m; ++c) {
    const double gc = s.g[c] * iV;
    for (int r = c; r < m; ++r) {
      const double e = s.C[c * m + r] - s.g[r] * gc;
      s.C[c * m + r] = e;
      s.C[r * m + c] = e;
    }
  }
}

// The outcome sequence of one point; false when it stops early.  W receives the
// product of the conditional probabilities.  MC is the number of count factors
// when fixed at compile time (the small matrix work then unrolls), else -1.
template <int MC, int DC>
bool run_point(const Problem& P, int j, Scratch& s, Scaled& W) {
  const int m = MC >= 0 ? MC : P.m, d = DC > 0 ? DC : P.d, k = P.k;
  const double fl = P.floor;
  for (int r = 0; r < m; ++r) s.mu[r] = 0.0;
  for (int e = 0; e < m * m; ++e) s.C[e] = 0.0;
  for (int r = 0; r < m; ++r) s.C[r * m + r] = 1.0;
  double muz = 0.0, Vz = 1.0;
  W = Scaled{1.0, 0};
  const double* uc = P.Uc + static_cast<size_t>(j) * k;
  const double* uz = P.Uz + static_cast<size_t>(j) * k;

  for (int kk = 0; kk < k; ++kk) {
    const Outcome& o = P.out[kk];
    const CountLaw L = count_law<MC>(P.psi + static_cast<size_t>(kk) * m, o.sigma2, m, s);
    const double B = cell_masses<DC>(P, s.w + static_cast<size_t>(kk) * d, L, s);

    // Conditional probability of the observed count: B without zero inflation.
    if (o.zi) {
      const ZeroLaw z = zero_law(P, o, s, kk, muz, Vz);
      const bool zero = s.zero[kk];
      const double N = zero ? (1.0 - z.v) + z.v * B : z.v * B;
      if (!(N > fl) || !std::isfinite(N)) return false;
      W.times(N);
      if (zero_branch(P, o, z, zero, N, B, uz[kk], muz, Vz)) continue;
      if (!(B > fl)) return false;
    } else {
      if (!(B > fl) || !std::isfinite(B)) return false;
      W.times(B);
    }
    const double x = draw_count<DC>(P, L, B, uc[kk], s);
    update_factors<MC>(m, L, x, s);
  }
  return true;
}

// Observations [begin, end): the log of the mean point weight.
template <int MC, int DC>
void run_block(const Problem& P, int begin, int end, Scratch& s) {
  const int k = P.k, d = DC > 0 ? DC : P.d;
  const size_t n = static_cast<size_t>(P.n);
  const double logQ = std::log(static_cast<double>(P.Q));
  for (int i = begin; i < end; ++i) {
    // Per-observation inputs, read once for all points.
    for (int kk = 0; kk < k; ++kk) {
      const Outcome& o = P.out[kk];
      const bool zero = o.zi && o.y0[i] == 1;
      s.zero[kk] = zero ? 1 : 0;
      const double* I = zero ? o.I0 : o.Iy;
      double* w = s.w + static_cast<size_t>(kk) * d;
      for (int c = 0; c < d; ++c) {
        const double x = I[i + c * n];
        w[c] = (x < 0.0 ? 0.0 : x) * d * 0.5;
      }
      if (o.zi && P.L == 0) s.v0[kk] = travo_num::clamp_nan_low(o.pb[i], kVLo, kVHi);
      if (o.zi && P.L == 1) s.qz[kk] = o.qpb[i];
    }
    Scaled A{0.0, 0};
    for (int j = 0; j < P.Q; ++j) {
      Scaled W;
      if (run_point<MC, DC>(P, j, s, W)) A.add(W.x, W.e);
    }
    P.result[i] = A.log() - logQ;
  }
}

// The block runner for m count factors and d cells: unrolled for the usual few
// factors, and for d = 8 cells.
using BlockRunner = void (*)(const Problem&, int, int, Scratch&);
template <int DC>
BlockRunner block_runner_d(int m) {
  switch (m) {
    case 0:
      return run_block<0, DC>;
    case 1:
      return run_block<1, DC>;
    case 2:
      return run_block<2, DC>;
    case 3:
      return run_block<3, DC>;
    default:
      return run_block<-1, DC>;
  }
}
BlockRunner block_runner(int m, int d) {
  return d == 8 ? block_runner_d<8>(m) : block_runner_d<0>(m);
}

// Contiguous blocks, one per worker: floor(n/T) observations, one more for the
// first n mod T.  Scratch for every worker is allocated here, before any start;
// a block whose thread cannot be started runs on the calling thread.
void run_workers(const Problem& P, int T) {
  const size_t nd = Scratch::doubles(P), k = static_cast<size_t>(P.k);
  std::vector<double> dbl(nd * T);
  std::vector<int> ints(k * T);
  std::vector<Scratch> scr(T);
  for (int w = 0; w < T; ++w) scr[w].attach(P, dbl.data() + nd * w, ints.data() + k * w);

  const int n = P.n;
  std::vector<int> bounds(static_cast<size_t>(T) + 1);
  bounds[0] = 0;
  for (int w = 0; w < T; ++w) bounds[w + 1] = bounds[w] + n / T + (w < n % T ? 1 : 0);

  std::vector<std::thread> pool;
  pool.reserve(T);
  std::vector<int> orphan;  // blocks whose thread could not be started
  orphan.reserve(T);        // nothing may throw while workers run
  const BlockRunner run = block_runner(P.m, P.d);
  for (int w = 0; w < T; ++w) {
    Scratch* sw = &scr[w];
    const int b0 = bounds[w], b1 = bounds[w + 1];
    if (!vorn_parallel::detail::try_start(pool, [&P, run, sw, b0, b1]() { run(P, b0, b1, *sw); }))
      orphan.push_back(w);
  }
  for (int w : orphan) run(P, bounds[w], bounds[w + 1], scr[w]);
  vorn_parallel::detail::join_all(pool);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector genz_conditional_vorn_qmc_cpp(
    Rcpp::NumericMatrix U_count, Rcpp::NumericMatrix U_zero, Rcpp::NumericMatrix Psi,
    Rcpp::NumericMatrix Rho, Rcpp::IntegerVector zi_position, Rcpp::NumericVector t_inner,
    Rcpp::List I_y_list, Rcpp::List I_0_list, Rcpp::LogicalVector zero_inflation,
    Rcpp::List pb_list, Rcpp::List qpb_list, Rcpp::List y0_list, double prob_floor, int threads) {
  const int k = U_count.ncol(), Q = U_count.nrow(), m = Psi.ncol();
  if (U_zero.nrow() != Q || U_zero.ncol() != k)
    Rcpp::stop("U_zero must have same Q x k dimension as U_count.");
  if (Psi.nrow() != k || I_y_list.size() != k || I_0_list.size() != k ||
      zero_inflation.size() != k || pb_list.size() != k || qpb_list.size() != k ||
      y0_list.size() != k || zi_position.size() != k)
    Rcpp::stop("dimension mismatch");
  const int L = Rho.ncol();
  if (L > 1) Rcpp::stop("This Genz kernel supports only L=0 or L=1.");
  if (k < 1) Rcpp::stop("At least one outcome is needed (U_count has no columns).");

  Rcpp::NumericMatrix Iy1 = I_y_list[0];
  const int n = Iy1.nrow(), d = Iy1.ncol();
  if (t_inner.size() != std::max(d - 1, 0)) Rcpp::stop("t_inner mismatch");
  std::vector<double> tau(static_cast<size_t>(d) + 1);
  tau[0] = R_NegInf;
  for (int c = 1; c < d; ++c) tau[c] = t_inner[c - 1];
  tau[d] = R_PosInf;

  // Loadings row-major (row kk contiguous) and the first column of Rho.
  std::vector<double> psi(static_cast<size_t>(k) * m);
  for (int kk = 0; kk < k; ++kk)
    for (int f = 0; f < m; ++f) psi[static_cast<size_t>(kk) * m + f] = Psi(kk, f);
  const int W = Rho.nrow();
  std::vector<double> rho;
  if (L == 1) rho.assign(Rho.begin(), Rho.begin() + W);

  // Per-outcome inputs; the converted R objects are held until the call ends.
  travo_boundary::Keep keep(4 * static_cast<size_t>(k));
  std::vector<Outcome> out(k);
  for (int kk = 0; kk < k; ++kk) {
    Outcome& o = out[kk];
    Rcpp::NumericMatrix Iy = I_y_list[kk];
    o.Iy = travo_boundary::matrix_data(keep, Iy, n, d, "I_y dimensions differ");
    o.I0 = nullptr;
    o.y0 = nullptr;
    o.pb = nullptr;
    o.qpb = nullptr;
    o.h = 0.0;
    o.h2 = 0.0;
    o.kz0 = 1.0;
    o.zi = zero_inflation[kk] == 1;
    if (!o.zi) continue;
    Rcpp::NumericMatrix I0 = I_0_list[kk];
    Rcpp::LogicalVector y0 = y0_list[kk];
    if (I0.nrow() != n || I0.ncol() != d || y0.size() != n) Rcpp::stop("VORN dimensions differ");
    o.I0 = keep.data(I0);
    o.y0 = keep.data(y0);
    if (L == 1) {
      Rcpp::NumericVector qpb = qpb_list[kk];
      if (qpb.size() != n || zi_position[kk] < 1 || zi_position[kk] > W)
        Rcpp::stop("qpb/zi_position mismatch");
      o.qpb = keep.data(qpb);
      o.h = rho[zi_position[kk] - 1];
      o.h2 = o.h * o.h;
      o.kz0 = std::max(1.0 - o.h2, kVarFloor);
    } else {
      Rcpp::NumericVector pb = pb_list[kk];
      o.pb = travo_boundary::vector_data(keep, pb, n, "pb_list length mismatch");
    }
  }

  // Residual variance of each count latent: max(1 - |psi_k|^2, 1e-12).
  for (int kk = 0; kk < k; ++kk) {
    double s2 = 0.0;
    for (int f = 0; f < m; ++f)
      s2 += psi[static_cast<size_t>(kk) * m + f] * psi[static_cast<size_t>(kk) * m + f];
    out[kk].sigma2 = std::max(1.0 - s2, kVarFloor);
  }
  // The floor defaults to the smallest normal double (also when it is NaN).
  const double fl = travo_num::floor_of(prob_floor);

  // Uniforms copied point-major so that one point reads k adjacent values.
  std::vector<double> Uc(static_cast<size_t>(Q) * k), Uz(static_cast<size_t>(Q) * k);
  for (int kk = 0; kk < k; ++kk)
    for (int j = 0; j < Q; ++j) {
      Uc[static_cast<size_t>(j) * k + kk] = U_count(j, kk);
      Uz[static_cast<size_t>(j) * k + kk] = U_zero(j, kk);
    }

  std::vector<double> res(static_cast<size_t>(n), R_NegInf);
  Problem P{n,         k,          m,          d,          Q,  L,         Uc.data(),
            Uz.data(), psi.data(), tau.data(), out.data(), fl, res.data()};

  run_workers(P, vorn_parallel::worker_count(n, threads));
  return Rcpp::NumericVector(res.begin(), res.end());
}
