// L1 cached Gauss-Hermite evaluator: p count factors and one zero factor.
//
// L_i = sum_q sum_b wN_q wB_b prod_j f_j(i, q, b), with A_j(i, q) = I_y_j(i, .) .
// Pcell_j(., q) the probability of outcome j's count at count node q, pb_l(i, b) =
// Phi((qpb_l(i) - Rho_l b) / sZ_l) the count-component probability at zero node b,
// and f_j = A_j, pb_l A_j or 1 - pb_l + pb_l A0_j (no zero inflation, a non-zero
// count, a zero count).
//
// Numerics (scaled_products.h).  Each observation's input row is divided by a
// power of two near its largest entry, so that its A_j are at most 1; the
// factors that separate over the grid are multiplied in the linear domain, over
// the count nodes (A_j) and over the zero nodes (pb_l), rescaled by powers of two
// whenever they get small.  The zero counts of zero-inflated outcomes, the only
// factors that couple the node sets, enter as (1 - pb) + pb A0 (1 - pb from its
// own tail, so no digits cancel), each divided by its largest grid value, and
// are summed over the grid, or for a few zero counts by the expansion over
// their subsets (moment_total), whose terms separate.  One log per observation;
// rows whose probability underflows a double keep an exact log.
//
// Gradients are chained in cell space: the adjoint R_j(q) = d log L_i / d A_j(q)
// of each observation enters M_j(h, q) += I_j(i, h) R_j(q), a d0 x QN matrix
// per outcome summed over the observations of a team member, and only at the
// end is M_j contracted with the cached derivatives dPcell_j / dPsi_j.
//
// The cell probabilities at the count nodes are cached once per call;
// observations run in blocks on an OpenMP team (obs_blocks.h), and inside a
// block in chunks of a few rows whose working arrays stay in cache.
#include <RcppArmadillo.h>

#include "boundary.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "obs_blocks.h"
#include "scaled_products.h"

namespace {

using travo_num::floor_finite;
using std::size_t;
namespace sp = scaled_products;

// Vector loops that reduce into v (a maximum or a sum; the order of the partial
// sums is fixed by the loop length alone).
#ifdef _OPENMP
#define TRAVO_PRAGMA(x) _Pragma(#x)
#define TRAVO_SIMD_MAX(v) TRAVO_PRAGMA(omp simd reduction(max : v))
#define TRAVO_SIMD_SUM(v) TRAVO_PRAGMA(omp simd reduction(+ : v))
#else
#define TRAVO_SIMD_MAX(v)
#define TRAVO_SIMD_SUM(v)
#endif

constexpr int kChunk = 16;  // rows whose cell values are formed together

// The clamp a row's cell values need (clamp_row).
enum ClampKind : char { kClampNone = 0, kClampFloor = 1, kClampFull = 2 };

// Everything the team reads: sizes, raw input pointers, the caches and outputs.
struct L1Problem {
  int n, k, p, m, QN, QB, d0;
  bool grad;
  double f;                           // probability floor
  std::vector<const double*> Iy, I0;  // n x d0 each; I0 null without zero inflation
  std::vector<const int*> y0;         // logical, length n
  std::vector<int> slot;              // zero-inflation slot of outcome j, -1 when none
  std::vector<const double*> qpb;     // m vectors of length n
  const double* Rho;
  const double* ZB;           // QB
  std::vector<double> wN, wB;  // node weights, clamped to the floor
  std::vector<double> PT;     // k blocks of d0 x QN, rows contiguous: Pcell_j(h, q) at h QN + q
  std::vector<double> Pmin;   // k x d0: min_q Pcell_j(h, q)
  std::vector<double> D;      // k blocks of d0 x QN*p (with gradients)
  std::vector<double> sZ, sZ3;
  int zmax;       // largest number of zero counts summed by expansion
  double* logLi;  // n
  // outcome j's factor at observation i couples the node sets (a zero count of
  // a zero-inflated outcome)
  bool zero_row(int j, int i) const { return slot[j] >= 0 && y0[j][i] == 1; }
};

// Scratch of one team member, sized once.  Chunk arrays are indexed
// (j C + r) for outcome j and chunk row r, or (l C + r) for slot l.
struct L1Scratch {
  int C;
  std::vector<double> X;   // k x C x d0: input rows (scaled for separable factors)
  std::vector<double> fl;  // k x C: the floor on the scale of the row
  std::vector<char> clamp;  // k x C: the clamp the row's A needs (ClampKind)
  std::vector<int> E;      // C: binary exponents taken out of each row
  std::vector<double> A;   // k x C x QN: A_j (scaled), then the adjoints R_j
  std::vector<double> P, Pc, Ps, dP;  // m x C x QB: pb, 1 - pb, clamped pb, dpb/dRho
  std::vector<double> base, wb, col, J, Pq, Pb, gP, zpc, zs;
  std::vector<int> zlist;
  std::vector<double> Bm, Pi, cS, mS;  // zero-count expansion (2^zmax terms)
  std::vector<double> M;  // k x d0 x QN cell-space gradient accumulators
  L1Scratch(const L1Problem& pr, int rows) : C(std::max(1, std::min(rows, kChunk))) {
    const size_t kc = static_cast<size_t>(pr.k) * C, mcb = static_cast<size_t>(pr.m) * C * pr.QB;
    X.resize(kc * pr.d0);
    fl.resize(kc);
    clamp.resize(kc);
    E.resize(C);
    A.resize(kc * pr.QN);
    P.resize(mcb);
    Pc.resize(mcb);
    Ps.resize(mcb);
    if (pr.grad) dP.resize(mcb);
    base.resize(pr.QN);
    wb.resize(pr.QB);
    col.resize(pr.QN);
    zpc.resize(static_cast<size_t>(pr.k) * pr.QB);
    zs.resize(pr.k);
    const size_t N = static_cast<size_t>(1) << pr.zmax;
    Bm.resize(N * pr.QB);
    Pi.resize(N * pr.QN);
    cS.resize(N);
    mS.resize(N);
    zlist.reserve(pr.k);
    if (pr.grad) {
      J.resize(static_cast<size_t>(pr.QN) * pr.QB);
      Pq.resize(pr.QN);
      Pb.resize(pr.QB);
      gP.assign(static_cast<size_t>(pr.m) * pr.QB, 0.0);
      if (pr.p > 0) M.assign(static_cast<size_t>(pr.k) * pr.d0 * pr.QN, 0.0);
    }
  }
};

// Input rows of the chunk [v, v + nc): zero counts of zero-inflated outcomes
// take I_0 as it is; every other row is divided by the power of two 2^e just
// above its largest entry (exact), e is added to the row's exponent and the
// floor is scaled alike, so that floor_finite(A, f) 2^-e = floor_finite(A 2^-e, f 2^-e).
void chunk_inputs(const L1Problem& pr, int v, int nc, L1Scratch& S) {
  const int d0 = pr.d0, C = S.C;
  std::fill(S.E.begin(), S.E.end(), 0);
  for (int j = 0; j < pr.k; ++j) {
    for (int r = 0; r < nc; ++r) {
      const int i = v + r;
      double* x = &S.X[(static_cast<size_t>(j) * C + r) * d0];
      const bool zero = pr.zero_row(j, i);
      const double* src = zero ? pr.I0[j] : pr.Iy[j];
      double mx = 0.0;
      bool fin = true;
      for (int h = 0; h < d0; ++h) {
        x[h] = src[i + static_cast<size_t>(h) * pr.n];
        mx = x[h] > mx ? x[h] : mx;
        fin = fin && std::fabs(x[h]) <= 1e300;
      }
      const int e = zero ? 0 : sp::exponent_of(mx);
      const double s = sp::inverse_power(e);
      // With non-negative inputs every A(q) is at least sum_h x[h] min_q Pcell(h, q)
      // (rounding is monotone): at or above the floor the clamp changes nothing.
      const double* pmin = &pr.Pmin[static_cast<size_t>(j) * d0];
      double lb = 0.0;
      bool nonneg = true;
      for (int h = 0; h < d0; ++h) {
        x[h] *= s;
        nonneg = nonneg && x[h] >= 0.0;
        lb = lb + x[h] * pmin[h];
      }
      const size_t jr = static_cast<size_t>(j) * C + r;
      S.fl[jr] = pr.f * s;
      S.clamp[jr] = !fin ? kClampFull : (nonneg && lb >= S.fl[jr] ? kClampNone : kClampFloor);
      S.E[r] += e;
    }
  }
}

// Count-component probabilities of the chunk at the zero nodes: pb and 1 - pb
// from one erfc of the smaller tail (so both keep their digits), pb clamped to
// the floor as a separable factor, and with gradients dpb/dRho.  A pb that is
// not a number makes a zero count's factor the floor (pb = 0, 1 - pb = f).
void chunk_zero_probs(const L1Problem& pr, int v, int nc, L1Scratch& S) {
  const int QB = pr.QB, C = S.C;
  for (int l = 0; l < pr.m; ++l) {
    const double rho = pr.Rho[l], sz = pr.sZ[l], sz3 = pr.sZ3[l];
    for (int r = 0; r < nc; ++r) {
      const size_t o = (static_cast<size_t>(l) * C + r) * QB;
      const double qv = pr.qpb[l][v + r];
      for (int b = 0; b < QB; ++b) {
        const double zb = pr.ZB[b];
        const double a = qv - rho * zb;
        const double x = a / sz;
        const double t = std::erfc(std::fabs(x) * travo_normal::kInvSqrt2) * 0.5;
        double P = x >= 0.0 ? 1.0 - t : t, Pc = x >= 0.0 ? t : 1.0 - t;
        S.Ps[o + b] = floor_finite(P, pr.f);
        if (!std::isfinite(P)) {
          P = 0.0;
          Pc = pr.f;
        }
        S.P[o + b] = P;
        S.Pc[o + b] = Pc;
        if (pr.grad)
          S.dP[o + b] =
              std::exp((x * (-0.5)) * x) * travo_normal::kInvSqrt2Pi * ((a * rho) / sz3 - zb / sz);
      }
    }
  }
}

// Pairs of doubles for the hot loops over the count nodes (the width of the
// baseline vector registers; the compiler lowers them on any target).  Loads and
// stores go through memcpy, so that no alignment is assumed; every element is
// computed exactly as the scalar expression would be.
typedef double v2d __attribute__((vector_size(16)));
inline void ld2(v2d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
inline void st2(double* p, const v2d& v) { std::memcpy(p, &v, sizeof v); }

// a[q] = sum_h x[h] PT[h QN + q], summed in increasing h; tiles of 8 nodes keep
// their sums in registers over h.
inline void row_cells(const double* x, const double* PT, int d0, int QN, double* a) {
  int q = 0;
  for (; q + 8 <= QN; q += 8) {
    v2d p0, p1, p2, p3;
    const v2d x0 = {x[0], x[0]};
    ld2(p0, PT + q);
    ld2(p1, PT + q + 2);
    ld2(p2, PT + q + 4);
    ld2(p3, PT + q + 6);
    v2d s0 = x0 * p0, s1 = x0 * p1, s2 = x0 * p2, s3 = x0 * p3;
    for (int h = 1; h < d0; ++h) {
      const v2d xh = {x[h], x[h]};
      const double* Ph = PT + static_cast<size_t>(h) * QN + q;
      ld2(p0, Ph);
      ld2(p1, Ph + 2);
      ld2(p2, Ph + 4);
      ld2(p3, Ph + 6);
      s0 = s0 + xh * p0;
      s1 = s1 + xh * p1;
      s2 = s2 + xh * p2;
      s3 = s3 + xh * p3;
    }
    st2(a + q, s0);
    st2(a + q + 2, s1);
    st2(a + q + 4, s2);
    st2(a + q + 6, s3);
  }
  for (; q < QN; ++q) {
    double t = x[0] * PT[q];
    for (int h = 1; h < d0; ++h) t = t + x[h] * PT[static_cast<size_t>(h) * QN + q];
    a[q] = t;
  }
}

// a[q] = floor_finite(a[q], fl).  Rows whose inputs are all finite and at most 1e300
// in size cannot produce an infinite A, so that the floor alone is applied
// (NaN also becomes fl); rows whose A is bounded below by fl need nothing.
inline void clamp_row(double* a, double fl, char kind, int QN) {
  if (kind == kClampFloor) {
    TRAVO_SIMD
    for (int q = 0; q < QN; ++q) a[q] = a[q] > fl ? a[q] : fl;
  } else if (kind == kClampFull) {
    for (int q = 0; q < QN; ++q) a[q] = floor_finite(a[q], fl);
  }
}

// base[q] *= a[q]; returns the sum of the products.
inline double multiply_sum(double* base, const double* a, int QN) {
  v2d acc = {0.0, 0.0};
  int q = 0;
  for (; q + 2 <= QN; q += 2) {
    v2d u, w;
    ld2(u, base + q);
    ld2(w, a + q);
    const v2d t = u * w;
    st2(base + q, t);
    acc = acc + t;
  }
  double sum = acc[0] + acc[1];
  for (; q < QN; ++q) {
    base[q] *= a[q];
    sum += base[q];
  }
  return sum;
}

// A zero count's factor F(q, b) = (1 - pb(b)) + pb(b) A0(q) is at most its value
// at the largest A0; a0 and 1 - pb are divided by the power of two 2^e near the
// largest F (e added to *E), so that the grid product keeps its digits.  Returns
// the scale 2^-e; zpc receives the scaled 1 - pb.
double scale_zero_factor(const double* P, const double* Pc, int QB, double* a0, int QN,
                         double* zpc, int* E) {
  double amax = 0.0;
  TRAVO_SIMD_MAX(amax)
  for (int q = 0; q < QN; ++q) amax = a0[q] > amax ? a0[q] : amax;
  double top = 0.0;
  for (int b = 0; b < QB; ++b) {
    const double F = Pc[b] + P[b] * amax;
    top = F > top ? F : top;
  }
  const int e = sp::exponent_of(top);
  const double s = sp::inverse_power(e);
  TRAVO_SIMD
  for (int q = 0; q < QN; ++q) a0[q] *= s;
  for (int b = 0; b < QB; ++b) zpc[b] = Pc[b] * s;
  *E += e;
  return s;
}

// col[q] = src[q] (pc + p a0[q]); returns the sum of col.
inline double zero_column(const double* src, const double* a0, double pc, double p, int QN,
                          double* col) {
  const v2d pc2 = {pc, pc}, p2 = {p, p};
  v2d acc = {0.0, 0.0};
  int q = 0;
  for (; q + 2 <= QN; q += 2) {
    v2d u, w;
    ld2(u, src + q);
    ld2(w, a0 + q);
    const v2d t = u * (pc2 + p2 * w);
    st2(col + q, t);
    acc = acc + t;
  }
  double sum = acc[0] + acc[1];
  for (; q < QN; ++q) {
    const double t = src[q] * (pc + p * a0[q]);
    col[q] = t;
    sum += t;
  }
  return sum;
}

// Zero counts by expansion.  With the nz zero counts t of a row, F'_t(q, b) =
// pc'_t(b) + pb_t(b) a0'_t(q) (scaled), the grid sum
//   sum_{q,b} base(q) wb(b) prod_t F'_t(q, b) = sum_S c_S m_S
// over the subsets S of the zero counts, with B_S(b) = wb(b) prod_{t in S}
// pb_t(b) prod_{t not in S} pc'_t(b), c_S = sum_b B_S(b), Pi_S(q) = base(q)
// prod_{t in S} a0'_t(q) and m_S = sum_q Pi_S(q): 2^nz (QN + QB) terms instead
// of nz QN QB, all non-negative.  Subset S is the bit set of its members.
double moment_total(const L1Problem& pr, int r, L1Scratch& S) {
  const int QN = pr.QN, QB = pr.QB, C = S.C;
  const int nz = static_cast<int>(S.zlist.size()), N = 1 << nz;
  std::copy(S.wb.begin(), S.wb.end(), S.Bm.begin());
  std::copy(S.base.begin(), S.base.end(), S.Pi.begin());
  for (int t = 0; t < nz; ++t) {
    const int j = S.zlist[t], bit = 1 << t;
    const double* P = &S.P[(static_cast<size_t>(pr.slot[j]) * C + r) * QB];
    const double* pc = &S.zpc[static_cast<size_t>(t) * QB];
    const double* a0 = &S.A[(static_cast<size_t>(j) * C + r) * QN];
    for (int T = 0; T < bit; ++T) {
      double* lo = &S.Bm[static_cast<size_t>(T) * QB];
      double* hi = &S.Bm[static_cast<size_t>(T | bit) * QB];
      for (int b = 0; b < QB; ++b) {
        hi[b] = lo[b] * P[b];
        lo[b] = lo[b] * pc[b];
      }
      const double* plo = &S.Pi[static_cast<size_t>(T) * QN];
      double* phi = &S.Pi[static_cast<size_t>(T | bit) * QN];
      TRAVO_SIMD
      for (int q = 0; q < QN; ++q) phi[q] = plo[q] * a0[q];
    }
  }
  double total = 0.0;
  for (int T = 0; T < N; ++T) {
    double c = 0.0, m = 0.0;
    const double* B = &S.Bm[static_cast<size_t>(T) * QB];
    const double* Pi = &S.Pi[static_cast<size_t>(T) * QN];
    for (int b = 0; b < QB; ++b) c += B[b];
    TRAVO_SIMD_SUM(m)
    for (int q = 0; q < QN; ++q) m += Pi[q];
    S.cS[T] = c;
    S.mS[T] = m;
    total += c * m;
  }
  return total;
}

// Posterior margins and zero-count adjoints from the expansion:
//   Pq(q) = sum_S c_S Pi_S(q) / L,  Pb(b) = sum_S m_S B_S(b) / L,
//   d log L / d A0_t(q) = s_t sum_{S without t} c_{S+t} Pi_S(q) / L,
//   d log L / d pb_t(b) = sum_{S without t} B^t_S(b) (m_{S+t} - s_t m_S) / L,
// where B^t_S = B_{S+t} / pb_t = B_S / pc'_t (divided by the larger of the two).
void moment_adjoints(const L1Problem& pr, int r, double total, L1Scratch& S) {
  const int QN = pr.QN, QB = pr.QB, C = S.C;
  const int nz = static_cast<int>(S.zlist.size()), N = 1 << nz;
  std::fill(S.Pq.begin(), S.Pq.end(), 0.0);
  std::fill(S.Pb.begin(), S.Pb.end(), 0.0);
  for (int T = 0; T < N; ++T) {
    const double c = S.cS[T] / total, m = S.mS[T] / total;
    const double* Pi = &S.Pi[static_cast<size_t>(T) * QN];
    const double* B = &S.Bm[static_cast<size_t>(T) * QB];
    TRAVO_SIMD
    for (int q = 0; q < QN; ++q) S.Pq[q] += c * Pi[q];
    for (int b = 0; b < QB; ++b) S.Pb[b] += m * B[b];
  }
  for (int t = 0; t < nz; ++t) {
    const int j = S.zlist[t], l = pr.slot[j], bit = 1 << t;
    const double* P = &S.P[(static_cast<size_t>(l) * C + r) * QB];
    const double* pc = &S.zpc[static_cast<size_t>(t) * QB];
    const double s = S.zs[t];
    double* R = &S.A[(static_cast<size_t>(j) * C + r) * QN];  // a0' is no longer needed
    std::fill(R, R + QN, 0.0);
    double* gP = &S.gP[static_cast<size_t>(l) * QB];
    for (int T = 0; T < N; ++T) {
      if (T & bit) continue;
      const double c = S.cS[T | bit] * s / total;
      const double* Pi = &S.Pi[static_cast<size_t>(T) * QN];
      TRAVO_SIMD
      for (int q = 0; q < QN; ++q) R[q] += c * Pi[q];
      const double dm = (S.mS[T | bit] - s * S.mS[T]) / total;
      const double* Blo = &S.Bm[static_cast<size_t>(T) * QB];
      const double* Bhi = &S.Bm[static_cast<size_t>(T | bit) * QB];
      for (int b = 0; b < QB; ++b) {
        const double Bt = P[b] >= 0.5 ? Bhi[b] / P[b] : Blo[b] / pc[b];
        gP[b] += Bt * dm;
      }
    }
  }
}

// Scaled likelihood of chunk row r: the separable factors are in S.base (count
// nodes) and S.wb (zero nodes), the zero counts listed in S.zlist.  With
// gradients the grid terms are kept in S.J (column b at b QN).
double grid_total(const L1Problem& pr, int r, L1Scratch& S) {
  const int QN = pr.QN, QB = pr.QB, C = S.C;
  const int nz = static_cast<int>(S.zlist.size());
  if (nz == 0) {
    double sq = 0.0, sb = 0.0;
    for (int q = 0; q < QN; ++q) sq += S.base[q];
    for (int b = 0; b < QB; ++b) sb += S.wb[b];
    return sq * sb;
  }
  if (nz <= pr.zmax) return moment_total(pr, r, S);
  double total = 0.0;
  for (int b = 0; b < QB; ++b) {
    double* col = pr.grad ? &S.J[static_cast<size_t>(b) * QN] : S.col.data();
    const double* src = S.base.data();
    double sum = 0.0;
    for (int t = 0; t < nz; ++t) {
      const int j = S.zlist[t];
      const size_t o = (static_cast<size_t>(pr.slot[j]) * C + r) * QB + b;
      sum = zero_column(src, &S.A[(static_cast<size_t>(j) * C + r) * QN],
                        S.zpc[static_cast<size_t>(t) * QB + b], S.P[o], QN, col);
      src = col;
    }
    total += S.wb[b] * sum;
  }
  return total;
}

// Log-likelihood of observation i (chunk row r); false when its scaled grid sum
// is not a positive finite number.
bool row_value(const L1Problem& pr, int i, int r, L1Scratch& S, double* logL, double* total_out) {
  const int QN = pr.QN, QB = pr.QB, d0 = pr.d0, C = S.C;
  int E = S.E[r];
  std::copy(pr.wN.begin(), pr.wN.end(), S.base.begin());
  std::copy(pr.wB.begin(), pr.wB.end(), S.wb.begin());
  S.zlist.clear();
  for (int j = 0; j < pr.k; ++j) {
    const size_t jr = static_cast<size_t>(j) * C + r;
    double* a = &S.A[jr * QN];
    row_cells(&S.X[jr * d0], &pr.PT[static_cast<size_t>(j) * d0 * QN], d0, QN, a);
    clamp_row(a, S.fl[jr], S.clamp[jr], QN);
    if (pr.zero_row(j, i)) {
      S.zlist.push_back(j);
      continue;
    }
    sp::rescale(S.base.data(), QN, multiply_sum(S.base.data(), a, QN), &E);
    const int l = pr.slot[j];
    if (l >= 0) {
      const double* Ps = &S.Ps[(static_cast<size_t>(l) * C + r) * QB];
      sp::rescale(S.wb.data(), QB, sp::multiply(S.wb.data(), Ps, QB), &E);
    }
  }
  for (size_t t = 0; t < S.zlist.size(); ++t) {
    const int j = S.zlist[t];
    const size_t o = (static_cast<size_t>(pr.slot[j]) * C + r) * QB;
    S.zs[t] = scale_zero_factor(&S.P[o], &S.Pc[o], QB, &S.A[(static_cast<size_t>(j) * C + r) * QN],
                                QN, &S.zpc[t * QB], &E);
  }
  const double total = grid_total(pr, r, S);
  if (!(total > 0.0) || !std::isfinite(total)) return false;
  *logL = std::log(total) + E * sp::kLog2;
  *total_out = total;
  return true;
}

// Posterior of the grid (S.J, normalised in place) and its margins S.Pq, S.Pb.
void row_posterior(const L1Problem& pr, double total, L1Scratch& S) {
  const int QN = pr.QN, QB = pr.QB;
  if (S.zlist.empty()) {
    double sq = 0.0, sb = 0.0;
    for (int q = 0; q < QN; ++q) sq += S.base[q];
    for (int b = 0; b < QB; ++b) sb += S.wb[b];
    for (int q = 0; q < QN; ++q) S.Pq[q] = S.base[q] * sb / total;
    for (int b = 0; b < QB; ++b) S.Pb[b] = S.wb[b] * sq / total;
    return;
  }
  std::fill(S.Pq.begin(), S.Pq.end(), 0.0);
  for (int b = 0; b < QB; ++b) {
    double* col = &S.J[static_cast<size_t>(b) * QN];
    const double w = S.wb[b] / total;
    double sum = 0.0;
    for (int q = 0; q < QN; ++q) {
      const double po = col[q] * w;
      col[q] = po;
      S.Pq[q] += po;
      sum += po;
    }
    S.Pb[b] = sum;
  }
}

// Adjoints of observation i (chunk row r) after row_value: R_j(q) = d log L /
// d A_j(q) replaces A_j in S.A, d log L / d pb_l(b) is chained into the Rho
// gradient gRho.
void row_adjoints(const L1Problem& pr, int i, int r, double total, L1Scratch& S, double* gRho) {
  const int QN = pr.QN, QB = pr.QB, C = S.C;
  const int nz = static_cast<int>(S.zlist.size());
  if (nz > 0 && nz <= pr.zmax)
    moment_adjoints(pr, r, total, S);
  else
    row_posterior(pr, total, S);
  // zero counts on the full grid: d log F / d A0 = pb / F, d log F / d pb =
  // (A0 - 1) / F on the unscaled factor F = F' / s, A0 = a0 / s
  for (int t = 0; t < nz && nz > pr.zmax; ++t) {
    const int j = S.zlist[t], l = pr.slot[j];
    double* a0 = &S.A[(static_cast<size_t>(j) * C + r) * QN];
    const double* P = &S.P[(static_cast<size_t>(l) * C + r) * QB];
    const double s = S.zs[t];
    double* R = S.col.data();
    std::fill(S.col.begin(), S.col.end(), 0.0);
    for (int b = 0; b < QB; ++b) {
      const double* post = &S.J[static_cast<size_t>(b) * QN];
      const double pb = P[b], pc = S.zpc[t * QB + b];
      double acc = 0.0;
      TRAVO_SIMD_SUM(acc)
      for (int q = 0; q < QN; ++q) {
        const double w = post[q] / (pc + pb * a0[q]);
        R[q] += w * pb;
        acc += w * (a0[q] - s);
      }
      S.gP[static_cast<size_t>(l) * QB + b] += acc;
    }
    for (int q = 0; q < QN; ++q) a0[q] = R[q] * s;
  }
  for (int j = 0; j < pr.k; ++j) {
    if (pr.zero_row(j, i)) continue;
    double* a = &S.A[(static_cast<size_t>(j) * C + r) * QN];
    TRAVO_SIMD
    for (int q = 0; q < QN; ++q) a[q] = S.Pq[q] / a[q];
    const int l = pr.slot[j];
    if (l < 0) continue;
    const double* Ps = &S.Ps[(static_cast<size_t>(l) * C + r) * QB];
    for (int b = 0; b < QB; ++b) S.gP[static_cast<size_t>(l) * QB + b] += S.Pb[b] / Ps[b];
  }
  for (int l = 0; l < pr.m; ++l) {
    const double* dP = &S.dP[(static_cast<size_t>(l) * C + r) * QB];
    double* g = &S.gP[static_cast<size_t>(l) * QB];
    double tot = 0.0;
    for (int b = 0; b < QB; ++b) {
      tot += g[b] * dP[b];
      g[b] = 0.0;
    }
    gRho[l] = gRho[l] - tot;
  }
}

// M_j(h, q) += sum_r X_j(r, h) R_j(r, q) over the nc rows of the chunk; tiles
// of 8 nodes keep their sums in registers over the rows.
void chunk_accumulate(const L1Problem& pr, int nc, L1Scratch& S) {
  const int QN = pr.QN, d0 = pr.d0, C = S.C;
  for (int j = 0; j < pr.k; ++j) {
    double* Mj = &S.M[static_cast<size_t>(j) * d0 * QN];
    const double* X = &S.X[static_cast<size_t>(j) * C * d0];
    const double* R = &S.A[static_cast<size_t>(j) * C * QN];
    for (int h = 0; h < d0; ++h) {
      double* Mh = Mj + static_cast<size_t>(h) * QN;
      int q = 0;
      for (; q + 8 <= QN; q += 8) {
        v2d s0, s1, s2, s3, r0, r1, r2, r3;
        ld2(s0, Mh + q);
        ld2(s1, Mh + q + 2);
        ld2(s2, Mh + q + 4);
        ld2(s3, Mh + q + 6);
        for (int r = 0; r < nc; ++r) {
          const double xv = X[static_cast<size_t>(r) * d0 + h];
          const v2d xr = {xv, xv};
          const double* Rr = R + static_cast<size_t>(r) * QN + q;
          ld2(r0, Rr);
          ld2(r1, Rr + 2);
          ld2(r2, Rr + 4);
          ld2(r3, Rr + 6);
          s0 = s0 + xr * r0;
          s1 = s1 + xr * r1;
          s2 = s2 + xr * r2;
          s3 = s3 + xr * r3;
        }
        st2(Mh + q, s0);
        st2(Mh + q + 2, s1);
        st2(Mh + q + 4, s2);
        st2(Mh + q + 6, s3);
      }
      for (; q < QN; ++q) {
        double t = Mh[q];
        for (int r = 0; r < nc; ++r)
          t += X[static_cast<size_t>(r) * d0 + h] * R[static_cast<size_t>(r) * QN + q];
        Mh[q] = t;
      }
    }
  }
}

// d(-log L) / dPsi from the accumulators: g(j, c) -= sum_{h,q} M_j(h, q) dPcell_j(h, q) / dPsi_jc.
void contract_psi(const L1Problem& pr, const L1Scratch& S, double* g) {
  const int QN = pr.QN, d0 = pr.d0, k = pr.k;
  const size_t cache = static_cast<size_t>(d0) * QN;
  for (int j = 0; j < k; ++j) {
    const double* Mj = &S.M[j * cache];
    const double* Dj = &pr.D[j * cache * pr.p];
    for (int c = 0; c < pr.p; ++c) {
      double acc = 0.0;
      for (int q = 0; q < QN; ++q) {
        const double* Dq = Dj + (static_cast<size_t>(c) * QN + q) * d0;
        for (int h = 0; h < d0; ++h) acc += Mj[static_cast<size_t>(h) * QN + q] * Dq[h];
      }
      g[j + static_cast<size_t>(c) * k] = g[j + static_cast<size_t>(c) * k] - acc;
    }
  }
}

// One block of rows [v, w): fills logLi, adds -log L_i to partial and the Rho
// gradient to g (after the k*p values of grad_Psi); the Psi gradient
// accumulates in S.M.  Returns false when some observation's grid could not be
// normalised.
bool l1_block(const L1Problem& pr, int v, int w, L1Scratch& S, double& partial, double* g) {
  bool ok = true;
  for (int c0 = v; c0 < w; c0 += S.C) {
    const int nc = std::min(S.C, w - c0);
    chunk_inputs(pr, c0, nc, S);
    chunk_zero_probs(pr, c0, nc, S);
    for (int r = 0; r < nc; ++r) {
      const int i = c0 + r;
      double logL = 0.0, total = 0.0;
      if (!row_value(pr, i, r, S, &logL, &total)) {
        ok = false;
        continue;
      }
      pr.logLi[i] = logL;
      partial = partial - logL;
      if (pr.grad)
        row_adjoints(pr, i, r, total, S, g + static_cast<size_t>(pr.k) * pr.p);
    }
    if (pr.grad && pr.p > 0) chunk_accumulate(pr, nc, S);
  }
  return ok;
}

// Cell caches of every outcome, on the calling thread in outcome order: Pcell
// stored row-wise (PT), its smallest entry per cell (Pmin) and with gradients
// its loading derivatives (D).  Stops on an invalid loading row.
void build_caches(const obs_blocks::CellCacheIn& cin, L1Problem& pr) {
  const int k = pr.k, d0 = pr.d0, QN = pr.QN, p = pr.p;
  const size_t cache = static_cast<size_t>(d0) * QN;
  pr.PT.assign(cache * k, 0.0);
  pr.Pmin.assign(static_cast<size_t>(k) * d0, 0.0);
  if (pr.grad) pr.D.assign(cache * p * k, 0.0);
  std::vector<double> scratch(2 * static_cast<size_t>(d0)), Pj(cache);
  for (int j = 0; j < k; ++j) {
    const double M = obs_blocks::loading_norm2(cin, j);
    if (!std::isfinite(M) || M >= 1.0) Rcpp::stop("Invalid count-factor loading matrix");
    obs_blocks::build_cell_cache(cin, j, Pj.data(), pr.grad ? pr.D.data() + j * cache * p : nullptr,
                                 scratch.data());
    double* PTj = pr.PT.data() + j * cache;
    for (int h = 0; h < d0; ++h) {
      double mn = INFINITY;
      for (int q = 0; q < QN; ++q) {
        const double v = Pj[static_cast<size_t>(q) * d0 + h];
        PTj[static_cast<size_t>(h) * QN + q] = v;
        mn = v < mn ? v : mn;
      }
      pr.Pmin[static_cast<size_t>(j) * d0 + h] = mn;
    }
  }
}

// Element j of an R list as a double matrix (integer and logical matrices are
// coerced to a new double matrix; anything else fails with the conversion
// message).  The caller keeps the returned object alive.
Rcpp::NumericMatrix list_matrix(const Rcpp::List& L, int j) {
  return Rcpp::as<Rcpp::NumericMatrix>(L[j]);
}

// Runs the observation blocks of the plan on a team: each member takes its static
// share of blocks, keeps a private partial sum and writes it (and its gradient
// slot) for the combination on the calling thread.  Returns the failure flag.
int run_l1_team(const L1Problem& cpr, const obs_blocks::BlockPlan& plan, obs_blocks::Slots& slots) {
  const bool compute_grad = cpr.grad;
  const int n = cpr.n, p = cpr.p;
  std::atomic<int> flag(obs_blocks::kOk);
  obs_blocks::run_team(plan.T, plan.n_blocks, flag, [&](int tid, int nt) {
    int first = 0, count = 0;
    obs_blocks::static_deal(plan.n_blocks, tid, nt, &first, &count);
    if (count == 0) return;
    L1Scratch S(cpr, plan.effective_block_size);
    double partial = 0.0;
    double* gs = compute_grad ? slots.grad[tid].data() : nullptr;
    for (int jb = first; jb < first + count; ++jb) {
      int v = 0, w = 0;
      obs_blocks::block_rows(jb, plan.effective_block_size, n, &v, &w);
      if (!l1_block(cpr, v, w, S, partial, gs))
        obs_blocks::raise_flag(flag, obs_blocks::kNormalization);
    }
    if (compute_grad && p > 0) contract_psi(cpr, S, gs);
    slots.partial[tid] = partial;
  });
  return flag.load();
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List gh_L1_eval_cpp_cached_obsblock(Rcpp::List const& I_y_list, Rcpp::List const& I_0_list,
                                          Rcpp::List const& qpb_list, Rcpp::List const& y0_list,
                                          Rcpp::IntegerVector const& zi_pos, arma::mat const& Psi,
                                          arma::vec const& Rho, arma::mat const& Znode_N,
                                          arma::vec const& Wnode_N, arma::vec const& Znode_B,
                                          arma::vec const& Wnode_B, arma::vec const& t_inner,
                                          int d0, int block_size, bool compute_grad,
                                          double prob_floor, int threads, double mem_budget_mb) {
  const int k = static_cast<int>(Psi.n_rows), p = static_cast<int>(Psi.n_cols);
  const int m = static_cast<int>(Rho.n_elem);
  const int QN = static_cast<int>(Znode_N.n_rows), QB = static_cast<int>(Znode_B.n_elem);
  if (I_y_list.size() != k) Rcpp::stop("I_y_list length != k");
  if (I_0_list.size() != k) Rcpp::stop("I_0_list length != k");
  if (y0_list.size() != k) Rcpp::stop("y0_list length != k");
  if (zi_pos.size() != k) Rcpp::stop("zi_pos length != k");
  if (qpb_list.size() != m) Rcpp::stop("qpb_list length != length(Rho)");
  if (static_cast<int>(Znode_N.n_cols) != p) Rcpp::stop("Znode_N dimension mismatch");
  if (static_cast<arma::uword>(QN) != Wnode_N.n_elem) Rcpp::stop("Wnode_N length mismatch");
  if (Znode_B.n_elem != Wnode_B.n_elem) Rcpp::stop("Wnode_B length mismatch");
  if (static_cast<double>(d0) != static_cast<double>(t_inner.n_elem) + 1.0)
    Rcpp::stop("t_inner length mismatch");
  if (d0 < 2) Rcpp::stop("d0 must be >= 2");
  if (QN < 1 || QB < 1) Rcpp::stop("GH node grids must be non-empty");
  // With no outcome the number of observations is undefined.
  if (k < 1) Rcpp::stop("I_y_list must hold at least one outcome");

  L1Problem pr;
  pr.k = k;
  pr.p = p;
  pr.m = m;
  pr.QN = QN;
  pr.QB = QB;
  pr.d0 = d0;
  pr.grad = compute_grad;
  pr.f = travo_num::floor_of(prob_floor);
  pr.Iy.assign(k, nullptr);
  pr.I0.assign(k, nullptr);
  pr.y0.assign(k, nullptr);
  pr.slot.assign(k, -1);
  // Converted list elements stay alive (and protected) until the call returns.
  travo_boundary::Keep keep(3 * static_cast<size_t>(k) + m);
  int n = 0;
  for (int j = 0; j < k; ++j) {
    const Rcpp::NumericMatrix Iy = keep.hold(list_matrix(I_y_list, j));
    if (j == 0) n = Iy.nrow();
    if (Iy.ncol() != d0) Rcpp::stop("I_y matrix has wrong d0");
    if (Iy.nrow() != n) Rcpp::stop("I_y row mismatch");
    pr.Iy[j] = Iy.begin();
    pr.y0[j] = travo_boundary::vector_data(keep, Rcpp::as<Rcpp::LogicalVector>(y0_list[j]), n,
                                           "y0 length mismatch");
    const int z = zi_pos[j];
    if (z < 0 || z > m) Rcpp::stop("Invalid zi_pos entry");
    if (z != 0) {
      pr.I0[j] = travo_boundary::matrix_data(keep, list_matrix(I_0_list, j), n, d0,
                                             "I_0 matrix dimension mismatch");
      pr.slot[j] = z - 1;
    }
  }
  pr.n = n;
  pr.qpb.assign(m, nullptr);
  for (int l = 0; l < m; ++l)
    pr.qpb[l] = travo_boundary::vector_data(keep, Rcpp::as<Rcpp::NumericVector>(qpb_list[l]), n,
                                            "qpb vector length mismatch");

  // Per-outcome cell cache, built on the calling thread in outcome order.
  const obs_blocks::CellCacheIn cin{Psi.memptr(), k, p, Znode_N.memptr(), QN, t_inner.memptr(), d0};
  build_caches(cin, pr);
  pr.sZ.assign(m, 0.0);
  pr.sZ3.assign(m, 0.0);
  for (int l = 0; l < m; ++l) {
    const double r = Rho[l];
    if (!std::isfinite(r) || r * r >= 1.0) Rcpp::stop("Invalid zero-factor loading vector");
    pr.sZ[l] = std::sqrt(1.0 - r * r);
    pr.sZ3[l] = pr.sZ[l] * (pr.sZ[l] * pr.sZ[l]);
  }
  pr.Rho = Rho.memptr();
  pr.ZB = Znode_B.memptr();
  // Zero counts are summed by expansion while its 2^z (QN + QB) terms are no
  // more than the z QN QB of the full grid.
  pr.zmax = 0;
  while (pr.zmax < std::min(k, 12) &&
         std::ldexp(static_cast<double>(QN) + QB, pr.zmax + 1) <=
             (pr.zmax + 1.0) * static_cast<double>(QN) * QB)
    ++pr.zmax;
  pr.wN.resize(QN);
  pr.wB.resize(QB);
  for (int q = 0; q < QN; ++q) pr.wN[q] = floor_finite(Wnode_N[q], pr.f);
  for (int b = 0; b < QB; ++b) pr.wB[b] = floor_finite(Wnode_B[b], pr.f);

  // Working doubles per observation, for the block cap.
  const double W = static_cast<double>(k) * QN + static_cast<double>(QN) * m +
                   static_cast<double>(m) * QB + 2.0 * QN * QB + 2.0 * (QN + QB) + 16.0;
  const obs_blocks::BlockPlan plan =
      obs_blocks::plan_blocks_L1(n, threads, block_size, mem_budget_mb, W);

  Rcpp::NumericMatrix logLi(n, 1);
  Rcpp::NumericMatrix grad_Psi(k, p);
  Rcpp::NumericMatrix grad_Rho(m, 1);
  pr.logLi = logLi.begin();

  const size_t g = static_cast<size_t>(k) * p + m;
  obs_blocks::Slots slots(plan.T, g, compute_grad);
  const int fl = run_l1_team(pr, plan, slots);
  if (fl == obs_blocks::kWorkerError)
    Rcpp::stop("L=1 GH evaluation ran out of memory in an observation block");
  if (fl != obs_blocks::kOk) Rcpp::stop("L=1 GH normalization failed");

  std::vector<double> gsum(g, 0.0);
  const double nll = slots.combine(gsum.data(), g);
  std::copy(gsum.begin(), gsum.begin() + static_cast<std::ptrdiff_t>(k) * p, grad_Psi.begin());
  std::copy(gsum.begin() + static_cast<std::ptrdiff_t>(k) * p, gsum.end(), grad_Rho.begin());

  return Rcpp::List::create(
      Rcpp::Named("nll") = nll, Rcpp::Named("logLi") = logLi, Rcpp::Named("grad_Psi") = grad_Psi,
      Rcpp::Named("grad_Rho") = grad_Rho, Rcpp::Named("QN") = QN, Rcpp::Named("QB") = QB,
      Rcpp::Named("threads") = plan.T, Rcpp::Named("openmp") = obs_blocks::kHaveOpenMP,
      Rcpp::Named("effective_block_size") = plan.effective_block_size,
      Rcpp::Named("n_blocks") = plan.n_blocks, Rcpp::Named("parallel_axis") = "observation_blocks");
}

// [[Rcpp::export]]
Rcpp::List gh_L1_eval_cpp_cached(Rcpp::List const& I_y_list, Rcpp::List const& I_0_list,
                                 Rcpp::List const& qpb_list, Rcpp::List const& y0_list,
                                 Rcpp::IntegerVector const& zi_pos, arma::mat const& Psi,
                                 arma::vec const& Rho, arma::mat const& Znode_N,
                                 arma::vec const& Wnode_N, arma::vec const& Znode_B,
                                 arma::vec const& Wnode_B, arma::vec const& t_inner, int d0,
                                 int block_size, bool compute_grad, double prob_floor, int threads,
                                 double mem_budget_mb) {
  return gh_L1_eval_cpp_cached_obsblock(I_y_list, I_0_list, qpb_list, y0_list, zi_pos, Psi, Rho,
                                        Znode_N, Wnode_N, Znode_B, Wnode_B, t_inner, d0, block_size,
                                        compute_grad, prob_floor, threads, mem_budget_mb);
}

// [[Rcpp::export]]
Rcpp::List gh_L1_parallel_info_cpp() {
  return Rcpp::List::create(Rcpp::Named("openmp") = obs_blocks::kHaveOpenMP,
                            Rcpp::Named("max_threads") = obs_blocks::runtime_max_threads(),
                            Rcpp::Named("parallel_axis") = "observation_blocks");
}
