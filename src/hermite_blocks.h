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
// per node, so a row's values do not depend on the block it falls in (nor on
// its place in a block).  With AVX (checked at run time) the products and the
// element-wise passes run on four doubles at a time: the bodies are written once
// and compiled into a plain and an AVX entry point.
//
// R-free: plain pointers, every result slice given by its first element and its
// column stride (ld), so the same cores fill the registered results (stride m)
// and the block-local tables of the fused pipeline (stride nb).
#ifndef TRAVO_HERMITE_BLOCKS_H
#define TRAVO_HERMITE_BLOCKS_H

#include <algorithm>
#include <cmath>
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
// cells and G nodes.  A zero-inflated outcome splits a block into its rows with
// a positive count (pr, with log q) and with a zero count (zr, with log q and
// log(1 - q)); ir holds the rows of the part at hand.
struct Scratch {
  std::vector<double> X, Yd, off, sv, P0, dP0, logq, lq0, a;
  std::vector<int> pr, zr, ir;
  Scratch(int dmax, int G)
      : X(static_cast<size_t>(kBlockRows) * dmax),
        Yd(2 * static_cast<size_t>(dmax) * G),
        off(kBlockRows),
        sv(kBlockRows),
        P0(static_cast<size_t>(kBlockRows) * G),
        dP0(static_cast<size_t>(kBlockRows) * G),
        logq(kBlockRows),
        lq0(kBlockRows),
        a(kBlockRows),
        pr(kBlockRows),
        zr(kBlockRows),
        ir(kBlockRows) {}
};

// Xb (nbp x d, nbp >= nb) = rows[0..nb) of the n x d matrix X followed by nbp - nb
// rows of zeros, and ob[r] = off[rows[r]] (r < nb).
inline void gather_rows(const double* X, int n, int d, const double* off, const int* rows, int nb,
                        double* Xb, double* ob, int nbp) {
  for (int k = 0; k < d; ++k) {
    const double* xk = X + static_cast<idx_t>(k) * n;
    double* o = Xb + static_cast<idx_t>(k) * nbp;
    for (int r = 0; r < nb; ++r) o[r] = xk[rows[r]];
    for (int r = nb; r < nbp; ++r) o[r] = 0.0;
  }
  for (int r = 0; r < nb; ++r) ob[r] = off[rows[r]];
}

// Rows of a packed part rounded up to whole tiles of four.
inline int padded_rows(int nb) { return (nb + 3) & ~3; }

// Element (r, j) of Xb Y summed the plain way: from the first product, in
// increasing k.  Every path of block_product gives each element exactly this sum.
inline double row_dot(const double* Xb, int nb, int d, const double* y, int r) {
  double s = Xb[r] * y[0];
  for (int k = 1; k < d; ++k) s = s + Xb[r + static_cast<idx_t>(k) * nb] * y[k];
  return s;
}

#if defined(__GNUC__) || defined(__clang__)
#define TRAVO_PAIRS 1
// Bodies written once and compiled into both the plain and the AVX entry points.
#define TRAVO_FORCE_INLINE inline __attribute__((always_inline))
// Two doubles as one vector value (lane-wise arithmetic: each lane is rounded as
// the scalar operation would be); loads and stores need no alignment.
typedef double pair_t __attribute__((vector_size(16)));
inline pair_t load_pair(const double* p) {
  pair_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_pair(double* p, pair_t v) { std::memcpy(p, &v, sizeof v); }

// Four doubles as one vector value (one AVX register, or two halves without AVX).
typedef double quad_t __attribute__((vector_size(32)));

// Unaligned load and store (by reference: no vector crosses a call boundary).
TRAVO_FORCE_INLINE void load_quad(quad_t& v, const double* p) { std::memcpy(&v, p, sizeof v); }
TRAVO_FORCE_INLINE void store_quad(double* p, const quad_t& v) { std::memcpy(p, &v, sizeof v); }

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

// The block product of processors without AVX: 4 x 4 tiles of pairs, the rows
// and nodes left over one element at a time.
inline void block_product_pairs(const double* Xb, int nb, int d, const double* Y, int G,
                                double* out, idx_t ld, double* Yd) {
  const int nb4 = nb - nb % 4, G4 = nb4 > 0 ? G - G % 4 : 0;
  for (idx_t e = 0; e < static_cast<idx_t>(d) * G4; ++e) Yd[2 * e] = Yd[2 * e + 1] = Y[e];
  int j = 0;
  for (; j < G4; j += 4) {
    for (int r = 0; r < nb4; r += 4) tile_4x4(Xb, nb, d, Yd, j, r, out, ld);
    for (int q = j; q < j + 4; ++q)
      for (int r = nb4; r < nb; ++r)
        out[r + static_cast<idx_t>(q) * ld] = row_dot(Xb, nb, d, Y + static_cast<idx_t>(q) * d, r);
  }
  for (; j < G; ++j)
    for (int r = 0; r < nb; ++r)
      out[r + static_cast<idx_t>(j) * ld] = row_dot(Xb, nb, d, Y + static_cast<idx_t>(j) * d, r);
}
#else
#define TRAVO_FORCE_INLINE inline
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TRAVO_QUADS 1
// Code for processors with AVX (checked at run time): lane-wise multiply and add,
// no fused multiply-add, so each lane is rounded as the scalar operations round it.
#define TRAVO_AVX __attribute__((target("avx")))

// Rows r..r+3 (one quad) by nodes j..j+3: four running sums in registers across
// k; each entry of Y is broadcast to the four rows.
TRAVO_AVX TRAVO_FORCE_INLINE void tile_4x4_avx(const double* Xb, int nb, int d, const double* Y,
                                               int j, int r, double* out, idx_t ld) {
  const double* y0 = Y + static_cast<idx_t>(j) * d;
  const double* y1 = y0 + d;
  const double* y2 = y1 + d;
  const double* y3 = y2 + d;
  quad_t x;
  load_quad(x, Xb + r);
  quad_t a0 = x * y0[0], a1 = x * y1[0], a2 = x * y2[0], a3 = x * y3[0];
  for (int k = 1; k < d; ++k) {
    load_quad(x, Xb + r + static_cast<idx_t>(k) * nb);
    a0 = a0 + x * y0[k];
    a1 = a1 + x * y1[k];
    a2 = a2 + x * y2[k];
    a3 = a3 + x * y3[k];
  }
  double* o = out + static_cast<idx_t>(j) * ld + r;
  store_quad(o, a0);
  store_quad(o + ld, a1);
  store_quad(o + 2 * ld, a2);
  store_quad(o + 3 * ld, a3);
}

// Rows r..r+7 (two quads) by nodes j..j+3: eight running sums in registers, each
// broadcast entry of Y serving both quads of rows.
TRAVO_AVX TRAVO_FORCE_INLINE void tile_8x4_avx(const double* Xb, int nb, int d, const double* Y,
                                               int j, int r, double* out, idx_t ld) {
  const double* y0 = Y + static_cast<idx_t>(j) * d;
  const double* y1 = y0 + d;
  const double* y2 = y1 + d;
  const double* y3 = y2 + d;
  quad_t x, z;
  load_quad(x, Xb + r);
  load_quad(z, Xb + r + 4);
  quad_t a0 = x * y0[0], c0 = z * y0[0], a1 = x * y1[0], c1 = z * y1[0];
  quad_t a2 = x * y2[0], c2 = z * y2[0], a3 = x * y3[0], c3 = z * y3[0];
  for (int k = 1; k < d; ++k) {
    const double* xk = Xb + r + static_cast<idx_t>(k) * nb;
    load_quad(x, xk);
    load_quad(z, xk + 4);
    a0 = a0 + x * y0[k];
    c0 = c0 + z * y0[k];
    a1 = a1 + x * y1[k];
    c1 = c1 + z * y1[k];
    a2 = a2 + x * y2[k];
    c2 = c2 + z * y2[k];
    a3 = a3 + x * y3[k];
    c3 = c3 + z * y3[k];
  }
  double* o = out + static_cast<idx_t>(j) * ld + r;
  store_quad(o, a0);
  store_quad(o + 4, c0);
  store_quad(o + ld, a1);
  store_quad(o + ld + 4, c1);
  store_quad(o + 2 * ld, a2);
  store_quad(o + 2 * ld + 4, c2);
  store_quad(o + 3 * ld, a3);
  store_quad(o + 3 * ld + 4, c3);
}

// The block product with AVX: 8 x 4 tiles, a 4 x 4 tile for four rows left over,
// the last rows and nodes one element at a time.
TRAVO_AVX inline void block_product_avx(const double* Xb, int nb, int d, const double* Y, int G,
                                        double* out, idx_t ld) {
  const int nb8 = nb - nb % 8, nb4 = nb - nb % 4, G4 = G - G % 4;
  int j = 0;
  for (; j < G4; j += 4) {
    for (int r = 0; r < nb8; r += 8) tile_8x4_avx(Xb, nb, d, Y, j, r, out, ld);
    if (nb4 > nb8) tile_4x4_avx(Xb, nb, d, Y, j, nb8, out, ld);
    for (int q = j; q < j + 4; ++q)
      for (int r = nb4; r < nb; ++r)
        out[r + static_cast<idx_t>(q) * ld] = row_dot(Xb, nb, d, Y + static_cast<idx_t>(q) * d, r);
  }
  for (; j < G; ++j)
    for (int r = 0; r < nb; ++r)
      out[r + static_cast<idx_t>(j) * ld] = row_dot(Xb, nb, d, Y + static_cast<idx_t>(j) * d, r);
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
#ifdef TRAVO_QUADS
  if (have_avx()) return block_product_avx(Xb, nb, d, Y, G, out, ld);
#endif
#ifdef TRAVO_PAIRS
  block_product_pairs(Xb, nb, d, Y, G, out, ld, Yd);
#else
  (void)Yd;
  for (int j = 0; j < G; ++j)
    for (int r = 0; r < nb; ++r)
      out[r + static_cast<idx_t>(j) * ld] = row_dot(Xb, nb, d, Y + static_cast<idx_t>(j) * d, r);
#endif
}

// Step of the log pass over one node column: the argument of the logarithm,
// s S where that is positive and finite (a NaN fails both tests) and 1 at the
// floor, stored in S; sv = s S, or 0 marking the floor.
TRAVO_FORCE_INLINE void log_arguments(double s, int nb, double* S, double* sv) {
  constexpr double kMax = std::numeric_limits<double>::max();
  int r = 0;
#ifdef TRAVO_PAIRS
  const quad_t zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
  for (; r + 4 <= nb; r += 4) {
    quad_t v;
    load_quad(v, S + r);
    v = v * s;
    const auto ok = (v > zero) & (v <= kMax);
    const quad_t a = ok ? v : zero, b = ok ? v : one;
    store_quad(sv + r, a);
    store_quad(S + r, b);
  }
#endif
  for (; r < nb; ++r) {
    const double v = s * S[r];
    const bool ok = v > 0.0 && v <= kMax;
    sv[r] = ok ? v : 0.0;
    S[r] = ok ? v : 1.0;
  }
}

// g = s g / (s S) on lanes whose flag ok is set, 0 on the others; den is s S or
// 1 (the division runs on every lane and the zero is selected after it).
#ifdef TRAVO_PAIRS
template <class Mask>
TRAVO_FORCE_INLINE void ratio_quad(double s, double* g, const Mask& ok, const quad_t& den) {
  const quad_t zero = {0.0, 0.0, 0.0, 0.0};
  quad_t x;
  load_quad(x, g);
  const quad_t q = (x * s) / den, y = ok ? q : zero;
  store_quad(g, y);
}
#endif

// Steps after the logarithms: l = log(s S) + off, or off + L0 at the floor; the
// derivatives g and h (either may be null) become s g / (s S), or 0 at the floor.
TRAVO_FORCE_INLINE void log_finish(double s, double L0, int nb, double* l, double* g, double* h,
                                   const double* ob, const double* sv) {
  int r = 0;
#ifdef TRAVO_PAIRS
  const quad_t zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
  for (; r + 4 <= nb; r += 4) {
    quad_t o, v, x;
    load_quad(o, ob + r);
    load_quad(v, sv + r);
    load_quad(x, l + r);
    const auto ok = v > zero;
    const quad_t y = ok ? x + o : o + L0, den = ok ? v : one;
    store_quad(l + r, y);
    if (g) ratio_quad(s, g + r, ok, den);
    if (h) ratio_quad(s, h + r, ok, den);
  }
#endif
  for (; r < nb; ++r) {
    const bool ok = sv[r] > 0.0;
    const double den = ok ? sv[r] : 1.0;
    l[r] = ok ? l[r] + ob[r] : ob[r] + L0;
    if (g) {
      const double q = (g[r] * s) / den;
      g[r] = ok ? q : 0.0;
    }
    if (h) {
      const double q = (h[r] * s) / den;
      h[r] = ok ? q : 0.0;
    }
  }
}

// In place: the raw products S (and g, h: the same rows times dB/dr and dB/dx)
// become l = log(s S) + off, dl = s g / (s S) and dlx = s h / (s S); a mixture that
// is not positive and finite takes l = off + L0 and zero derivatives.  g and h
// may be null (not wanted); sv: scratch of nb doubles.  Per node column, the
// scaling, the test and the selections run on vectors, before and after a loop
// holding nothing but the logarithms (of 1 at the floor).
TRAVO_FORCE_INLINE void log_mixture_block(const Common& C, int nb, int G, const double* ob,
                                          double* S, double* g, double* h, idx_t ld, double* sv) {
  for (int j = 0; j < G; ++j) {
    const idx_t at = static_cast<idx_t>(j) * ld;
    double* Sj = S + at;
    log_arguments(C.scale, nb, Sj, sv);
    int r = 0;
    for (; r + 2 <= nb; r += 2) {
      Sj[r] = std::log(Sj[r]);
      Sj[r + 1] = std::log(Sj[r + 1]);
    }
    if (r < nb) Sj[r] = std::log(Sj[r]);
    log_finish(C.scale, C.L0, nb, Sj, g ? g + at : nullptr, h ? h + at : nullptr, ob, sv);
  }
}

// Where a block's count-cache results go: first row of each table, stride ld.
struct CacheTarget {
  double *logY, *dlogY, *dlogY_dx, *log0, *dlog0, *dlog0_dx;
  idx_t ld;
};

// One part (count or zero) of the count cache: rows of X with offsets off.
TRAVO_FORCE_INLINE void cache_part(const Common& C, const Outcome& o, const double* X,
                                   const double* off, const int* rows, int nb, double* l,
                                   double* dl, double* dlx, idx_t ld, Scratch& W) {
  const int G = o.G, d = o.d;
  gather_rows(X, o.n, d, off, rows, nb, W.X.data(), W.off.data(), nb);
  block_product(W.X.data(), nb, d, o.B, G, l, ld, W.Yd.data());
  if (C.grad) {
    block_product(W.X.data(), nb, d, o.E, G, dl, ld, W.Yd.data());
    block_product(W.X.data(), nb, d, o.F, G, dlx, ld, W.Yd.data());
  }
  log_mixture_block(C, nb, G, W.off.data(), l, C.grad ? dl : nullptr, C.grad ? dlx : nullptr, ld,
                    W.sv.data());
}

TRAVO_FORCE_INLINE void cache_block_body(const Common& C, const Outcome& o, const int* rows, int nb,
                                         const CacheTarget& T, Scratch& W) {
  if (nb == 0 || o.G == 0) return;
  cache_part(C, o, o.A, o.c, rows, nb, T.logY, T.dlogY, T.dlogY_dx, T.ld, W);
  if (o.zi) cache_part(C, o, o.Z, o.v, rows, nb, T.log0, T.dlog0, T.dlog0_dx, T.ld, W);
}

#ifdef TRAVO_QUADS
TRAVO_AVX inline void cache_block_avx(const Common& C, const Outcome& o, const int* rows, int nb,
                                      const CacheTarget& T, Scratch& W) {
  cache_block_body(C, o, rows, nb, T, W);
}
#endif

// Count cache of one outcome over the block rows[0..nb).
inline void cache_block(const Common& C, const Outcome& o, const int* rows, int nb,
                        const CacheTarget& T, Scratch& W) {
#ifdef TRAVO_QUADS
  if (have_avx()) return cache_block_avx(C, o, rows, nb, T, W);
#endif
  cache_block_body(C, o, rows, nb, T, W);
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

// The count part of packed rows W.ir[0..m) of one outcome's table X with offsets
// off (the positive rows of A, or the zero rows of Z): products over whole tiles
// of rows into W.P0 (and W.dP0 with the gradient), then their log mixtures; the
// leading dimension of the results is returned.
TRAVO_FORCE_INLINE int packed_log_mixture(const Common& C, const Outcome& o, const double* X,
                                          const double* off, int m, Scratch& W) {
  const int ld = padded_rows(m);
  double* P = W.P0.data();
  double* dP = W.dP0.data();
  gather_rows(X, o.n, o.d, off, W.ir.data(), m, W.X.data(), W.off.data(), ld);
  block_product(W.X.data(), ld, o.d, o.B, o.G, P, ld, W.Yd.data());
  if (C.grad) block_product(W.X.data(), ld, o.d, o.E, o.G, dP, ld, W.Yd.data());
  log_mixture_block(C, m, o.G, W.off.data(), P, C.grad ? dP : nullptr, nullptr, ld, W.sv.data());
  return ld;
}

// The count part of a zero-inflated outcome on the rows with a positive count
// only (a zero row's count part would be replaced by its mixture with the
// structural zero): packed rows pr[0..np) of the block, log q added, then
// scattered to their places.
TRAVO_FORCE_INLINE void grid_positive_rows(const Common& C, const Outcome& o, int np,
                                           const GridTarget& T, Scratch& W) {
  const int G = o.G;
  const double* P = W.P0.data();
  const double* dP = W.dP0.data();
  // the products run over whole tiles of rows (zero rows as padding); the rest
  // only over the np rows
  const int ld = packed_log_mixture(C, o, o.A, o.c, np, W);
  const int* pr = W.pr.data();
  const double* lq = W.logq.data();
  for (int j = 0; j < G; ++j) {
    double* l = T.LH + static_cast<idx_t>(j) * T.ld;
    const double* p = P + static_cast<idx_t>(j) * ld;
    if (!C.grad) {
      for (int t = 0; t < np; ++t) l[pr[t]] = p[t] + lq[t];
      continue;
    }
    double* dl = T.dLH + static_cast<idx_t>(j) * T.ld;
    const double* dp = dP + static_cast<idx_t>(j) * ld;
    for (int t = 0; t < np; ++t) {
      const int r = pr[t];
      l[r] = p[t] + lq[t];
      dl[r] = dp[t];
    }
  }
}

// The rows with a zero count, packed zr[0..nz): the count part's zero probability
// mixed with the structural zero, log(q P0 + (1 - q)) = M + log(1 + t) with
// M = max(log q P0, log(1 - q)) and t = exp(-|log q P0 - log(1 - q)|); the share
// of the first term, q P0 / (q P0 + 1 - q), carries the derivative of log P0.
TRAVO_FORCE_INLINE void grid_zero_rows(const Common& C, const Outcome& o, int nz,
                                       const GridTarget& T, Scratch& W) {
  const int G = o.G;
  const double* P = W.P0.data();
  const double* dP = W.dP0.data();
  const int ld = packed_log_mixture(C, o, o.Z, o.v, nz, W);
  const int* zr = W.zr.data();
  for (int j = 0; j < G; ++j) {
    double* l = T.LH + static_cast<idx_t>(j) * T.ld;
    double* dl = C.grad ? T.dLH + static_cast<idx_t>(j) * T.ld : nullptr;
    const double* l0 = P + static_cast<idx_t>(j) * ld;
    const double* dl0 = dP + static_cast<idx_t>(j) * ld;
    for (int t = 0; t < nz; ++t) {
      const double l1 = l0[t] + W.lq0[t], a = W.a[t];
      const bool first = l1 > a;
      const double M = first ? l1 : a;
      if (!std::isfinite(M)) {
        l[zr[t]] = M;
        if (dl) dl[zr[t]] = std::exp(l1 - M) * dl0[t];
        continue;
      }
      const double e = std::exp(first ? a - l1 : l1 - a), u = 1.0 + e;
      l[zr[t]] = M + std::log(u);
      if (dl) dl[zr[t]] = ((first ? 1.0 : e) / u) * dl0[t];
    }
  }
}

// Zero-inflated outcome: rows with a zero count mix the count part's zero
// probability with the structural zero, log(q P0 + (1 - q)); the other rows add
// log q.  The branch probability is kept inside (0, 1) so both logs stay finite.
TRAVO_FORCE_INLINE void grid_zero_inflated(const Common& C, const Outcome& o, const int* rows,
                                           int nb, const GridTarget& T, Scratch& W) {
  int np = 0, nz = 0;
  for (int r = 0; r < nb; ++r) {
    const int b = rows[r];
    double q = o.p[b];
    if (!(q < kPbHi)) q = kPbHi;
    if (q <= kPbLo) q = kPbLo;
    if (o.y0[b] != 0) {
      W.zr[nz] = r;
      W.lq0[nz] = std::log(q);
      W.a[nz++] = std::log1p(-q);
    } else {
      W.pr[np] = r;
      W.logq[np++] = std::log(q);
    }
  }
  if (np > 0) {
    for (int t = 0; t < np; ++t) W.ir[t] = rows[W.pr[t]];
    grid_positive_rows(C, o, np, T, W);
  }
  if (nz > 0) {
    for (int t = 0; t < nz; ++t) W.ir[t] = rows[W.zr[t]];
    grid_zero_rows(C, o, nz, T, W);
  }
}

// Node sums of a block: c_q(r) = sum_j w_q(j) l(r, j), summed from 0 in
// increasing j; eight (then four) rows at a time with the sums in registers.
TRAVO_FORCE_INLINE void node_sums(const double* W3, int G, int nb, const double* l, idx_t ld,
                                  double* c0, double* c1, double* c2) {
  const double* w1 = W3;
  const double* w2 = W3 + G;
  const double* w3 = W3 + 2 * static_cast<idx_t>(G);
  int r = 0;
#ifdef TRAVO_PAIRS
  for (; r + 8 <= nb; r += 8) {
    quad_t a = {0.0, 0.0, 0.0, 0.0}, b = a, c = a, e = a, f = a, g = a;
    for (int j = 0; j < G; ++j) {
      const double* lj = l + static_cast<idx_t>(j) * ld + r;
      quad_t x, z;
      load_quad(x, lj);
      load_quad(z, lj + 4);
      a = a + x * w1[j];
      e = e + z * w1[j];
      b = b + x * w2[j];
      f = f + z * w2[j];
      c = c + x * w3[j];
      g = g + z * w3[j];
    }
    store_quad(c0 + r, a);
    store_quad(c0 + r + 4, e);
    store_quad(c1 + r, b);
    store_quad(c1 + r + 4, f);
    store_quad(c2 + r, c);
    store_quad(c2 + r + 4, g);
  }
  for (; r + 4 <= nb; r += 4) {
    quad_t a = {0.0, 0.0, 0.0, 0.0}, b = a, c = a;
    for (int j = 0; j < G; ++j) {
      quad_t x;
      load_quad(x, l + static_cast<idx_t>(j) * ld + r);
      a = a + x * w1[j];
      b = b + x * w2[j];
      c = c + x * w3[j];
    }
    store_quad(c0 + r, a);
    store_quad(c1 + r, b);
    store_quad(c2 + r, c);
  }
#endif
  for (; r < nb; ++r) {
    double a = 0.0, b = 0.0, c = 0.0;
    for (int j = 0; j < G; ++j) {
      const double x = l[r + static_cast<idx_t>(j) * ld];
      a += w1[j] * x;
      b += w2[j] * x;
      c += w3[j] * x;
    }
    c0[r] = a;
    c1[r] = b;
    c2[r] = c;
  }
}

TRAVO_FORCE_INLINE void grid_block_body(const Common& C, const Outcome& o, const double* W3,
                                        const int* rows, int nb, const GridTarget& T, Scratch& W) {
  const int G = o.G, d = o.d;
  if (nb == 0) return;
  if (o.zi) {
    grid_zero_inflated(C, o, rows, nb, T, W);
  } else {
    gather_rows(o.A, o.n, d, o.c, rows, nb, W.X.data(), W.off.data(), nb);
    block_product(W.X.data(), nb, d, o.B, G, T.LH, T.ld, W.Yd.data());
    if (C.grad) block_product(W.X.data(), nb, d, o.E, G, T.dLH, T.ld, W.Yd.data());
    log_mixture_block(C, nb, G, W.off.data(), T.LH, C.grad ? T.dLH : nullptr, nullptr, T.ld,
                      W.sv.data());
  }
  node_sums(W3, G, nb, T.LH, T.ld, T.C0, T.C1, T.C2);
  if (C.grad) node_sums(W3, G, nb, T.dLH, T.ld, T.D0, T.D1, T.D2);
}

#ifdef TRAVO_QUADS
TRAVO_AVX inline void grid_block_avx(const Common& C, const Outcome& o, const double* W3,
                                     const int* rows, int nb, const GridTarget& T, Scratch& W) {
  grid_block_body(C, o, W3, rows, nb, T, W);
}
#endif

// L0 grid of one outcome over the block rows[0..nb); W3 holds the G node weights
// of the projections on 1, x and (x^2 - 1) / 2 (G x 3).
inline void grid_block(const Common& C, const Outcome& o, const double* W3, const int* rows, int nb,
                       const GridTarget& T, Scratch& W) {
#ifdef TRAVO_QUADS
  if (have_avx()) return grid_block_avx(C, o, W3, rows, nb, T, W);
#endif
  grid_block_body(C, o, W3, rows, nb, T, W);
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
