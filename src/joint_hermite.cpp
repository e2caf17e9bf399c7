// Joint Hermite backend: the log-likelihood of the factor model with all count
// and zero factors integrated out jointly, through a quadratic surrogate.
//
// For one observation, outcome k depends on the latent vector Z ~ N(0, I_D) only
// through u = P_k'Z (count latent) and, when zero-inflated, v = R_k'Z (zero
// latent).  Its conditional log-probability l_k(u, v) is projected on the six
// Hermite functions of total degree <= 2,
//     e = (1, u, v, (u^2 - 1)/2, (v^2 - 1)/2, u v),
// so that sum_k l_k is replaced by a quadratic c + b'Z + Z'MZ/2 whose Gaussian
// integral is exp(c + b'H^{-1}b/2) / sqrt(det H) with H = I - M.  Under the
// Gaussian posterior N(mu, Sigma) of that surrogate, each outcome's residual
// l_k - surrogate_k is averaged on its own (u, v) grid, reweighted from the
// standard normal to the posterior of (u, v); the sum of those averages is a
// first-order correction of the log integral.
//
// Layers: the exported routines validate and allocate on the calling thread; the
// core below works on plain pointers only and runs on the dynamic observation
// schedule; per-worker slots are combined in worker order after the join.
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "exp_inline.h"
#include "boundary.h"
#include "normal.h"
#include "small_numerics.h"
#include "parallel.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPhiLo = 1e-12;  // clamp of the probit probability
constexpr double kPhiHi = 0.999999999999;
constexpr double kVarFloor = 1e-10;  // floor of posterior variances
constexpr double kPivotMin = 1e-12;  // smallest admissible Cholesky pivot
constexpr double kDetMin = 1e-14;    // smallest admissible 2x2 determinant

// ---------------------------------------------------------------------------
// Plain inputs of the core
// ---------------------------------------------------------------------------

// An n x G (or larger) column-major table over R memory.
struct NodeTable {
  const double* p = nullptr;
  std::ptrdiff_t ld = 0;
  double operator()(int i, int g) const { return p[i + static_cast<std::ptrdiff_t>(g) * ld]; }
};

struct OutcomeIn {
  NodeTable y, y_dn, y_du;      // log P(y | u) and its norm and u derivatives
  NodeTable z0, z0_dn, z0_du;   // log P(0 | u) and derivatives (zero-inflated only)
  const int* y0 = nullptr;      // observed count is zero (zero-inflated only)
  const double* qpb = nullptr;  // probit threshold of the zero latent
  int row = -1;                 // 0-based row of Rho, -1 without zero part
  int slot = -1;                // index among the zero-inflated outcomes
};

struct JointIn {
  int n = 0, K = 0, Q = 0, L = 0, K0 = 0, D = 0, G = 0;
  int nzi = 0;                // number of zero-inflated outcomes
  const double* x = nullptr;  // nodes of the standard normal
  const double* w = nullptr;  // their weights
  bool grad = false;
  double floor = 0.0;
  std::vector<OutcomeIn> out;
  std::vector<double> a, psi;     // count rows: norm, unit direction (K x Q row-major)
  std::vector<double> z, rho, s;  // zero rows: norm, direction (K0 x L), residual scale
  std::vector<double> lw1, lw2;   // log(max(floor, w_g)), log(max(floor, w_g w_h)) (h fastest)
  std::vector<double> w2;         // max(floor, w_g w_h) (h fastest)
  std::vector<double> wx, we;     // w_h v_h, w_h (v_h^2 - 1) / 2
  double xmax2 = 0.0;             // largest squared node
};

// Probit of one zero-inflated outcome at the G zero nodes v_h (views into
// scratch): P = Phi((t - z v)/s) clamped away from 0 and 1, Qc = 1 - P, log P,
// the v and z derivatives of P, for a positive count those of log P, and for an
// observed zero w_h dP/dz times the Hermite functions (1, v_h, (v_h^2 - 1)/2).
struct Probit {
  double *P, *Qc, *lP, *dPdv, *dPdz, *gr, *gv, *wz0, *wz1, *wz2;
};
constexpr int kProbitFields = 10;

// Node values of an observed zero at (g, h), h fastest, kept from the projection
// for the residual pass: the log-probability l = log(1 - P + P P0), the share
// P P0 / (1 - P + P P0) of the count-zero branch, and f = (P0 - 1) / Pf with Pf
// the floored probability (the factor of the P derivatives).
struct ZeroNodes {
  double *l, *share, *f;
};
constexpr int kZeroFields = 3;

// Posterior of one outcome's latent pair (u, v) = (P_k'Z, R_k'Z) under the
// Gaussian posterior N(mu, Sigma) of the surrogate (v absent without zero part).
struct PairPosterior {
  double mu_u = 0.0, mu_v = 0.0, suu = 0.0, svv = 1.0, suv = 0.0, det = 0.0;
};

// Node sums of one outcome's residual pass.  Every node weight omega (w times the
// posterior-to-prior density ratio) is held relative to exp(ref), the largest
// weight of the outcome's grid, so that no sum overflows or loses all its terms;
// W is the posterior mass of the grid over exp(ref).
struct PosteriorSums {
  double ref = -kInf;
  double W = 0.0;
  // residual r times (1, du, du^2, du dv, dv, dv^2)
  double R0 = 0.0, Ru = 0.0, Ruu = 0.0, Ruv = 0.0, Rv = 0.0, Rvv = 0.0;
  // count-side derivatives gn, gu, gu du, gu dv; zero-side gr, gv, gv du, gv dv
  double Sn = 0.0, Sg = 0.0, Sgu = 0.0, Sgv = 0.0;
  double Sr = 0.0, Sa = 0.0, Sau = 0.0, Sav = 0.0;
};

// Per-worker scratch, sized once before the workers start.
struct Scratch {
  // per observation
  std::vector<double> A, B, C;  // K x 6 coefficient sets
  std::vector<double> b, H, U, mu, Sig, tmp;
  std::vector<double> m1, m2, V1, V2, K1, K2, J;
  std::vector<double> cnt, zer;  // direct gradient parts (K x Q, K0 x L)
  std::vector<double> pb;        // per zero-inflated outcome: kProbitFields x G
  std::vector<double> zn;        // per zero-inflated outcome: kZeroFields x G x G
  std::vector<double> om;        // G x G node weights of the outcome in the residual pass
  std::vector<double> ax;        // 7 x G per-axis values of that pass
  std::vector<double> ev, aK;    // unit vector, D; Q-vector
  std::vector<double> va, vb;    // Q- and L-vectors
  // per worker results
  std::vector<double> gPsi, gRho;
  double max_err = 0.0, sum_err = 0.0;
  std::int64_t n_err = 0;

  Scratch(const JointIn& in) {
    const std::size_t K = in.K, D = in.D, G = in.G, Q = in.Q, L = in.L, K0 = in.K0;
    A.assign(6 * K, 0.0);
    B.assign(6 * K, 0.0);
    C.assign(6 * K, 0.0);
    b.assign(D, 0.0);
    H.assign(D * D, 0.0);
    U.assign(D * D, 0.0);
    mu.assign(D, 0.0);
    Sig.assign(D * D, 0.0);
    tmp.assign(D, 0.0);
    m1.assign(D, 0.0);
    m2.assign(D * D, 0.0);
    V1.assign(D, 0.0);
    V2.assign(D, 0.0);
    K1.assign(D, 0.0);
    K2.assign(D, 0.0);
    J.assign(D, 0.0);
    cnt.assign(K * Q, 0.0);
    zer.assign(K0 * std::max<std::size_t>(L, 1), 0.0);
    const std::size_t nzi = in.nzi;
    pb.assign(nzi * kProbitFields * G, 0.0);
    zn.assign(nzi * kZeroFields * G * G, 0.0);
    om.assign((nzi > 0 ? G : 1) * G, 0.0);
    ax.assign(7 * G, 0.0);
    ev.assign(D, 0.0);
    aK.assign(std::max<std::size_t>(Q, 1), 0.0);
    va.assign(std::max<std::size_t>(Q, 1), 0.0);
    vb.assign(std::max<std::size_t>(L, 1), 0.0);
    gPsi.assign(K * Q, 0.0);
    gRho.assign(K0 * std::max<std::size_t>(L, 1), 0.0);
  }

  Probit probit(int slot, int G) {
    double* p = pb.data() + static_cast<std::size_t>(slot) * kProbitFields * G;
    return Probit{p,         p + G,     p + 2 * G, p + 3 * G, p + 4 * G,
                  p + 5 * G, p + 6 * G, p + 7 * G, p + 8 * G, p + 9 * G};
  }
  ZeroNodes zero_nodes(int slot, int G) {
    const std::size_t GG = static_cast<std::size_t>(G) * G;
    double* p = zn.data() + static_cast<std::size_t>(slot) * kZeroFields * GG;
    return ZeroNodes{p, p + GG, p + 2 * GG};
  }
};

inline int outcome_kind(const OutcomeIn& o, int i) {
  if (o.row < 0) return 0;
  return o.y0[i] != 0 ? 2 : 1;
}

// ---------------------------------------------------------------------------
// Projection on the Hermite functions of degree <= 2
// ---------------------------------------------------------------------------

// Probability that the count part is active at every zero node v_h:
// Phi((t - z v)/s), clamped away from 0 and 1, with its v and z derivatives.
// kind 1 (positive count) also needs log P and the derivatives of log P; kind 2
// (observed zero) reads P and 1 - P.
void fill_probit(const JointIn& in, int row, double t, int kind, const Probit& pr) {
  const double z = in.z[row], s = in.s[row];
  const double s3 = s * s * s;
  for (int h = 0; h < in.G; ++h) {
    const double v = in.x[h];
    const double e = (t - z * v) / s;
    double P = travo_normal::Phi(e);
    P = std::max(kPhiLo, std::min(kPhiHi, P));
    pr.P[h] = P;
    pr.Qc[h] = 1.0 - P;
    if (kind == 1) pr.lP[h] = std::log(P);
    if (!in.grad) continue;
    const double ph = travo_normal::kInvSqrt2Pi * travo_exp::exp_inline(-0.5 * e * e);
    pr.dPdv[h] = -(z / s) * ph;
    pr.dPdz[h] = (-v / s + z * (t - z * v) / s3) * ph;
    if (kind == 1) {
      pr.gr[h] = pr.dPdz[h] / P;
      pr.gv[h] = pr.dPdv[h] / P;
    } else {
      pr.wz0[h] = in.w[h] * pr.dPdz[h];
      pr.wz1[h] = pr.wz0[h] * v;
      pr.wz2[h] = pr.wz0[h] * 0.5 * (v * v - 1.0);
    }
  }
}

// Coefficients of an outcome without an observed zero (A of l, B of its
// count-norm derivative, C of its zero-norm derivative).  The count part of l
// lies on the u axis alone; with a zero part (kind 1) l = log P(y | u) + log P(v)
// separates, and the v part is projected on its own axis (the weights sum to one).
void project_separable(const JointIn& in, const OutcomeIn& o, const Probit& pr, int kind, int i,
                       double* A, double* B, double* C) {
  const int G = in.G;
  for (int g = 0; g < G; ++g) {
    const double u = in.x[g], wg = in.w[g];
    const double e3 = 0.5 * (u * u - 1.0);
    const double y = o.y(i, g);
    A[0] += y * wg;
    A[1] += y * wg * u;
    A[3] += y * wg * e3;
    if (in.grad) {
      const double gn = o.y_dn(i, g);
      B[0] += gn * wg;
      B[1] += gn * wg * u;
      B[3] += gn * wg * e3;
    }
  }
  if (kind == 0) return;
  for (int h = 0; h < G; ++h) {
    const double v = in.x[h], wh = in.w[h];
    const double e4 = 0.5 * (v * v - 1.0);
    const double p = pr.lP[h];
    A[0] += p * wh;
    A[2] += p * wh * v;
    A[4] += p * wh * e4;
    if (in.grad) {
      const double gr = pr.gr[h];
      C[0] += gr * wh;
      C[2] += gr * wh * v;
      C[4] += gr * wh * e4;
    }
  }
}

// Adds row g's contribution to the six coefficients of a G x G projection, from
// the row sums t = sum_h w_h f(u_g, v_h) (1, v_h, (v_h^2 - 1)/2) scaled by `scale`.
inline void add_row(double* A, double wg, double u, double scale, const double t[3]) {
  const double ws = wg * scale;
  A[0] += ws * t[0];
  A[1] += ws * u * t[0];
  A[2] += ws * t[1];
  A[3] += ws * 0.5 * (u * u - 1.0) * t[0];
  A[4] += ws * t[2];
  A[5] += ws * u * t[1];
}

// Observed zero of a zero-inflated outcome: l(u_g, v_h) = log(1 - P_h + P_h P0_g)
// with P0_g = exp(log P(0 | u_g)), one logarithm per node.  1 - P_h + P_h P0_g is
// a sum of two non-negative terms, so it keeps its digits however small either
// is (1 - P_h is at least the probit clamp).  The node values are kept in zn for
// the residual pass; the coefficients are formed row by row.
void project_zero(const JointIn& in, const OutcomeIn& o, const Probit& pr, const ZeroNodes& zn,
                  int i, double* A, double* B, double* C) {
  const int G = in.G;
  const double *w = in.w, *wx = in.wx.data(), *we = in.we.data();
  const bool grad = in.grad;
  for (int g = 0; g < G; ++g) {
    const std::size_t off = static_cast<std::size_t>(g) * G;
    double* lrow = zn.l + off;
    double* srow = zn.share + off;
    double* frow = zn.f + off;
    const double P0 = travo_exp::exp_inline(o.z0(i, g));
    // f = (min(P0, 1) - 1) / max(mix, floor), share = P P0 / mix
    const double P0m1 = std::min(P0, 1.0) - 1.0;
    const double f_floor = in.floor > 0.0 ? P0m1 / in.floor : 0.0;  // read only below the floor
    double ta[3] = {0.0, 0.0, 0.0};  // row sums of w_h (1, v_h, (v_h^2 - 1)/2) times l
    double tb[3] = {0.0, 0.0, 0.0};  // ... times share
    double tc[3] = {0.0, 0.0, 0.0};  // ... times f dP/dz
    // the logarithms first: the sums below then stay in registers (a call may
    // overwrite every floating-point register)
    for (int h = 0; h < G; ++h) lrow[h] = std::log(pr.Qc[h] + pr.P[h] * P0);
    for (int h = 0; h < G; ++h) {
      const double l = lrow[h];
      ta[0] += w[h] * l;
      ta[1] += wx[h] * l;
      ta[2] += we[h] * l;
      if (!grad) continue;
      const double mix = pr.Qc[h] + pr.P[h] * P0;
      const double inv = 1.0 / mix;
      const double share = pr.P[h] * P0 * inv;
      const double f = mix >= in.floor ? P0m1 * inv : f_floor;
      srow[h] = share;
      frow[h] = f;
      tb[0] += w[h] * share;
      tb[1] += wx[h] * share;
      tb[2] += we[h] * share;
      tc[0] += pr.wz0[h] * f;
      tc[1] += pr.wz1[h] * f;
      tc[2] += pr.wz2[h] * f;
    }
    add_row(A, w[g], in.x[g], 1.0, ta);
    if (!grad) continue;
    add_row(B, w[g], in.x[g], o.z0_dn(i, g), tb);
    add_row(C, w[g], in.x[g], 1.0, tc);
  }
}

// Hermite coefficients of every outcome of observation i into S.A, S.B, S.C.
void project(const JointIn& in, Scratch& S, int i) {
  std::fill(S.A.begin(), S.A.end(), 0.0);
  std::fill(S.B.begin(), S.B.end(), 0.0);
  std::fill(S.C.begin(), S.C.end(), 0.0);
  for (int k = 0; k < in.K; ++k) {
    const OutcomeIn& o = in.out[k];
    const int kind = outcome_kind(o, i);
    double* A = S.A.data() + 6 * k;
    double* B = S.B.data() + 6 * k;
    double* C = S.C.data() + 6 * k;
    Probit pr{};
    if (kind != 0) {
      pr = S.probit(o.slot, in.G);
      fill_probit(in, o.row, o.qpb[i], kind, pr);
    }
    if (kind == 2)
      project_zero(in, o, pr, S.zero_nodes(o.slot, in.G), i, A, B, C);
    else
      project_separable(in, o, pr, kind, i, A, B, C);
  }
}

// ---------------------------------------------------------------------------
// Gaussian integral of the surrogate
// ---------------------------------------------------------------------------

// Surrogate c + b'Z + Z'MZ/2 of the summed coefficients, H = I - M, its Cholesky
// factor H = U'U, the posterior mean mu = H^{-1} b and covariance Sigma = H^{-1}.
// Returns log of the Gaussian integral, c - log det U + b'mu / 2, or -Inf when H
// is not safely positive definite.
double gaussian_integral(const JointIn& in, Scratch& S) {
  const int K = in.K, Q = in.Q, L = in.L, D = in.D;
  const double* A = S.A.data();
  double* const b = S.b.data();
  double* const H = S.H.data();
  double* const U = S.U.data();
  double* const mu = S.mu.data();
  double* const Sig = S.Sig.data();
  double* const y = S.tmp.data();
  std::fill(S.b.begin(), S.b.end(), 0.0);
  std::fill(S.H.begin(), S.H.end(), 0.0);
  double c = 0.0;
  for (int k = 0; k < K; ++k) {
    const double* Ak = A + 6 * k;
    const double* pk = &in.psi[static_cast<std::size_t>(k) * Q];
    c += Ak[0] - Ak[3] - Ak[4];
    for (int q = 0; q < Q; ++q) b[q] += Ak[1] * pk[q];
    for (int p = 0; p < Q; ++p)
      for (int q = 0; q < Q; ++q) H[p + q * D] -= 2.0 * Ak[3] * pk[p] * pk[q];
    const int j = in.out[k].row;
    if (j < 0) continue;
    const double* rj = &in.rho[static_cast<std::size_t>(j) * L];
    for (int l = 0; l < L; ++l) b[Q + l] += Ak[2] * rj[l];
    for (int p = 0; p < L; ++p)
      for (int q = 0; q < L; ++q) H[(Q + p) + (Q + q) * D] -= 2.0 * Ak[4] * rj[p] * rj[q];
    for (int p = 0; p < Q; ++p)
      for (int l = 0; l < L; ++l) {
        const double t = Ak[5] * pk[p] * rj[l];
        H[p + (Q + l) * D] -= t;
        H[(Q + l) + p * D] -= t;
      }
  }
  for (int d = 0; d < D; ++d) H[d + d * D] += 1.0;

  // Cholesky H = U'U, U upper triangular.
  if (!travo_num::chol_upper(H, D, U, kPivotMin)) return -kInf;
  double logdetU = 0.0;
  for (int jc = 0; jc < D; ++jc) logdetU += std::log(U[jc + jc * D]);
  // Solve H x = rhs through U'y = rhs, U x = y.
  auto solve = [&](const double* rhs, double* xo) {
    for (int r = 0; r < D; ++r) {
      double acc = rhs[r];
      for (int p = 0; p < r; ++p) acc -= U[p + r * D] * y[p];
      y[r] = acc / U[r + r * D];
    }
    for (int r = D - 1; r >= 0; --r) {
      double acc = y[r];
      for (int p = r + 1; p < D; ++p) acc -= U[r + p * D] * xo[p];
      xo[r] = acc / U[r + r * D];
    }
  };
  solve(b, mu);
  for (int jc = 0; jc < D; ++jc) {
    double* e = S.ev.data();
    std::fill(e, e + D, 0.0);
    e[jc] = 1.0;
    solve(e, Sig + static_cast<std::size_t>(jc) * D);
  }
  double bmu = 0.0;
  for (int d = 0; d < D; ++d) bmu += b[d] * mu[d];
  return (c - logdetU) + 0.5 * bmu;
}

// ---------------------------------------------------------------------------
// Residual pass: each outcome's residual averaged under its posterior (u, v)
// ---------------------------------------------------------------------------

// Posterior of (u, v) for count direction pk and zero direction rj (nullptr
// without zero part), with V1 = Sigma P_k, V2 = Sigma R_k and the regression
// E[Z | u, v] = mu + K1 du + K2 dv in S; false when the pair is degenerate.
bool pair_posterior(const JointIn& in, Scratch& S, const double* pk, const double* rj,
                    PairPosterior& pp) {
  const int Q = in.Q, L = in.L, D = in.D;
  const double* mu = S.mu.data();
  const double* Sig = S.Sig.data();
  double* const V1 = S.V1.data();
  double* const V2 = S.V2.data();
  for (int d = 0; d < D; ++d) {
    double a1 = 0.0, a2 = 0.0;
    for (int q = 0; q < Q; ++q) a1 += Sig[d + q * D] * pk[q];
    if (rj)
      for (int l = 0; l < L; ++l) a2 += Sig[d + (Q + l) * D] * rj[l];
    V1[d] = a1;
    V2[d] = a2;
  }
  pp = PairPosterior();
  for (int q = 0; q < Q; ++q) {
    pp.mu_u += pk[q] * mu[q];
    pp.suu += pk[q] * V1[q];
  }
  if (!(pp.suu > kVarFloor)) pp.suu = kVarFloor;
  pp.det = pp.suu;
  if (rj) {
    pp.svv = 0.0;
    for (int l = 0; l < L; ++l) {
      pp.mu_v += rj[l] * mu[Q + l];
      pp.svv += rj[l] * V2[Q + l];
      pp.suv += rj[l] * V1[Q + l];
    }
    if (!(pp.svv > kVarFloor)) pp.svv = kVarFloor;
    pp.det = pp.suu * pp.svv - pp.suv * pp.suv;
  }
  if (!(pp.det > kDetMin)) return false;
  for (int d = 0; d < D; ++d) {
    S.K1[d] = (pp.svv * V1[d] - pp.suv * V2[d]) / pp.det;
    S.K2[d] = rj ? (pp.suu * V2[d] - pp.suv * V1[d]) / pp.det : 0.0;
  }
  return true;
}

// Node weights omega = w times the posterior-to-prior density ratio at the
// outcome's nodes (u_g on the u axis, or (u_g, v_h) with h fastest), written
// into om relative to the largest one, whose log is returned; NaN when a weight
// is NaN or +Inf (the grid has no usable scale).  In log space the ratio is
//   -log det / 2 - q(du, dv) / 2 + (u^2 + v^2) / 2,
// q the posterior quadratic form, split into a row part, a column part and the
// cross term suv du dv / det.  Nodes of weight zero get omega = 0.
double node_weights(const JointIn& in, const PairPosterior& pp, bool pair, const double* du,
                    const double* dv, double* bh, double* om) {
  const int G = in.G;
  const double* x = in.x;
  const double half_logdet = 0.5 * std::log(pp.det);
  const double cu = 0.5 * pp.svv / pp.det, cv = 0.5 * pp.suu / pp.det, cx = pp.suv / pp.det;
  double ref = -kInf;
  bool bad = false;
  const int rows = pair ? G : 1;
  if (pair)
    for (int h = 0; h < G; ++h) bh[h] = 0.5 * x[h] * x[h] - cv * dv[h] * dv[h];
  for (int g = 0; g < G; ++g) {
    const double ag = -half_logdet - cu * du[g] * du[g] + 0.5 * x[g] * x[g];
    if (!pair) {
      const double lam = ag + in.lw1[g];
      om[g] = lam;
      bad |= !(lam < kInf);
      ref = std::max(ref, lam);
      continue;
    }
    const double* lw = &in.lw2[static_cast<std::size_t>(g) * G];
    double* row = om + static_cast<std::size_t>(g) * G;
    const double cd = cx * du[g];
    for (int h = 0; h < G; ++h) {
      const double lam = lw[h] + ag + bh[h] + cd * dv[h];
      row[h] = lam;
      bad |= !(lam < kInf);
      ref = std::max(ref, lam);
    }
  }
  if (bad) return std::numeric_limits<double>::quiet_NaN();
  if (ref == -kInf) return ref;
  const std::size_t n = static_cast<std::size_t>(rows) * G;
  for (std::size_t m = 0; m < n; ++m) om[m] = travo_exp::exp_inline(om[m] - ref);
  return ref;
}

// Node weights of a zero-inflated outcome in factored form.  With
// du = u - mu_u and dv = v - mu_v the log weight is
//   lw2_gh + alpha_g + beta_h + cx u_g v_h,
//   alpha_g = -log det / 2 - cu du_g^2 + u_g^2 / 2 - cx mu_v u_g,
//   beta_h = v_h^2 / 2 - cv dv_h^2 - cx mu_u v_h + cx mu_u mu_v,
// so omega_gh = w2_gh exp(alpha_g - max alpha) exp(beta_h - max beta) E_gh relative
// to ref = max alpha + max beta, with E_gh = exp(cx u_g v_h) symmetric in (g, h):
// G + G + G (G + 1) / 2 exponentials instead of G^2 (the products differ from
// the exponential of the sum by rounding).  Taken when every alpha and beta is
// finite and |cx| max x^2 <= 200: no factor then overflows, a weight lost to
// underflow is below e^-500 exp(ref), while the weight at the node of largest
// alpha and beta is at least w2 e^-200 exp(ref); false otherwise (the caller
// then takes node_weights).
bool pair_weights_factored(const JointIn& in, const PairPosterior& pp, const double* du,
                           const double* dv, double* ra, double* cb, double* om, double& ref) {
  const int G = in.G;
  const double* x = in.x;
  const double cu = 0.5 * pp.svv / pp.det, cv = 0.5 * pp.suu / pp.det, cx = pp.suv / pp.det;
  if (!(std::fabs(cx) * in.xmax2 <= 200.0)) return false;
  const double half_logdet = 0.5 * std::log(pp.det);
  const double cxu = cx * pp.mu_u, cxv = cx * pp.mu_v, c00 = cx * pp.mu_u * pp.mu_v;
  double amax = -kInf, bmax = -kInf;
  for (int g = 0; g < G; ++g) {
    ra[g] = -half_logdet - cu * du[g] * du[g] + 0.5 * x[g] * x[g] - cxv * x[g];
    cb[g] = 0.5 * x[g] * x[g] - cv * dv[g] * dv[g] - cxu * x[g] + c00;
    if (!std::isfinite(ra[g]) || !std::isfinite(cb[g])) return false;
    amax = std::max(amax, ra[g]);
    bmax = std::max(bmax, cb[g]);
  }
  for (int g = 0; g < G; ++g) {
    ra[g] = travo_exp::exp_inline(ra[g] - amax);
    cb[g] = travo_exp::exp_inline(cb[g] - bmax);
  }
  const double* w2 = in.w2.data();
  for (int g = 0; g < G; ++g) {
    const std::size_t rg = static_cast<std::size_t>(g) * G;
    for (int h = g; h < G; ++h) {
      const std::size_t rh = static_cast<std::size_t>(h) * G;
      const double e = travo_exp::exp_inline(cx * (x[g] * x[h]));
      om[rg + h] = w2[rg + h] * ra[g] * cb[h] * e;
      om[rh + g] = w2[rh + g] * ra[h] * cb[g] * e;
    }
  }
  ref = amax + bmax;
  return true;
}

// Count-only outcome: sums over the u axis.
void sums_count(const JointIn& in, const OutcomeIn& o, const double* Ak, int i, const double* om,
                const double* du, PosteriorSums& ps) {
  const double c0 = Ak[0] - Ak[3] - Ak[4];
  for (int g = 0; g < in.G; ++g) {
    const double u = in.x[g], w = om[g], d = du[g];
    const double wr = w * (o.y(i, g) - (c0 + Ak[1] * u + Ak[3] * u * u));
    ps.W += w;
    ps.R0 += wr;
    ps.Ru += wr * d;
    ps.Ruu += wr * d * d;
    if (!in.grad) continue;
    const double gu = o.y_du(i, g);
    ps.Sn += w * o.y_dn(i, g);
    ps.Sg += w * gu;
    ps.Sgu += w * gu * d;
  }
}

// Zero-inflated outcome with a positive count: the node value and its
// derivatives separate into a u part and a v part, so the sums over the G x G
// grid need only the row and column moments of the weights.
void sums_separable(const JointIn& in, const OutcomeIn& o, const Probit& pr, const double* Ak,
                    int i, const double* om, const double* du, const double* dv, const double* dv2,
                    double* work, PosteriorSums& ps) {
  const int G = in.G;
  const double* x = in.x;
  double* const cw = work;  // column sums of omega times (1, du, du^2)
  double* const cu = work + G;
  double* const cuu = work + 2 * G;
  std::fill(work, work + 3 * G, 0.0);
  const double c0 = Ak[0] - Ak[3] - Ak[4];
  for (int g = 0; g < G; ++g) {
    const double* w = om + static_cast<std::size_t>(g) * G;
    const double d = du[g], d2 = d * d;
    double wr = 0.0, m1 = 0.0, m2 = 0.0;  // row sums of omega times (1, dv, dv^2)
    for (int h = 0; h < G; ++h) {
      const double wh = w[h];
      wr += wh;
      m1 += wh * dv[h];
      m2 += wh * dv2[h];
      cw[h] += wh;
      cu[h] += wh * d;
      cuu[h] += wh * d2;
    }
    const double ru = o.y(i, g) - (c0 + Ak[1] * x[g] + Ak[3] * x[g] * x[g]);
    ps.W += wr;
    ps.R0 += ru * wr;
    ps.Ru += ru * d * wr;
    ps.Ruu += ru * d2 * wr;
    ps.Ruv += ru * d * m1;
    ps.Rv += ru * m1;
    ps.Rvv += ru * m2;
    if (!in.grad) continue;
    const double gu = o.y_du(i, g);
    ps.Sn += o.y_dn(i, g) * wr;
    ps.Sg += gu * wr;
    ps.Sgu += gu * d * wr;
    ps.Sgv += gu * m1;
  }
  for (int h = 0; h < G; ++h) {
    const double e = dv[h];
    const double rv = pr.lP[h] - (Ak[2] * x[h] + Ak[4] * x[h] * x[h]);
    ps.R0 += rv * cw[h];
    ps.Ru += rv * cu[h];
    ps.Ruu += rv * cuu[h];
    ps.Ruv += rv * e * cu[h];
    ps.Rv += rv * e * cw[h];
    ps.Rvv += rv * dv2[h] * cw[h];
    if (!in.grad) continue;
    ps.Sr += pr.gr[h] * cw[h];
    ps.Sa += pr.gv[h] * cw[h];
    ps.Sau += pr.gv[h] * cu[h];
    ps.Sav += pr.gv[h] * e * cw[h];
  }
}

// Zero-inflated outcome with an observed zero: node values from the projection.
// The count-side derivatives are share times a function of u_g and the zero-side
// ones f times a function of v_h, so those sums go through row and column sums.
void sums_zero(const JointIn& in, const OutcomeIn& o, const Probit& pr, const ZeroNodes& zn,
               const double* Ak, int i, const double* om, const double* du, const double* dv,
               const double* dv2, double* work, PosteriorSums& ps) {
  const int G = in.G;
  const double* x = in.x;
  double* const colc = work;    // v part of the surrogate
  double* const cf = work + G;  // column sums of omega f times (1, du)
  double* const cfu = work + 2 * G;
  std::fill(work, work + 3 * G, 0.0);
  for (int h = 0; h < G; ++h) colc[h] = Ak[2] * x[h] + Ak[4] * x[h] * x[h];
  const double c0 = Ak[0] - Ak[3] - Ak[4];
  for (int g = 0; g < G; ++g) {
    const std::size_t off = static_cast<std::size_t>(g) * G;
    const double* w = om + off;
    const double* l = zn.l + off;
    const double u = x[g], d = du[g];
    const double rowc = c0 + Ak[1] * u + Ak[3] * u * u, a5u = Ak[5] * u;
    double wr = 0.0, t0 = 0.0, t1 = 0.0, t2 = 0.0;  // omega, omega r (1, dv, dv^2)
    for (int h = 0; h < G; ++h) {
      const double wrr = w[h] * (l[h] - (rowc + colc[h] + a5u * x[h]));
      wr += w[h];
      t0 += wrr;
      t1 += wrr * dv[h];
      t2 += wrr * dv2[h];
    }
    ps.W += wr;
    ps.R0 += t0;
    ps.Ru += t0 * d;
    ps.Ruu += t0 * d * d;
    ps.Ruv += t1 * d;
    ps.Rv += t1;
    ps.Rvv += t2;
    if (!in.grad) continue;
    const double* sh = zn.share + off;
    const double* f = zn.f + off;
    double s0 = 0.0, s1 = 0.0;  // omega share (1, dv)
    for (int h = 0; h < G; ++h) {
      const double ws = w[h] * sh[h], wf = w[h] * f[h];
      s0 += ws;
      s1 += ws * dv[h];
      cf[h] += wf;
      cfu[h] += wf * d;
    }
    const double gu = o.z0_du(i, g);
    ps.Sn += o.z0_dn(i, g) * s0;
    ps.Sg += gu * s0;
    ps.Sgu += gu * d * s0;
    ps.Sgv += gu * s1;
  }
  if (!in.grad) return;
  for (int h = 0; h < G; ++h) {
    ps.Sr += pr.dPdz[h] * cf[h];
    ps.Sa += pr.dPdv[h] * cf[h];
    ps.Sau += pr.dPdv[h] * cfu[h];
    ps.Sav += pr.dPdv[h] * dv[h] * cf[h];
  }
}

// Posterior moments of outcome k's residual (added to S.m1, S.m2) and the
// direct gradient parts: posterior means of the node derivatives, chained to the
// loading rows (S.cnt row k, S.zer row j).
void outcome_moments(const JointIn& in, Scratch& S, int k, bool zi, const PosteriorSums& ps,
                     double corr) {
  const int Q = in.Q, L = in.L, D = in.D;
  const double* mu = S.mu.data();
  const double* Sig = S.Sig.data();
  const double *V1 = S.V1.data(), *V2 = S.V2.data(), *K1 = S.K1.data(), *K2 = S.K2.data();
  double* const m1 = S.m1.data();
  double* const m2 = S.m2.data();
  double* const Jv = S.J.data();
  const double W = ps.W;
  for (int d = 0; d < D; ++d) Jv[d] = (ps.Ru * K1[d] + ps.Rv * K2[d]) / W;
  for (int d = 0; d < D; ++d) m1[d] += mu[d] * corr + Jv[d];
  const double ruu = ps.Ruu / W, ruv = ps.Ruv / W, rvv = ps.Rvv / W;
  for (int cc = 0; cc < D; ++cc)
    for (int r = 0; r < D; ++r) {
      const double sc = Sig[r + cc * D] - V1[r] * K1[cc] - V2[r] * K2[cc];
      m2[r + cc * D] += sc * corr + mu[r] * mu[cc] * corr + mu[r] * Jv[cc] + Jv[r] * mu[cc] +
                        ruu * K1[r] * K1[cc] + ruv * (K1[r] * K2[cc] + K2[r] * K1[cc]) +
                        rvv * K2[r] * K2[cc];
    }
  const double* pk = &in.psi[static_cast<std::size_t>(k) * Q];
  {
    const double ak = in.a[k];
    double proj = 0.0;
    for (int q = 0; q < Q; ++q) {
      const double aq = (mu[q] * ps.Sg + K1[q] * ps.Sgu + K2[q] * ps.Sgv) / W;
      S.va[q] = aq;
      proj += pk[q] * aq;
    }
    double* crow = &S.cnt[static_cast<std::size_t>(k) * Q];
    for (int q = 0; q < Q; ++q) crow[q] = (S.va[q] - pk[q] * proj) / ak + pk[q] * ps.Sn / W;
  }
  if (!zi) return;
  const int j = in.out[k].row;
  const double* rj = &in.rho[static_cast<std::size_t>(j) * L];
  const double zj = in.z[j];
  double proj = 0.0;
  for (int l = 0; l < L; ++l) {
    const double bl = (mu[Q + l] * ps.Sa + K1[Q + l] * ps.Sau + K2[Q + l] * ps.Sav) / W;
    S.vb[l] = bl;
    proj += rj[l] * bl;
  }
  // Added rather than assigned, so that outcomes sharing a zero-loading row
  // both count (for distinct rows the two are the same).
  double* zrow = &S.zer[static_cast<std::size_t>(j) * L];
  for (int l = 0; l < L; ++l) zrow[l] += (S.vb[l] - rj[l] * proj) / zj + rj[l] * ps.Sr / W;
}

// Sums of outcome k's residual pass into ps; false when its posterior pair is
// degenerate or its node weights have no usable scale.
bool outcome_sums(const JointIn& in, Scratch& S, int k, int i, PosteriorSums& ps) {
  const int G = in.G, Q = in.Q, L = in.L;
  const OutcomeIn& o = in.out[k];
  const int kind = outcome_kind(o, i);
  const double* pk = &in.psi[static_cast<std::size_t>(k) * Q];
  const double* rj = kind != 0 ? &in.rho[static_cast<std::size_t>(o.row) * L] : nullptr;
  PairPosterior pp;
  if (!pair_posterior(in, S, pk, rj, pp)) return false;
  double* const du = S.ax.data();
  double* const dv = du + G;
  double* const dv2 = dv + G;
  double* const bh = dv2 + G;
  double* const work = bh + G;  // 3 x G, for the sums
  for (int g = 0; g < G; ++g) {
    du[g] = in.x[g] - pp.mu_u;
    dv[g] = in.x[g] - pp.mu_v;
    dv2[g] = dv[g] * dv[g];
  }
  double* const om = S.om.data();
  if (kind == 0 || !pair_weights_factored(in, pp, du, dv, bh, work, om, ps.ref))
    ps.ref = node_weights(in, pp, kind != 0, du, dv, bh, om);
  if (!(ps.ref > -kInf) || !(ps.ref < kInf)) return false;
  const double* Ak = S.A.data() + 6 * k;
  if (kind == 0) {
    sums_count(in, o, Ak, i, om, du, ps);
  } else {
    const Probit pr = S.probit(o.slot, G);  // filled in the projection of this observation
    if (kind == 1)
      sums_separable(in, o, pr, Ak, i, om, du, dv, dv2, work, ps);
    else
      sums_zero(in, o, pr, S.zero_nodes(o.slot, G), Ak, i, om, du, dv, dv2, work, ps);
  }
  return ps.W > 0.0 && std::isfinite(ps.W);
}

// Adds up the residual corrections of every outcome (the posterior mean of
// l_k - surrogate_k) into `total` and, with gradients, the residual-weighted
// moments and direct gradient parts; false on the first failing outcome.
// The mass of each posterior grid (ideally 1) goes to the worker's diagnostics.
bool residual_pass(const JointIn& in, Scratch& S, int i, double& total) {
  if (in.grad) {
    std::fill(S.m1.begin(), S.m1.end(), 0.0);
    std::fill(S.m2.begin(), S.m2.end(), 0.0);
    std::fill(S.zer.begin(), S.zer.end(), 0.0);
  }
  total = 0.0;
  for (int k = 0; k < in.K; ++k) {
    PosteriorSums ps;
    if (!outcome_sums(in, S, k, i, ps)) return false;
    const double lmass = std::log(ps.W) + ps.ref;
    const double mass = lmass < 700.0 ? std::exp(lmass) : kInf;
    const double err = std::isfinite(mass) ? std::fabs(mass - 1.0) : kInf;
    S.max_err = std::max(S.max_err, err);
    S.sum_err += err;
    S.n_err += 1;
    const double corr = ps.R0 / ps.W;
    total += corr;
    if (in.grad) outcome_moments(in, S, k, outcome_kind(in.out[k], i) != 0, ps, corr);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Gradient
// ---------------------------------------------------------------------------

// Chains the gradient of observation i to the loading rows: the covariance of
// each outcome's surrogate derivative with the residual (x = m1 - kap mu and
// Gm = m2 - kap (mu mu' + Sigma), kap the total correction), plus the direct parts.
void chain_gradient(const JointIn& in, Scratch& S, int i, double kap) {
  const int K = in.K, Q = in.Q, L = in.L, D = in.D;
  const double* mu = S.mu.data();
  const double* Sig = S.Sig.data();
  double* const m1 = S.m1.data();
  double* const m2 = S.m2.data();
  for (int d = 0; d < D; ++d) m1[d] -= kap * mu[d];
  for (int cc = 0; cc < D; ++cc)
    for (int r = 0; r < D; ++r) m2[r + cc * D] -= kap * (mu[r] * mu[cc] + Sig[r + cc * D]);
  const double* x = m1;
  const double* Gm = m2;
  for (int k = 0; k < K; ++k) {
    const OutcomeIn& o = in.out[k];
    const bool zi = outcome_kind(o, i) != 0;
    const double* Ak = S.A.data() + 6 * k;
    const double* Bk = S.B.data() + 6 * k;
    const double* Ck = S.C.data() + 6 * k;
    const double* pk = &in.psi[static_cast<std::size_t>(k) * Q];
    const int j = o.row;
    const double* rj = zi ? &in.rho[static_cast<std::size_t>(j) * L] : nullptr;

    double t1 = 0.0, t2 = 0.0, t3 = 0.0, t4 = 0.0, t5 = 0.0;
    for (int q = 0; q < Q; ++q) t1 += pk[q] * x[q];
    for (int p = 0; p < Q; ++p) {
      double acc = 0.0;
      for (int q = 0; q < Q; ++q) acc += Gm[p + q * D] * pk[q];
      S.va[p] = acc;
      t3 += pk[p] * acc;
    }
    double* aK = S.aK.data();  // Q-vector: A1 x_c + 2 A3 Gm_cc psi + A5 Gm_cz rho
    for (int q = 0; q < Q; ++q) aK[q] = Ak[1] * x[q] + 2.0 * Ak[3] * S.va[q];
    if (zi) {
      for (int l = 0; l < L; ++l) t2 += rj[l] * x[Q + l];
      for (int p = 0; p < Q; ++p) {
        double acc = 0.0;
        for (int l = 0; l < L; ++l) acc += Gm[p + (Q + l) * D] * rj[l];
        t5 += pk[p] * acc;
        aK[p] += Ak[5] * acc;
      }
      for (int p = 0; p < L; ++p) {
        double acc = 0.0;
        for (int l = 0; l < L; ++l) acc += Gm[(Q + p) + (Q + l) * D] * rj[l];
        S.vb[p] = acc;
        t4 += rj[p] * acc;
      }
    }
    const double dE = Bk[1] * t1 + Bk[3] * t3 + Bk[2] * t2 + Bk[4] * t4 + Bk[5] * t5;
    {
      double proj = 0.0;
      for (int q = 0; q < Q; ++q) proj += pk[q] * aK[q];
      const double ak = in.a[k];
      double* grow = &S.gPsi[static_cast<std::size_t>(k) * Q];
      const double* crow = &S.cnt[static_cast<std::size_t>(k) * Q];
      for (int q = 0; q < Q; ++q) grow[q] += (aK[q] - pk[q] * proj) / ak + pk[q] * dE + crow[q];
    }
    if (!zi) continue;
    const double dC = Ck[1] * t1 + Ck[2] * t2 + Ck[3] * t3 + Ck[4] * t4 + Ck[5] * t5;
    // cb = A2 x_z + 2 A4 Gm_zz rho + A5 Gm_zc psi, formed in vb
    for (int l = 0; l < L; ++l) {
      double acc = 0.0;
      for (int q = 0; q < Q; ++q) acc += Gm[(Q + l) + q * D] * pk[q];
      S.vb[l] = Ak[2] * x[Q + l] + 2.0 * Ak[4] * S.vb[l] + Ak[5] * acc;
    }
    double proj = 0.0;
    for (int l = 0; l < L; ++l) proj += rj[l] * S.vb[l];
    const double zj = in.z[j];
    double* grow = &S.gRho[static_cast<std::size_t>(j) * L];
    // The direct part of row j enters once, with the first outcome on that row.
    double* zrow = &S.zer[static_cast<std::size_t>(j) * L];
    for (int l = 0; l < L; ++l) {
      grow[l] += (S.vb[l] - rj[l] * proj) / zj + rj[l] * dC + zrow[l];
      zrow[l] = 0.0;
    }
  }
}

// ---------------------------------------------------------------------------
// One observation
// ---------------------------------------------------------------------------

// Evaluates observation i; returns its log-likelihood (-Inf on failure) and adds
// its gradient to the worker's accumulators.
double eval_observation(const JointIn& in, Scratch& S, int i) {
  project(in, S, i);
  const double base = gaussian_integral(in, S);
  if (base == -kInf) return -kInf;
  double total = 0.0;
  if (!residual_pass(in, S, i, total)) return -kInf;
  const double value = base + total;
  if (std::isnan(value)) return -kInf;  // e.g. -Inf inputs meeting +Inf residuals
  if (!in.grad || value == -kInf) return value;
  chain_gradient(in, S, i, total);
  return value;
}

// ---------------------------------------------------------------------------
// Boundary helpers (calling thread only)
// ---------------------------------------------------------------------------

// Row norms and unit directions of a loading matrix; false on the first row whose
// norm is not in (1e-10, 1) or when the matrix has no columns.
bool unit_rows_in_ball(const Rcpp::NumericMatrix& M, std::vector<double>& norm,
                       std::vector<double>& dir) {
  const int R = M.nrow(), P = M.ncol();
  std::vector<double> U;  // column-major R x P
  if (!travo_num::unit_rows(M.begin(), R, P, 1e-10, norm, U)) return false;
  dir.assign(static_cast<std::size_t>(R) * P, 0.0);
  for (int r = 0; r < R; ++r) {
    if (!(norm[r] < 1.0)) return false;
    for (int p = 0; p < P; ++p)
      dir[static_cast<std::size_t>(r) * P + p] = U[r + static_cast<std::size_t>(p) * R];
  }
  return true;
}

void need_entries(const Rcpp::List& lst, const char* name, int K) {
  if (lst.size() < K) Rcpp::stop("%s must have at least nrow(Psi) = %d entries.", name, K);
}

// Entry k (0-based) of a list read only for zero-inflated outcomes.
void need_entry(const Rcpp::List& lst, const char* name, int k) {
  if (lst.size() <= k) Rcpp::stop("%s must have an entry for outcome %d.", name, k + 1);
}

// Converts entry k of a list of node tables, keeps the R object alive in `keep`
// and checks that it covers n observations and G nodes.
NodeTable node_table(const Rcpp::List& lst, const char* name, int k, int n, int G,
                     travo_boundary::Keep& keep) {
  need_entry(lst, name, k);
  Rcpp::NumericMatrix m = lst[k];
  if (m.nrow() < n || m.ncol() < G)
    Rcpp::stop("%s[[%d]] must have at least n = %d rows and length(herm_x) = %d columns.", name,
               k + 1, n, G);
  keep.hold(m);
  NodeTable t;
  t.p = m.begin();
  t.ld = m.nrow();
  return t;
}

// Node tables shared by every residual pass: log weights log(max(floor, w_g))
// and, with zero-inflated outcomes, the floored pair weights max(floor, w_g w_h)
// and their logs (h fastest); w_h v_h, w_h (v_h^2 - 1)/2 and the largest v_h^2.
void node_tables(JointIn& in, double prob_floor) {
  const int G = in.G;
  const double *x = in.x, *w = in.w;
  in.lw1.resize(G);
  in.wx.resize(G);
  in.we.resize(G);
  for (int g = 0; g < G; ++g) {
    in.lw1[g] = std::log(std::max(prob_floor, w[g]));
    in.xmax2 = std::max(in.xmax2, x[g] * x[g]);
    in.wx[g] = w[g] * x[g];
    in.we[g] = w[g] * 0.5 * (x[g] * x[g] - 1.0);
  }
  if (in.nzi == 0) return;
  const std::size_t GG = static_cast<std::size_t>(G) * G;
  in.lw2.resize(GG);
  in.w2.resize(GG);
  for (int g = 0; g < G; ++g)
    for (int h = 0; h < G; ++h) {
      const double w2 = std::max(prob_floor, w[g] * w[h]);
      in.w2[static_cast<std::size_t>(g) * G + h] = w2;
      in.lw2[static_cast<std::size_t>(g) * G + h] = std::log(w2);
    }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List joint_hermite_cpp(Rcpp::List logPy_list, Rcpp::List dlogPy_dnorm_list,
                             Rcpp::List dlogPy_du_list, Rcpp::List logP0_list,
                             Rcpp::List dlogP0_dnorm_list, Rcpp::List dlogP0_du_list,
                             Rcpp::List y0_list, Rcpp::List qpb_list, Rcpp::NumericMatrix Psi,
                             Rcpp::NumericMatrix Rho, Rcpp::IntegerVector zi_pos,
                             Rcpp::NumericVector herm_x, Rcpp::NumericVector herm_w,
                             bool compute_grad, double prob_floor, int threads) {
  JointIn in;
  in.K = Psi.nrow();
  in.Q = Psi.ncol();
  in.K0 = Rho.nrow();
  in.L = Rho.ncol();
  in.D = in.Q + in.L;
  in.G = static_cast<int>(herm_x.size());
  if (in.K == 0 || in.D == 0 || in.G == 0)
    Rcpp::stop("Invalid dimensions in joint_hermite_allL_cpp().");
  const int K = in.K, G = in.G;

  need_entries(logPy_list, "logPy_list", K);
  {
    Rcpp::NumericMatrix first = logPy_list[0];
    in.n = first.nrow();
  }
  const int n = in.n;

  if (!unit_rows_in_ball(Psi, in.a, in.psi))
    Rcpp::stop("Count loading row has invalid norm in joint Hermite backend.");
  if (!unit_rows_in_ball(Rho, in.z, in.rho))
    Rcpp::stop("Zero loading row has invalid norm in joint Hermite backend.");
  in.s.resize(in.K0);
  for (int j = 0; j < in.K0; ++j) in.s[j] = std::sqrt(std::max(1.0 - in.z[j] * in.z[j], 1e-14));

  if (herm_w.size() < G) Rcpp::stop("herm_w must have at least length(herm_x) = %d elements.", G);
  if (zi_pos.size() < K) Rcpp::stop("zi_pos must have at least nrow(Psi) = %d entries.", K);

  Rcpp::NumericVector log_value(n);
  Rcpp::NumericMatrix grad_Psi(K, in.Q);
  Rcpp::NumericMatrix grad_Rho(in.K0, in.L);

  const int T = vorn_parallel::worker_count(n, threads);

  // Per-outcome inputs; the converted R objects stay alive until the return.
  in.grad = compute_grad;
  in.floor = prob_floor;
  in.x = herm_x.begin();
  in.w = herm_w.begin();
  travo_boundary::Keep keep(8 * static_cast<std::size_t>(K));
  in.out.resize(K);
  if (compute_grad) {
    need_entries(dlogPy_dnorm_list, "dlogPy_dnorm_list", K);
    need_entries(dlogPy_du_list, "dlogPy_du_list", K);
  }
  for (int k = 0; k < K; ++k) {
    OutcomeIn& o = in.out[k];
    o.y = node_table(logPy_list, "logPy_list", k, n, G, keep);
    if (compute_grad) {
      o.y_dn = node_table(dlogPy_dnorm_list, "dlogPy_dnorm_list", k, n, G, keep);
      o.y_du = node_table(dlogPy_du_list, "dlogPy_du_list", k, n, G, keep);
    }
    const int zp = zi_pos[k];  // NA is the smallest int, hence below 1
    if (zp < 1) continue;
    if (zp > in.K0) Rcpp::stop("zi_pos[%d] = %d exceeds nrow(Rho) = %d.", k + 1, zp, in.K0);
    o.row = zp - 1;
    o.slot = in.nzi++;
    o.z0 = node_table(logP0_list, "logP0_list", k, n, G, keep);
    if (compute_grad) {
      o.z0_dn = node_table(dlogP0_dnorm_list, "dlogP0_dnorm_list", k, n, G, keep);
      o.z0_du = node_table(dlogP0_du_list, "dlogP0_du_list", k, n, G, keep);
    }
    need_entry(y0_list, "y0_list", k);
    Rcpp::LogicalVector y0 = y0_list[k];
    if (y0.size() < n) Rcpp::stop("y0_list[[%d]] must have at least n = %d elements.", k + 1, n);
    keep.hold(y0);
    o.y0 = y0.begin();
    need_entry(qpb_list, "qpb_list", k);
    Rcpp::NumericVector qpb = qpb_list[k];
    if (qpb.size() < n) Rcpp::stop("qpb_list[[%d]] must have at least n = %d elements.", k + 1, n);
    keep.hold(qpb);
    o.qpb = qpb.begin();
  }

  node_tables(in, prob_floor);

  std::vector<Scratch> scratch;
  scratch.reserve(T);
  for (int t = 0; t < T; ++t) scratch.emplace_back(in);

  double* lv = log_value.begin();
  vorn_parallel::parallel_chunks_dynamic(n, T, [&](int begin, int end, int worker) {
    Scratch& S = scratch[worker];
    for (int i = begin; i < end; ++i) lv[i] = eval_observation(in, S, i);
  });

  // Combine the worker slots in increasing worker index.
  double max_err = 0.0, sum_err = 0.0;
  std::int64_t n_err = 0;
  const int Q = in.Q, L = in.L, K0 = in.K0;
  for (int t = 0; t < T; ++t) {
    const Scratch& S = scratch[t];
    max_err = std::max(max_err, S.max_err);
    sum_err += S.sum_err;
    n_err += S.n_err;
    for (int k = 0; k < K; ++k)
      for (int q = 0; q < Q; ++q) grad_Psi(k, q) += S.gPsi[static_cast<std::size_t>(k) * Q + q];
    for (int j = 0; j < K0; ++j)
      for (int l = 0; l < L; ++l) grad_Rho(j, l) += S.gRho[static_cast<std::size_t>(j) * L + l];
  }
  const double mean_err = n_err > 0 ? sum_err / static_cast<double>(n_err) : NA_REAL;

  return Rcpp::List::create(Rcpp::Named("log_value") = log_value,
                            Rcpp::Named("grad_Psi") = grad_Psi, Rcpp::Named("grad_Rho") = grad_Rho,
                            Rcpp::Named("mass_max_error") = max_err,
                            Rcpp::Named("mass_mean_error") = mean_err);
}

// [[Rcpp::export]]
Rcpp::List joint_hermite_parallel_info_cpp() {
  const int hw = vorn_parallel::hardware_threads();
  return Rcpp::List::create(Rcpp::Named("backend") = "std::thread",
                            Rcpp::Named("std_thread") = true,
                            Rcpp::Named("hardware_threads") = hw > 0 ? hw : NA_INTEGER,
                            Rcpp::Named("max_threads") = hw > 0 ? hw : 1);
}

// [[Rcpp::export]]
Rcpp::List joint_hermite_L0_fast_cpp_v22(Rcpp::List logPy_list, Rcpp::List dlogPy_dnorm_list,
                                         Rcpp::List dlogPy_du_list, Rcpp::NumericMatrix Psi,
                                         Rcpp::NumericVector herm_x, Rcpp::NumericVector herm_w,
                                         bool compute_grad, double prob_floor, int threads) {
  const int K = Psi.nrow();
  if (K < 1) Rcpp::stop("Psi must have at least one row.");
  Rcpp::List none(K);  // K NULL entries, never read: every outcome is count-only
  Rcpp::IntegerVector zi_pos(K);
  Rcpp::NumericMatrix Rho(0, 0);
  return joint_hermite_cpp(logPy_list, dlogPy_dnorm_list, dlogPy_du_list, none, none, none, none,
                           none, Psi, Rho, zi_pos, herm_x, herm_w, compute_grad, prob_floor,
                           threads);
}

// [[Rcpp::export]]
Rcpp::List joint_hermite_L1_fast_cpp_v22(Rcpp::List logPy_list, Rcpp::List dlogPy_dnorm_list,
                                         Rcpp::List dlogPy_du_list, Rcpp::List logP0_list,
                                         Rcpp::List dlogP0_dnorm_list, Rcpp::List dlogP0_du_list,
                                         Rcpp::List y0_list, Rcpp::List qpb_list,
                                         Rcpp::NumericMatrix Psi, Rcpp::NumericMatrix Rho,
                                         Rcpp::IntegerVector zi_pos, Rcpp::NumericVector herm_x,
                                         Rcpp::NumericVector herm_w, bool compute_grad,
                                         double prob_floor, int threads) {
  if (Rho.ncol() != 1)
    Rcpp::stop("joint_hermite_L1_fast_cpp_v22 requires Rho with exactly one column (L = 1).");
  return joint_hermite_cpp(logPy_list, dlogPy_dnorm_list, dlogPy_du_list, logP0_list,
                           dlogP0_dnorm_list, dlogP0_du_list, y0_list, qpb_list, Psi, Rho, zi_pos,
                           herm_x, herm_w, compute_grad, prob_floor, threads);
}

// [[Rcpp::export]]
Rcpp::List joint_hermite_L01_fast_info_cpp_v22() {
  const int hw = vorn_parallel::hardware_threads();
  return Rcpp::List::create(
      Rcpp::Named("backend") = "std::thread dynamic observation-block parallel",
      Rcpp::Named("specialized_entry_points") = Rcpp::CharacterVector::create("L0", "L1"),
      Rcpp::Named("shared_core") = "joint_hermite_cpp",
      Rcpp::Named("scheduler") = "dynamic contiguous observation blocks",
      Rcpp::Named("hardware_threads") = hw > 0 ? hw : NA_INTEGER,
      Rcpp::Named("max_threads") = hw > 0 ? hw : 1);
}
