// Conditional Hermite pipeline, per-row-block cores of the first stages: the
// count cache (per-node log mixture factors) and the L0 grid (per-node
// log-likelihoods and their three Hermite coefficients).
//
// For outcome i with cell matrix X (n x d, one row per observation) and cell
// probabilities B (d x G, one column per node), the mixture of node j at row b is
//   S(b, j) = s * sum_k X(b, k) B(k, j),
// so a block of rows needs the product of its rows of X with B: the rows are
// gathered into a contiguous nb x d block once and multiplied with B, E = dB/dr
// and F = dB/dx as a matrix product, node columns written straight into the
// results.  Every element is summed in increasing k exactly as in a dot product
// per node, so a row's values do not depend on the block it falls in.
//
// R-free: plain pointers, every result slice given by its first element and its
// column stride (ld), so the same cores fill the registered results (stride m)
// and the block-local tables of the fused pipeline (stride nb).
#ifndef TRAVO_HERMITE_BLOCKS_H
#define TRAVO_HERMITE_BLOCKS_H

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "obs_blocks.h"
#include "parallel.h"

namespace hermite_blocks {

using idx_t = std::ptrdiff_t;

// Rows per block: the gathered rows (nb x d) and one node column of results stay
// in the first-level cache while all nodes use them.
constexpr int kBlockRows = 64;

// One outcome's inputs: cell matrices and offsets of the count and zero parts,
// cell probabilities and their derivatives, branch probabilities and zero flags.
struct Outcome {
  int n = 0, d = 0, G = 0;
  bool zi = false;
  const double *A = nullptr, *c = nullptr, *Z = nullptr, *v = nullptr;
  const double *B = nullptr, *E = nullptr, *F = nullptr, *p = nullptr;
  const int* y0 = nullptr;
};

// Settings shared by every outcome: the scale s, the floor log(eps) of a
// mixture that is not positive and finite, and whether derivatives are wanted.
struct Common {
  double scale = 1.0, L0 = 0.0;
  bool grad = false;
};

// Per-worker scratch, sized once for blocks of up to kBlockRows rows, d <= dmax
// cells and G nodes.
struct Scratch {
  std::vector<double> X, Yd, off, sv, P0, dP0, logq, a;
  std::vector<int> zr;
  Scratch(int dmax, int G)
      : X(static_cast<size_t>(kBlockRows) * dmax),
        Yd(2 * static_cast<size_t>(dmax) * G),
        off(kBlockRows),
        sv(kBlockRows),
        P0(static_cast<size_t>(kBlockRows) * G),
        dP0(static_cast<size_t>(kBlockRows) * G),
        logq(kBlockRows),
        a(kBlockRows),
        zr(kBlockRows) {}
};

// Xb (nb x d) = rows[0..nb) of the n x d matrix X, and ob[r] = off[rows[r]].
inline void gather_rows(const double* X, int n, int d, const double* off, const int* rows, int nb,
                        double* Xb, double* ob) {
  for (int k = 0; k < d; ++k) {
    const double* xk = X + static_cast<idx_t>(k) * n;
    double* o = Xb + static_cast<idx_t>(k) * nb;
    for (int r = 0; r < nb; ++r) o[r] = xk[rows[r]];
  }
  for (int r = 0; r < nb; ++r) ob[r] = off[rows[r]];
}

// Element (r, j) of Xb Y summed the plain way: from the first product, in
// increasing k.  Every path of block_product gives each element exactly this sum.
inline double row_dot(const double* Xb, int nb, int d, const double* y, int r) {
  double s = Xb[r] * y[0];
  for (int k = 1; k < d; ++k) s = s + Xb[r + static_cast<idx_t>(k) * nb] * y[k];
  return s;
}

#if defined(__GNUC__) || defined(__clang__)
#define TRAVO_PAIRS 1
// Two doubles as one vector value (lane-wise arithmetic: each lane is rounded as
// the scalar operation would be); loads and stores need no alignment.
typedef double pair_t __attribute__((vector_size(16)));
inline pair_t load_pair(const double* p) {
  pair_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_pair(double* p, pair_t v) { std::memcpy(p, &v, sizeof v); }

// Rows r..r+3 by nodes j..j+3: eight running sums held in registers across k, so
// each loaded pair of rows serves four nodes.  Yd holds every entry of Y twice
// (Yd[2 (j d + k)] = Yd[2 (j d + k) + 1] = Y(k, j)).
inline void tile_4x4(const double* Xb, int nb, int d, const double* Yd, int j, int r, double* out,
                     idx_t ld) {
  const double* y0 = Yd + 2 * static_cast<idx_t>(j) * d;
  const double* y1 = y0 + 2 * static_cast<idx_t>(d);
  const double* y2 = y1 + 2 * static_cast<idx_t>(d);
  const double* y3 = y2 + 2 * static_cast<idx_t>(d);
  pair_t xa = load_pair(Xb + r), xb = load_pair(Xb + r + 2);
  pair_t b = load_pair(y0);
  pair_t a0 = xa * b, c0 = xb * b;
  b = load_pair(y1);
  pair_t a1 = xa * b, c1 = xb * b;
  b = load_pair(y2);
  pair_t a2 = xa * b, c2 = xb * b;
  b = load_pair(y3);
  pair_t a3 = xa * b, c3 = xb * b;
  for (int k = 1; k < d; ++k) {
    const double* xk = Xb + r + static_cast<idx_t>(k) * nb;
    xa = load_pair(xk);
    xb = load_pair(xk + 2);
    const idx_t e = 2 * static_cast<idx_t>(k);
    b = load_pair(y0 + e);
    a0 = a0 + xa * b;
    c0 = c0 + xb * b;
    b = load_pair(y1 + e);
    a1 = a1 + xa * b;
    c1 = c1 + xb * b;
    b = load_pair(y2 + e);
    a2 = a2 + xa * b;
    c2 = c2 + xb * b;
    b = load_pair(y3 + e);
    a3 = a3 + xa * b;
    c3 = c3 + xb * b;
  }
  double* o = out + static_cast<idx_t>(j) * ld + r;
  store_pair(o, a0);
  store_pair(o + 2, c0);
  store_pair(o + ld, a1);
  store_pair(o + ld + 2, c1);
  store_pair(o + 2 * ld, a2);
  store_pair(o + 2 * ld + 2, c2);
  store_pair(o + 3 * ld, a3);
  store_pair(o + 3 * ld + 2, c3);
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRAVO_QUADS 1
// Four doubles as one vector value, for processors with AVX (checked at run time;
// lane-wise multiply and add, no fused multiply-add, so each lane is rounded as
// the scalar operations round it).
typedef double quad_t __attribute__((vector_size(32)));

// Rows r..r+3 (one quad) by nodes j..j+3: four running sums in registers across
// k; each entry of Y is broadcast to the four rows.
__attribute__((target("avx"))) inline void tile_4x4_avx(const double* Xb, int nb, int d,
                                                        const double* Y, int j, int r,
                                                        double* out, idx_t ld) {
  const double* y0 = Y + static_cast<idx_t>(j) * d;
  const double* y1 = y0 + d;
  const double* y2 = y1 + d;
  const double* y3 = y2 + d;
  quad_t x;
  std::memcpy(&x, Xb + r, sizeof x);
  quad_t a0 = x * y0[0], a1 = x * y1[0], a2 = x * y2[0], a3 = x * y3[0];
  for (int k = 1; k < d; ++k) {
    std::memcpy(&x, Xb + r + static_cast<idx_t>(k) * nb, sizeof x);
    a0 = a0 + x * y0[k];
    a1 = a1 + x * y1[k];
    a2 = a2 + x * y2[k];
    a3 = a3 + x * y3[k];
  }
  double* o = out + static_cast<idx_t>(j) * ld + r;
  std::memcpy(o, &a0, sizeof a0);
  std::memcpy(o + ld, &a1, sizeof a1);
  std::memcpy(o + 2 * ld, &a2, sizeof a2);
  std::memcpy(o + 3 * ld, &a3, sizeof a3);
}

inline bool have_avx() {
  static const bool yes = __builtin_cpu_supports("avx");
  return yes;
}
#endif

// out(r, j) = sum_k Xb(r, k) Y(k, j) for r < nb, j < G, column j at out + j * ld;
// each element summed as row_dot sums it (zero when d = 0).  Yd: scratch of
// 2 d G doubles for the doubled entries of Y.
inline void block_product(const double* Xb, int nb, int d, const double* Y, int G, double* out,
                          idx_t ld, double* Yd) {
  if (d < 1) {
    for (int j = 0; j < G; ++j)
      for (int r = 0; r < nb; ++r) out[r + static_cast<idx_t>(j) * ld] = 0.0;
    return;
  }
  int j = 0;
#ifdef TRAVO_PAIRS
  const int nb4 = nb - nb % 4, G4 = G - G % 4;
  if (nb4 > 0 && G4 > 0) {
#ifdef TRAVO_QUADS
    const bool quads = have_avx();
#else
    const bool quads = false;
#endif
    if (!quads)
      for (idx_t e = 0; e < static_cast<idx_t>(d) * G4; ++e) Yd[2 * e] = Yd[2 * e + 1] = Y[e];
    for (; j < G4; j += 4) {
#ifdef TRAVO_QUADS
      if (quads)
        for (int r = 0; r < nb4; r += 4) tile_4x4_avx(Xb, nb, d, Y, j, r, out, ld);
#endif
      if (!quads)
        for (int r = 0; r < nb4; r += 4) tile_4x4(Xb, nb, d, Yd, j, r, out, ld);
      for (int q = j; q < j + 4; ++q)
        for (int r = nb4; r < nb; ++r)
          out[r + static_cast<idx_t>(q) * ld] = row_dot(Xb, nb, d, Y + static_cast<idx_t>(q) * d, r);
    }
  }
#else
  (void)Yd;
#endif
  for (; j < G; ++j)
    for (int r = 0; r < nb; ++r)
      out[r + static_cast<idx_t>(j) * ld] = row_dot(Xb, nb, d, Y + static_cast<idx_t>(j) * d, r);
}

// In place: the raw products S (and g, h: the same rows times dB/dr and dB/dx)
// become l = log(s S) + off, dl = s g / (s S) and dlx = s h / (s S); a mixture that
// is not positive and finite takes l = off + L0 and zero derivatives.  g and h
// may be null (not wanted); sv: scratch of nb doubles.
inline void log_mixture_block(const Common& C, int nb, int G, const double* ob, double* S,
                              double* g, double* h, idx_t ld, double* sv) {
  const double s = C.scale;
  constexpr double kMax = std::numeric_limits<double>::max();
  for (int j = 0; j < G; ++j) {
    double* Sj = S + static_cast<idx_t>(j) * ld;
    for (int r = 0; r < nb; ++r) {
      const double Sv = s * Sj[r];
      // positive and finite (a NaN fails both tests); sv = 0 marks the floor
      const bool ok = Sv > 0.0 && Sv <= kMax;
      sv[r] = ok ? Sv : 0.0;
      Sj[r] = ok ? std::log(Sv) + ob[r] : ob[r] + C.L0;
    }
    // the division runs on every row (by 1 at the floor) and the floor's zero is
    // selected after it: no branch, so the loops run on vectors
    if (g) {
      double* gj = g + static_cast<idx_t>(j) * ld;
      TRAVO_SIMD
      for (int r = 0; r < nb; ++r) {
        const double q = (gj[r] * s) / (sv[r] > 0.0 ? sv[r] : 1.0);
        gj[r] = sv[r] > 0.0 ? q : 0.0;
      }
    }
    if (h) {
      double* hj = h + static_cast<idx_t>(j) * ld;
      TRAVO_SIMD
      for (int r = 0; r < nb; ++r) {
        const double q = (s * hj[r]) / (sv[r] > 0.0 ? sv[r] : 1.0);
        hj[r] = sv[r] > 0.0 ? q : 0.0;
      }
    }
  }
}

// Where a block's count-cache results go: first row of each table, stride ld.
struct CacheTarget {
  double *logY, *dlogY, *dlogY_dx, *log0, *dlog0, *dlog0_dx;
  idx_t ld;
};

// Count cache of one outcome over the block rows[0..nb).
inline void cache_block(const Common& C, const Outcome& o, const int* rows, int nb,
                        const CacheTarget& T, Scratch& W) {
  const int G = o.G, d = o.d;
  if (nb == 0 || G == 0) return;
  gather_rows(o.A, o.n, d, o.c, rows, nb, W.X.data(), W.off.data());
  block_product(W.X.data(), nb, d, o.B, G, T.logY, T.ld, W.Yd.data());
  if (C.grad) {
    block_product(W.X.data(), nb, d, o.E, G, T.dlogY, T.ld, W.Yd.data());
    block_product(W.X.data(), nb, d, o.F, G, T.dlogY_dx, T.ld, W.Yd.data());
  }
  log_mixture_block(C, nb, G, W.off.data(), T.logY, C.grad ? T.dlogY : nullptr,
                    C.grad ? T.dlogY_dx : nullptr, T.ld, W.sv.data());
  if (!o.zi) return;
  gather_rows(o.Z, o.n, d, o.v, rows, nb, W.X.data(), W.off.data());
  block_product(W.X.data(), nb, d, o.B, G, T.log0, T.ld, W.Yd.data());
  if (C.grad) {
    block_product(W.X.data(), nb, d, o.E, G, T.dlog0, T.ld, W.Yd.data());
    block_product(W.X.data(), nb, d, o.F, G, T.dlog0_dx, T.ld, W.Yd.data());
  }
  log_mixture_block(C, nb, G, W.off.data(), T.log0, C.grad ? T.dlog0 : nullptr,
                    C.grad ? T.dlog0_dx : nullptr, T.ld, W.sv.data());
}

// Where a block's L0-grid results go: per-node tables (stride ld) and the six
// coefficients of the block's rows (nb contiguous values each).
struct GridTarget {
  double *LH, *dLH;
  idx_t ld;
  double *C0, *C1, *C2, *D0, *D1, *D2;
};

constexpr double kPbHi = 0.999999999999;
constexpr double kPbLo = 1e-12;

// Zero-inflated outcome: rows with a zero count mix the count part's zero
// probability with the structural zero, log(q P0 + (1 - q)); the other rows add
// log q.  The branch probability is kept inside (0, 1) so both logs stay finite.
inline void grid_zero_part(const Common& C, const Outcome& o, const int* rows, int nb,
                           const GridTarget& T, Scratch& W) {
  const int G = o.G, d = o.d;
  int nz = 0;
  for (int r = 0; r < nb; ++r) {
    const int b = rows[r];
    double q = o.p[b];
    if (!(q < kPbHi)) q = kPbHi;
    if (q <= kPbLo) q = kPbLo;
    W.logq[r] = std::log(q);
    W.a[r] = std::log1p(-q);
    if (o.y0[b] != 0) W.zr[nz++] = r;
  }
  for (int j = 0; j < G; ++j) {
    double* l = T.LH + static_cast<idx_t>(j) * T.ld;
    for (int r = 0, z = 0; r < nb; ++r) {
      if (z < nz && W.zr[z] == r)
        ++z;
      else
        l[r] = l[r] + W.logq[r];
    }
  }
  if (nz == 0) return;
  // the zero rows only, packed in block order (zr[t] >= t, so packing in place
  // reads no entry it has already overwritten)
  const std::vector<int>& zr = W.zr;
  for (int t = 0; t < nz; ++t) {
    W.a[t] = W.a[zr[t]];
    W.logq[t] = W.logq[zr[t]];
  }
  double* Xb = W.X.data();
  for (int k = 0; k < d; ++k) {
    const double* xk = o.Z + static_cast<idx_t>(k) * o.n;
    for (int t = 0; t < nz; ++t) Xb[t + static_cast<idx_t>(k) * nz] = xk[rows[zr[t]]];
  }
  for (int t = 0; t < nz; ++t) W.off[t] = o.v[rows[zr[t]]];
  block_product(Xb, nz, d, o.B, G, W.P0.data(), nz, W.Yd.data());
  if (C.grad) block_product(Xb, nz, d, o.E, G, W.dP0.data(), nz, W.Yd.data());
  log_mixture_block(C, nz, G, W.off.data(), W.P0.data(), C.grad ? W.dP0.data() : nullptr, nullptr,
                    nz, W.sv.data());
  for (int j = 0; j < G; ++j) {
    double* l = T.LH + static_cast<idx_t>(j) * T.ld;
    double* dl = C.grad ? T.dLH + static_cast<idx_t>(j) * T.ld : nullptr;
    const double* l0 = W.P0.data() + static_cast<idx_t>(j) * nz;
    const double* dl0 = W.dP0.data() + static_cast<idx_t>(j) * nz;
    for (int t = 0; t < nz; ++t) {
      const int r = zr[t];
      const double l1 = l0[t] + W.logq[t], a = W.a[t];
      const double M = (l1 > a) ? l1 : a;
      const double v = std::isfinite(M) ? M + std::log(std::exp(l1 - M) + std::exp(a - M)) : M;
      l[r] = v;
      if (C.grad) dl[r] = std::exp(l1 - v) * dl0[t];
    }
  }
}

// Node sums of a block: c_q(r) = sum_j w_q(j) l(r, j), in increasing j.
inline void node_sums(const double* W3, int G, int nb, const double* l, idx_t ld, double* c0,
                      double* c1, double* c2) {
  const double* w1 = W3;
  const double* w2 = W3 + G;
  const double* w3 = W3 + 2 * static_cast<idx_t>(G);
  for (int r = 0; r < nb; ++r) c0[r] = c1[r] = c2[r] = 0.0;
  for (int j = 0; j < G; ++j) {
    const double* lj = l + static_cast<idx_t>(j) * ld;
    const double a = w1[j], b = w2[j], c = w3[j];
    TRAVO_SIMD
    for (int r = 0; r < nb; ++r) {
      c0[r] += a * lj[r];
      c1[r] += b * lj[r];
      c2[r] += c * lj[r];
    }
  }
}

// L0 grid of one outcome over the block rows[0..nb); W3 holds the G node weights
// of the projections on 1, x and (x^2 - 1) / 2 (G x 3).
inline void grid_block(const Common& C, const Outcome& o, const double* W3, const int* rows,
                       int nb, const GridTarget& T, Scratch& W) {
  const int G = o.G, d = o.d;
  if (nb == 0) return;
  gather_rows(o.A, o.n, d, o.c, rows, nb, W.X.data(), W.off.data());
  block_product(W.X.data(), nb, d, o.B, G, T.LH, T.ld, W.Yd.data());
  if (C.grad) block_product(W.X.data(), nb, d, o.E, G, T.dLH, T.ld, W.Yd.data());
  log_mixture_block(C, nb, G, W.off.data(), T.LH, C.grad ? T.dLH : nullptr, nullptr, T.ld,
                    W.sv.data());
  if (o.zi) grid_zero_part(C, o, rows, nb, T, W);
  node_sums(W3, G, nb, T.LH, T.ld, T.C0, T.C1, T.C2);
  if (C.grad) node_sums(W3, G, nb, T.dLH, T.ld, T.D0, T.D1, T.D2);
}

// ---------------------------------------------------------------------------
// Row blocks of the count cache and the L0 grid

// Runs body(t0, nb, w) over the blocks of kBlockRows rows of m, the blocks dealt
// statically to the workers in consecutive runs.
template <class Body>
inline void over_row_blocks(int m, int threads, Body body) {
  const int nblocks = (m + kBlockRows - 1) / kBlockRows;
  const int W = vorn_parallel::worker_count(nblocks, threads);
  vorn_parallel::parallel_chunks(nblocks, W, [&body, m](int begin, int end, int w) {
    for (int q = begin; q < end; ++q) {
      const int t0 = q * kBlockRows;
      body(t0, std::min(kBlockRows, m - t0), w);
    }
  });
}

// Per-worker scratch for the widest outcome and the most nodes.
inline std::vector<Scratch> block_scratch(const std::vector<Outcome>& out, int m, int threads) {
  int dmax = 1, Gmax = 1;
  for (const auto& o : out) {
    dmax = std::max(dmax, o.d);
    Gmax = std::max(Gmax, o.G);
  }
  const int W = vorn_parallel::worker_count((m + kBlockRows - 1) / kBlockRows, threads);
  return std::vector<Scratch>(W, Scratch(dmax, Gmax));
}

}  // namespace hermite_blocks

#endif  // TRAVO_HERMITE_BLOCKS_H
