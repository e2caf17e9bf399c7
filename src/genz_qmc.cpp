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
#include <cstddef>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "boundary.h"
#include "erfc_inline.h"
#include "normal.h"
#include "parallel.h"
#include "small_numerics.h"

#if defined(__GNUC__)
#define TRAVO_QMC_NOINLINE __attribute__((noinline))
#define TRAVO_QMC_INLINE inline __attribute__((always_inline))
#else
#define TRAVO_QMC_NOINLINE
#define TRAVO_QMC_INLINE inline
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
  const double* psi;   // row-major k x m
  const double* tau;   // d + 1 cell boundaries, -Inf .. +Inf
  const double* tau2;  // the same, each boundary twice (one per lane of a point pair)
  const Outcome* out;
  double floor;
  double* result;  // n entries
};

// Per-worker scratch, carved from one buffer allocated on the calling thread.
// Points are advanced two at a time (lanes 0 and 1); the cell arrays hold lane l
// of cell or boundary c at [2 c + l].
struct Scratch {
  double* state;  // 2 (2 m + m m): mu, C, g of each lane
  double* E;      // 2 (d + 1): erfc at the scaled cell boundaries, that is 2 Phi
  double* b;      // 2 d: cell weights of the current outcome
  double* cum;    // 2 d: their running sums
  double* w;      // 2 k d: max(I[i, c], 0) d / 2 of the current observation, twice
  double* v0;     // k: clamped activity probability (L = 0)
  double* qz;     // k: zero-latent threshold (L = 1)
  int* zero;      // k: observed zero of a zero-inflated outcome
  static size_t lane_doubles(const Problem& P) {
    const size_t m = P.m;
    return 2 * m + m * m;
  }
  static size_t doubles(const Problem& P) {
    const size_t d = P.d, k = P.k;
    return 2 * lane_doubles(P) + 2 * (d + 1) + 4 * d + 2 * k * d + 2 * k;
  }
  void attach(const Problem& P, double* dbl, int* ints) {
    const size_t d = P.d, k = P.k;
    state = dbl;
    E = state + 2 * lane_doubles(P);
    b = E + 2 * (d + 1);
    cum = b + 2 * d;
    w = cum + 2 * d;
    v0 = w + 2 * k * d;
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

// The state of one point's outcome sequence: the Gaussian factor posterior
// (mu, C; g = C psi of the current outcome), the zero-factor posterior (muz, Vz),
// the product W of the conditional probabilities so far, and whether it still runs.
struct Lane {
  double* mu;  // m
  double* C;   // m x m, column-major
  double* g;   // m
  double muz, Vz;
  Scaled W;
  bool ok;
  void start(double* mem, int m, bool run) {
    mu = mem;
    C = mu + m;
    g = C + m * m;
    for (int r = 0; r < m; ++r) mu[r] = 0.0;
    for (int e = 0; e < m * m; ++e) C[e] = 0.0;
    for (int r = 0; r < m; ++r) C[r * m + r] = 1.0;
    muz = 0.0;
    Vz = 1.0;
    W = Scaled{1.0, 0};
    ok = run;
  }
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
  z.v = travo_num::clamp_nan_low(
      0.5 * travo_erfc::erfc_inline((z.mz - s.qz[kk]) * (itz * travo_normal::kInvSqrt2)), kVLo,
      kVHi);
  return z;
}

// Conditional law of the count latent: N(a, V) with a = psi'mu, V = sigma2 + psi'g
// (floored), g = C psi.
struct CountLaw {
  double a, V, sd, isd;
};

template <int MC>
inline CountLaw count_law(const double* psi, double sigma2, int m_any, Lane& s) {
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

// E[i] = erfc(E[i]) for the inner boundaries of both lanes (i = 2 .. 2 d - 1), or of
// lane l alone when the other has stopped.
template <int DC>
TRAVO_QMC_INLINE void erfc_inner(double* E, int d_any, bool both, int l) {
  const int d = DC > 0 ? DC : d_any;
  if (both) {
    TRAVO_QMC_UNROLL
    for (int c = 1; c < d; ++c) {
      E[2 * c] = travo_erfc::erfc_inline(E[2 * c]);
      E[2 * c + 1] = travo_erfc::erfc_inline(E[2 * c + 1]);
    }
  } else {
    for (int c = 1; c < d; ++c) E[2 * c + l] = travo_erfc::erfc_inline(E[2 * c + l]);
  }
}

// Cell masses of the two lanes under N(a_l, V_l), weighted by the count
// probabilities given the cell: E[c] = erfc((a - tau_c) / (sd sqrt 2)) =
// 2 Phi((tau_c - a) / sd), and since w carries the factor 1/2 exactly,
// b_c = w_c (E[c+1] - E[c])^+ is the weighted cell mass, where a difference that is
// not positive (NaN included) counts as 0.  cum_c = b_0 + ... + b_c, added in order.
// The arguments are formed first for every boundary (c = 0 gives +Inf, whose value
// is then set to 0 exactly), then the calls, for the running lanes only.  The two
// lanes share every operation, so each lane gets what it would get alone.
template <int DC>
inline void cell_masses(const Problem& P, const double* w, const CountLaw (&L)[2],
                        const Lane (&ln)[2], Scratch& s, double (&B)[2]) {
  const int d = DC > 0 ? DC : P.d;
  double* E = s.E;
#if defined(__SSE2__)
  const __m128d a = _mm_set_pd(L[1].a, L[0].a);
  const __m128d sc =
      _mm_mul_pd(_mm_set_pd(L[1].isd, L[0].isd), _mm_set1_pd(travo_normal::kInvSqrt2));
  TRAVO_QMC_UNROLL
  for (int c = 0; c < d; ++c)
    _mm_storeu_pd(E + 2 * c, _mm_mul_pd(_mm_sub_pd(a, _mm_loadu_pd(P.tau2 + 2 * c)), sc));
#else
  for (int c = 0; c < d; ++c)
    for (int l = 0; l < 2; ++l)
      E[2 * c + l] = (L[l].a - P.tau[c]) * (L[l].isd * travo_normal::kInvSqrt2);
#endif
  erfc_inner<DC>(E, d, ln[0].ok && ln[1].ok, ln[0].ok ? 0 : 1);
  E[0] = E[1] = 0.0;
  E[2 * d] = E[2 * d + 1] = 2.0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  __m128d Bv = zero;
  TRAVO_QMC_UNROLL
  for (int c = 0; c < d; ++c) {
    const __m128d pc = _mm_sub_pd(_mm_loadu_pd(E + 2 * c + 2), _mm_loadu_pd(E + 2 * c));
    const __m128d pos = _mm_and_pd(pc, _mm_cmpgt_pd(pc, zero));  // ordered: NaN gives 0
    const __m128d bc = _mm_mul_pd(_mm_loadu_pd(w + 2 * c), pos);
    _mm_storeu_pd(s.b + 2 * c, bc);
    Bv = _mm_add_pd(Bv, bc);
    _mm_storeu_pd(s.cum + 2 * c, Bv);
  }
  _mm_storeu_pd(B, Bv);
#else
  for (int l = 0; l < 2; ++l) {
    double Bl = 0.0;
    for (int c = 0; c < d; ++c) {
      const double pc = E[2 * c + 2 + l] - E[2 * c + l];
      s.b[2 * c + l] = w[2 * c + l] * (pc > 0.0 ? pc : 0.0);
      Bl += s.b[2 * c + l];
      s.cum[2 * c + l] = Bl;
    }
    B[l] = Bl;
  }
#endif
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
// latent inside that cell by inverting the conditional distribution.  E, b and cum
// point at the lane's first entry of the interleaved cell arrays (stride 2).
template <int DC>
inline double draw_count(const Problem& P, const CountLaw& L, double B, double u, const double* E,
                         const double* b, const double* cum) {
  const int d = DC > 0 ? DC : P.d;
  const double t = travo_num::clamp_nan_low(u, kULo, kUHi) * B;
  int cell = d - 1;
  double tr = t - B;
  TRAVO_QMC_UNROLL
  for (int c = 0; c < d; ++c) {
    if (cum[2 * c] >= t) {
      cell = c;
      tr = t - (c > 0 ? cum[2 * c - 2] : 0.0);
      break;
    }
  }
  double f = tr / std::max(P.floor, b[2 * cell]);
  if (!(f > kULo))
    f = kULo;
  else if (!(f < kUHi))
    f = kUHi;
  double omega;
  if (d == 1) {
    omega = f;
  } else {
    const double lo = 0.5 * E[2 * cell], hi = 0.5 * E[2 * cell + 2];
    omega = travo_num::clamp_nan_low(lo + f * (hi - lo), kULo, kUHi);
  }
  return L.a + L.sd * qnorm_std(omega);
}

// Rank-one update of the factor posterior after the count latent x:
// mu += g (x - a) / V, C -= g g' / V (kept exactly symmetric).
template <int MC>
inline void update_factors(int m_any, const CountLaw& L, double x, Lane& s) {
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

// Outcome kk of one lane once its cell masses are known: the conditional
// probability of the observed count (B without zero inflation) joins W, then the
// zero branch and the count latent are drawn and the posteriors updated.  False
// when the point stops here.
template <int MC, int DC>
inline bool finish_outcome(const Problem& P, int kk, const Scratch& s, const CountLaw& L, double B,
                           int l, double uc, double uz, Lane& ln) {
  const Outcome& o = P.out[kk];
  const double fl = P.floor;
  if (o.zi) {
    const ZeroLaw z = zero_law(P, o, s, kk, ln.muz, ln.Vz);
    const bool zero = s.zero[kk];
    const double N = zero ? (1.0 - z.v) + z.v * B : z.v * B;
    if (!(N > fl) || !std::isfinite(N)) return false;
    ln.W.times(N);
    if (zero_branch(P, o, z, zero, N, B, uz, ln.muz, ln.Vz)) return true;
    if (!(B > fl)) return false;
  } else {
    if (!(B > fl) || !std::isfinite(B)) return false;
    ln.W.times(B);
  }
  const double x = draw_count<DC>(P, L, B, uc, s.E + l, s.b + l, s.cum + l);
  update_factors<MC>(P.m, L, x, ln);
  return true;
}

// The outcome sequences of points j and j + 1 (the second only when two is true),
// advanced together so that their cell masses share the vector operations; a
// lane's ok turns false when its point stops early, and W holds the product of its
// conditional probabilities.  MC is the number of count factors when fixed at
// compile time (the small matrix work then unrolls), else -1; DC likewise the
// number of cells, else 0.
template <int MC, int DC>
void run_pair(const Problem& P, int j, bool two, Scratch& s, Lane (&ln)[2]) {
  const int m = MC >= 0 ? MC : P.m, d = DC > 0 ? DC : P.d, k = P.k;
  const size_t lane = Scratch::lane_doubles(P);
  ln[0].start(s.state, m, true);
  ln[1].start(s.state + lane, m, two);
  const double* uc[2] = {P.Uc + static_cast<size_t>(j) * k,
                         P.Uc + static_cast<size_t>(j + two) * k};
  const double* uz[2] = {P.Uz + static_cast<size_t>(j) * k,
                         P.Uz + static_cast<size_t>(j + two) * k};
  for (int kk = 0; kk < k && (ln[0].ok || ln[1].ok); ++kk) {
    const Outcome& o = P.out[kk];
    const double* psi = P.psi + static_cast<size_t>(kk) * m;
    // a stopped lane keeps a valid posterior, so both laws are formed
    const CountLaw L[2] = {count_law<MC>(psi, o.sigma2, m, ln[0]),
                           count_law<MC>(psi, o.sigma2, m, ln[1])};
    double B[2];
    cell_masses<DC>(P, s.w + 2 * static_cast<size_t>(kk) * d, L, ln, s, B);
    for (int l = 0; l < 2; ++l)
      if (ln[l].ok)
        ln[l].ok = finish_outcome<MC, DC>(P, kk, s, L[l], B[l], l, uc[l][kk], uz[l][kk], ln[l]);
  }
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
      double* w = s.w + 2 * static_cast<size_t>(kk) * d;
      for (int c = 0; c < d; ++c) {
        const double x = I[i + c * n];
        w[2 * c] = w[2 * c + 1] = (x < 0.0 ? 0.0 : x) * d * 0.5;
      }
      if (o.zi && P.L == 0) s.v0[kk] = travo_num::clamp_nan_low(o.pb[i], kVLo, kVHi);
      if (o.zi && P.L == 1) s.qz[kk] = o.qpb[i];
    }
    Scaled A{0.0, 0};
    Lane ln[2];
    for (int j = 0; j < P.Q; j += 2) {
      run_pair<MC, DC>(P, j, j + 1 < P.Q, s, ln);
      for (int l = 0; l < 2; ++l)
        if (ln[l].ok) A.add(ln[l].W.x, ln[l].W.e);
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
  std::vector<double> tau2(2 * tau.size());
  for (size_t c = 0; c < tau.size(); ++c) tau2[2 * c] = tau2[2 * c + 1] = tau[c];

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
  Problem P{n,         k,          m,          d,           Q,          L,  Uc.data(),
            Uz.data(), psi.data(), tau.data(), tau2.data(), out.data(), fl, res.data()};

  run_workers(P, vorn_parallel::worker_count(n, threads));
  return Rcpp::NumericVector(res.begin(), res.end());
}
