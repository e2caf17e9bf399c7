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

#include "normal.h"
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
};

// Probit of one zero-inflated outcome at the G zero nodes (views into scratch).
struct Probit {
  double *Ph, *lPh, *l1mPh, *dPdv, *dPdz;
};

// Node values of a zero-inflated outcome with an observed zero, kept from the
// projection for the posterior pass: l, gn, gu, gr, gv at (g, h), h fastest.
constexpr int kNodeFields = 5;

// Per-worker scratch, sized once before the workers start.
struct Scratch {
  // per observation
  std::vector<double> A, B, C;  // K x 6 coefficient sets
  std::vector<double> b, H, U, mu, Sig, tmp;
  std::vector<double> m1, m2, V1, V2, K1, K2, J;
  std::vector<double> cnt, zer;  // direct gradient parts (K x Q, K0 x L)
  std::vector<double> pb;        // per zero-inflated outcome: 5 x G probit values
  std::vector<double> cache;     // per zero-inflated outcome: G x G node values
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
    pb.assign(nzi * 5 * G, 0.0);
    cache.assign(nzi * G * G * kNodeFields, 0.0);
    ev.assign(D, 0.0);
    aK.assign(std::max<std::size_t>(Q, 1), 0.0);
    va.assign(std::max<std::size_t>(Q, 1), 0.0);
    vb.assign(std::max<std::size_t>(L, 1), 0.0);
    gPsi.assign(K * Q, 0.0);
    gRho.assign(K0 * std::max<std::size_t>(L, 1), 0.0);
  }

  Probit probit(int slot, int G) {
    double* p = pb.data() + static_cast<std::size_t>(slot) * 5 * G;
    return Probit{p, p + G, p + 2 * G, p + 3 * G, p + 4 * G};
  }
  double* nodes(int slot, int G) {
    return cache.data() + static_cast<std::size_t>(slot) * G * G * kNodeFields;
  }
};

// ---------------------------------------------------------------------------
// Conditional log-probability of one outcome
// ---------------------------------------------------------------------------

// Probability that the count part is active at every zero node v_h:
// Phi((t - z v)/s), clamped away from 0 and 1, with its v and z derivatives.
void fill_probit(const JointIn& in, int row, double t, const Probit& pr) {
  const double z = in.z[row], s = in.s[row];
  const double s3 = s * s * s;
  for (int h = 0; h < in.G; ++h) {
    const double v = in.x[h];
    const double e = (t - z * v) / s;
    double P = travo_normal::Phi(e);
    P = std::max(kPhiLo, std::min(kPhiHi, P));
    pr.Ph[h] = P;
    pr.lPh[h] = std::log(P);
    pr.l1mPh[h] = std::log1p(-P);
    if (in.grad) {
      const double ph = travo_normal::kInvSqrt2Pi * std::exp(-0.5 * e * e);
      pr.dPdv[h] = -(z / s) * ph;
      pr.dPdz[h] = (-v / s + z * (t - z * v) / s3) * ph;
    }
  }
}

// log(Phi e^{l0} + 1 - Phi) for an observed zero, as a log-sum-exp of the
// count-zero branch x1 = l0 + log Phi and the structural zero x2 = log(1 - Phi).
inline double log_zero_mix(double x1, double x2) {
  const double m = std::max(x1, x2);
  if (!std::isfinite(m)) return m;
  return m + std::log1p(std::exp(-std::fabs(x1 - x2)));
}

// Node values of outcome k at (g, h): l and, with gradients, its derivatives with
// respect to the count-loading norm (gn), u (gu), the zero-loading norm (gr) and
// v (gv).  kind: 0 no zero part, 1 zero-inflated with count > 0, 2 with count 0.
struct NodeVal {
  double l, gn, gu, gr, gv;
};

inline NodeVal node_value(const JointIn& in, const OutcomeIn& o, const Probit& pr, int kind, int i,
                          int g, int h) {
  NodeVal r{0.0, 0.0, 0.0, 0.0, 0.0};
  if (kind == 0) {
    r.l = o.y(i, g);
    if (in.grad) {
      r.gn = o.y_dn(i, g);
      r.gu = o.y_du(i, g);
    }
  } else if (kind == 1) {
    r.l = o.y(i, g) + pr.lPh[h];
    if (in.grad) {
      r.gn = o.y_dn(i, g);
      r.gu = o.y_du(i, g);
      r.gr = pr.dPdz[h] / pr.Ph[h];
      r.gv = pr.dPdv[h] / pr.Ph[h];
    }
  } else {
    const double l0 = o.z0(i, g);
    const double x1 = l0 + pr.lPh[h];
    r.l = log_zero_mix(x1, pr.l1mPh[h]);
    if (in.grad) {
      const double share = std::exp(x1 - r.l);  // weight of the count-zero branch
      const double P0 = std::exp(std::min(l0, 0.0));
      const double Pf = std::max(std::exp(r.l), in.floor);
      r.gn = share * o.z0_dn(i, g);
      r.gu = share * o.z0_du(i, g);
      r.gr = (P0 - 1.0) * pr.dPdz[h] / Pf;
      r.gv = (P0 - 1.0) * pr.dPdv[h] / Pf;
    }
  }
  return r;
}

inline int outcome_kind(const OutcomeIn& o, int i) {
  if (o.row < 0) return 0;
  return o.y0[i] != 0 ? 2 : 1;
}

// ---------------------------------------------------------------------------
// One observation
// ---------------------------------------------------------------------------

// Step A: Hermite coefficients of outcome k (A of l, B of its norm derivative,
// C of its zero-norm derivative).
// For an observed zero the node values are kept in `cache` for the posterior pass.
void project_outcome(const JointIn& in, const OutcomeIn& o, const Probit& pr, double* cache,
                     int kind, int i, double* A, double* B, double* C) {
  const int G = in.G;
  if (kind == 0 || kind == 1) {
    // the count part of l lies on the u axis alone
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
  }
  if (kind == 0) return;
  if (kind == 1) {
    // l separates into a u part and a v part; the v part is projected on its
    // own axis (the weights sum to one).
    for (int h = 0; h < G; ++h) {
      const double v = in.x[h], wh = in.w[h];
      const double e4 = 0.5 * (v * v - 1.0);
      const double p = pr.lPh[h];
      A[0] += p * wh;
      A[2] += p * wh * v;
      A[4] += p * wh * e4;
      if (in.grad) {
        const double gr = pr.dPdz[h] / pr.Ph[h];
        C[0] += gr * wh;
        C[2] += gr * wh * v;
        C[4] += gr * wh * e4;
      }
    }
    return;
  }
  for (int g = 0; g < G; ++g) {
    const double u = in.x[g], wg = in.w[g];
    for (int h = 0; h < G; ++h) {
      const double v = in.x[h], w = wg * in.w[h];
      const double e[6] = {1.0, u, v, 0.5 * (u * u - 1.0), 0.5 * (v * v - 1.0), u * v};
      const NodeVal nv = node_value(in, o, pr, kind, i, g, h);
      double* c = cache + (static_cast<std::size_t>(g) * G + h) * kNodeFields;
      c[0] = nv.l;
      c[1] = nv.gn;
      c[2] = nv.gu;
      c[3] = nv.gr;
      c[4] = nv.gv;
      for (int m = 0; m < 6; ++m) A[m] += nv.l * w * e[m];
      if (in.grad) {
        for (int m = 0; m < 6; ++m) {
          B[m] += nv.gn * w * e[m];
          C[m] += nv.gr * w * e[m];
        }
      }
    }
  }
}

// Evaluates observation i; returns its log-likelihood (-Inf on failure) and adds
// its gradient to the worker's accumulators.
double eval_observation(const JointIn& in, Scratch& S, int i) {
  const int K = in.K, Q = in.Q, L = in.L, D = in.D, G = in.G;
  const bool grad = in.grad;
  double* const A = S.A.data();
  double* const B = S.B.data();
  double* const C = S.C.data();
  std::fill(S.A.begin(), S.A.end(), 0.0);
  std::fill(S.B.begin(), S.B.end(), 0.0);
  std::fill(S.C.begin(), S.C.end(), 0.0);

  // Step A: projections
  for (int k = 0; k < K; ++k) {
    const OutcomeIn& o = in.out[k];
    const int kind = outcome_kind(o, i);
    Probit pr{nullptr, nullptr, nullptr, nullptr, nullptr};
    double* cache = nullptr;
    if (kind != 0) {
      pr = S.probit(o.slot, G);
      cache = S.nodes(o.slot, G);
      fill_probit(in, o.row, o.qpb[i], pr);
    }
    project_outcome(in, o, pr, cache, kind, i, A + 6 * k, B + 6 * k, C + 6 * k);
  }

  // Step B: surrogate c + b'Z + Z'MZ/2, H = I - M, and its Gaussian integral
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

  // Column-wise Cholesky H = U'U, U upper triangular.
  std::fill(S.U.begin(), S.U.end(), 0.0);
  double logdetU = 0.0;
  for (int jc = 0; jc < D; ++jc) {
    for (int m = 0; m < jc; ++m) {
      double acc = H[m + jc * D];
      for (int p = 0; p < m; ++p) acc -= U[p + m * D] * U[p + jc * D];
      U[m + jc * D] = acc / U[m + m * D];
    }
    double piv = H[jc + jc * D];
    for (int p = 0; p < jc; ++p) piv -= U[p + jc * D] * U[p + jc * D];
    if (!(piv > kPivotMin) || !std::isfinite(piv)) return -kInf;
    U[jc + jc * D] = std::sqrt(piv);
    logdetU += std::log(U[jc + jc * D]);
  }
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
  const double base_logdet = c - logdetU;

  // Step C: reweighted residual pass per outcome
  double* const m1 = S.m1.data();
  double* const m2 = S.m2.data();
  double* const V1 = S.V1.data();
  double* const V2 = S.V2.data();
  double* const K1 = S.K1.data();
  double* const K2 = S.K2.data();
  double* const Jv = S.J.data();
  if (grad) {
    std::fill(S.m1.begin(), S.m1.end(), 0.0);
    std::fill(S.m2.begin(), S.m2.end(), 0.0);
    std::fill(S.zer.begin(), S.zer.end(), 0.0);
  }
  double total = 0.0;
  for (int k = 0; k < K; ++k) {
    const OutcomeIn& o = in.out[k];
    const int kind = outcome_kind(o, i);
    const bool zi = kind != 0;
    const double* Ak = A + 6 * k;
    const double* pk = &in.psi[static_cast<std::size_t>(k) * Q];
    const int j = o.row;
    const double* rj = zi ? &in.rho[static_cast<std::size_t>(j) * L] : nullptr;

    // V1 = Sigma P_k, V2 = Sigma R_k
    for (int d = 0; d < D; ++d) {
      double a1 = 0.0, a2 = 0.0;
      for (int q = 0; q < Q; ++q) a1 += Sig[d + q * D] * pk[q];
      if (zi)
        for (int l = 0; l < L; ++l) a2 += Sig[d + (Q + l) * D] * rj[l];
      V1[d] = a1;
      V2[d] = a2;
    }
    double mu_u = 0.0, suu = 0.0, mu_v = 0.0, svv = 1.0, suv = 0.0;
    for (int q = 0; q < Q; ++q) {
      mu_u += pk[q] * mu[q];
      suu += pk[q] * V1[q];
    }
    if (!(suu > kVarFloor)) suu = kVarFloor;
    double det = suu;
    if (zi) {
      svv = 0.0;
      for (int l = 0; l < L; ++l) {
        mu_v += rj[l] * mu[Q + l];
        svv += rj[l] * V2[Q + l];
        suv += rj[l] * V1[Q + l];
      }
      if (!(svv > kVarFloor)) svv = kVarFloor;
      det = suu * svv - suv * suv;
    }
    if (!(det > kDetMin)) return -kInf;
    // Regression of Z on (u, v) under the posterior: E[Z | u, v] = mu + K1 du + K2 dv.
    if (zi) {
      for (int d = 0; d < D; ++d) {
        K1[d] = (svv * V1[d] - suv * V2[d]) / det;
        K2[d] = (suu * V2[d] - suv * V1[d]) / det;
      }
    } else {
      for (int d = 0; d < D; ++d) {
        K1[d] = V1[d] / suu;
        K2[d] = 0.0;
      }
    }
    Probit pr{nullptr, nullptr, nullptr, nullptr, nullptr};
    const double* cache = nullptr;
    if (zi) {
      pr = S.probit(o.slot, G);  // filled in the projection of this observation
      cache = S.nodes(o.slot, G);
    }

    const double c0 = Ak[0] - Ak[3] - Ak[4];
    const double half_logdet = 0.5 * std::log(det);
    double lmax = -kInf, W = 0.0;
    double R0 = 0, Ru = 0, Ruu = 0, Ruv = 0, Rv = 0, Rvv = 0;
    double Sn = 0, Sg = 0, Sgu = 0, Sr = 0, Sgv = 0, Sa = 0, Sau = 0, Sav = 0;
    bool bad = false;
    const int Hn = zi ? G : 1;
    for (int g = 0; g < G && !bad; ++g) {
      const double u = in.x[g], du = u - mu_u;
      for (int h = 0; h < Hn; ++h) {
        const double v = zi ? in.x[h] : 0.0;
        const double dv = zi ? v - mu_v : 0.0;
        const double lwn = zi ? in.lw2[static_cast<std::size_t>(g) * G + h] : in.lw1[g];
        // log of w times the posterior-to-prior density ratio at (u, v)
        const double lam = -half_logdet -
                           0.5 * (svv * du * du - 2.0 * suv * du * dv + suu * dv * dv) / det +
                           0.5 * (u * u + v * v) + lwn;
        if (lam == -kInf) continue;  // a node without weight carries nothing
        if (!(lam < kInf)) {         // NaN or +Inf: the grid has no usable scale
          bad = true;
          break;
        }
        double om;
        if (!std::isfinite(lmax)) {
          lmax = lam;
          W = 1.0;
          om = 1.0;
        } else if (lam <= lmax) {
          om = std::exp(lam - lmax);
          W += om;
        } else {
          // new reference node: rescale everything accumulated so far
          const double f = std::exp(lmax - lam);
          W *= f;
          R0 *= f;
          Ru *= f;
          Ruu *= f;
          Ruv *= f;
          Rv *= f;
          Rvv *= f;
          Sn *= f;
          Sg *= f;
          Sgu *= f;
          Sr *= f;
          Sgv *= f;
          Sa *= f;
          Sau *= f;
          Sav *= f;
          W += 1.0;
          lmax = lam;
          om = 1.0;
        }
        NodeVal nv;
        if (kind == 2) {
          const double* c = cache + (static_cast<std::size_t>(g) * G + h) * kNodeFields;
          nv = NodeVal{c[0], c[1], c[2], c[3], c[4]};
        } else {
          nv = node_value(in, o, pr, kind, i, g, h);
        }
        const double r =
            nv.l - (c0 + Ak[1] * u + Ak[2] * v + Ak[3] * u * u + Ak[4] * v * v + Ak[5] * u * v);
        const double orr = om * r;
        R0 += orr;
        Ru += orr * du;
        Ruu += orr * du * du;
        if (zi) {
          Ruv += orr * du * dv;
          Rv += orr * dv;
          Rvv += orr * dv * dv;
        }
        if (grad) {
          Sn += om * nv.gn;
          Sg += om * nv.gu;
          Sgu += om * nv.gu * du;
          if (zi) {
            Sr += om * nv.gr;
            Sgv += om * nv.gu * dv;
            Sa += om * nv.gv;
            Sau += om * nv.gv * du;
            Sav += om * nv.gv * dv;
          }
        }
      }
    }
    if (bad || !(W > 0.0) || !std::isfinite(W)) return -kInf;
    const double lmass = std::log(W) + lmax;
    const double mass = lmass < 700.0 ? std::exp(lmass) : kInf;
    const double err = std::isfinite(mass) ? std::fabs(mass - 1.0) : kInf;
    S.max_err = std::max(S.max_err, err);
    S.sum_err += err;
    S.n_err += 1;

    const double corr = R0 / W;
    total += corr;
    if (!grad) continue;

    // First and second posterior moments weighted by the residual.
    for (int d = 0; d < D; ++d) Jv[d] = (Ru * K1[d] + Rv * K2[d]) / W;
    for (int d = 0; d < D; ++d) m1[d] += mu[d] * corr + Jv[d];
    const double ruu = Ruu / W, ruv = Ruv / W, rvv = Rvv / W;
    for (int cc = 0; cc < D; ++cc)
      for (int r = 0; r < D; ++r) {
        const double sc = Sig[r + cc * D] - V1[r] * K1[cc] - V2[r] * K2[cc];
        m2[r + cc * D] += sc * corr + mu[r] * mu[cc] * corr + mu[r] * Jv[cc] + Jv[r] * mu[cc] +
                          ruu * K1[r] * K1[cc] + ruv * (K1[r] * K2[cc] + K2[r] * K1[cc]) +
                          rvv * K2[r] * K2[cc];
      }
    // Direct part: posterior mean of the node derivatives, chained to the row.
    {
      const double ak = in.a[k];
      double proj = 0.0;
      for (int q = 0; q < Q; ++q) {
        const double aq = (mu[q] * Sg + K1[q] * Sgu + K2[q] * Sgv) / W;
        S.va[q] = aq;
        proj += pk[q] * aq;
      }
      double* crow = &S.cnt[static_cast<std::size_t>(k) * Q];
      for (int q = 0; q < Q; ++q) crow[q] = (S.va[q] - pk[q] * proj) / ak + pk[q] * Sn / W;
    }
    if (zi) {
      const double zj = in.z[j];
      double proj = 0.0;
      for (int l = 0; l < L; ++l) {
        const double bl = (mu[Q + l] * Sa + K1[Q + l] * Sau + K2[Q + l] * Sav) / W;
        S.vb[l] = bl;
        proj += rj[l] * bl;
      }
      // Added rather than assigned, so that outcomes sharing a zero-loading row
      // both count (for distinct rows the two are the same).
      double* zrow = &S.zer[static_cast<std::size_t>(j) * L];
      for (int l = 0; l < L; ++l) zrow[l] += (S.vb[l] - rj[l] * proj) / zj + rj[l] * Sr / W;
    }
  }

  // Step D: value
  double value = base_logdet + 0.5 * bmu + total;
  if (std::isnan(value)) return -kInf;  // e.g. -Inf inputs meeting +Inf residuals
  if (!grad || value == -kInf) return value;

  // Step E: covariance of each outcome's surrogate derivative with the residual.
  const double kap = total;
  for (int d = 0; d < D; ++d) m1[d] -= kap * mu[d];  // x
  for (int cc = 0; cc < D; ++cc)
    for (int r = 0; r < D; ++r) m2[r + cc * D] -= kap * (mu[r] * mu[cc] + Sig[r + cc * D]);  // Gm
  const double* x = m1;
  const double* Gm = m2;
  for (int k = 0; k < K; ++k) {
    const OutcomeIn& o = in.out[k];
    const bool zi = outcome_kind(o, i) != 0;
    const double* Ak = A + 6 * k;
    const double* Bk = B + 6 * k;
    const double* Ck = C + 6 * k;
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
    if (zi) {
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
  return value;
}

// ---------------------------------------------------------------------------
// Boundary helpers (calling thread only)
// ---------------------------------------------------------------------------

// Row norms and unit directions of a loading matrix; false on the first row whose
// norm is not in (1e-10, 1) or when the matrix has no columns.
bool unit_rows(const Rcpp::NumericMatrix& M, std::vector<double>& norm, std::vector<double>& dir) {
  const int R = M.nrow(), P = M.ncol();
  norm.assign(R, 0.0);
  dir.assign(static_cast<std::size_t>(R) * P, 0.0);
  for (int r = 0; r < R; ++r) {
    if (P < 1) return false;
    double ss = 0.0;
    for (int p = 0; p < P; ++p) ss += M(r, p) * M(r, p);
    const double nr = std::sqrt(ss);
    if (!(nr > 1e-10) || !(nr < 1.0)) return false;
    norm[r] = nr;
    for (int p = 0; p < P; ++p) dir[static_cast<std::size_t>(r) * P + p] = M(r, p) / nr;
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
                     std::vector<Rcpp::NumericMatrix>& keep) {
  need_entry(lst, name, k);
  Rcpp::NumericMatrix m = lst[k];
  if (m.nrow() < n || m.ncol() < G)
    Rcpp::stop("%s[[%d]] must have at least n = %d rows and length(herm_x) = %d columns.", name,
               k + 1, n, G);
  keep.push_back(m);
  NodeTable t;
  t.p = m.begin();
  t.ld = m.nrow();
  return t;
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

  if (!unit_rows(Psi, in.a, in.psi))
    Rcpp::stop("Count loading row has invalid norm in joint Hermite backend.");
  if (!unit_rows(Rho, in.z, in.rho))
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
  std::vector<Rcpp::NumericMatrix> keep_m;
  std::vector<Rcpp::LogicalVector> keep_l;
  std::vector<Rcpp::NumericVector> keep_v;
  keep_m.reserve(6 * static_cast<std::size_t>(K));
  in.out.resize(K);
  if (compute_grad) {
    need_entries(dlogPy_dnorm_list, "dlogPy_dnorm_list", K);
    need_entries(dlogPy_du_list, "dlogPy_du_list", K);
  }
  for (int k = 0; k < K; ++k) {
    OutcomeIn& o = in.out[k];
    o.y = node_table(logPy_list, "logPy_list", k, n, G, keep_m);
    if (compute_grad) {
      o.y_dn = node_table(dlogPy_dnorm_list, "dlogPy_dnorm_list", k, n, G, keep_m);
      o.y_du = node_table(dlogPy_du_list, "dlogPy_du_list", k, n, G, keep_m);
    }
    const int zp = zi_pos[k];  // NA is the smallest int, hence below 1
    if (zp < 1) continue;
    if (zp > in.K0) Rcpp::stop("zi_pos[%d] = %d exceeds nrow(Rho) = %d.", k + 1, zp, in.K0);
    o.row = zp - 1;
    o.slot = in.nzi++;
    o.z0 = node_table(logP0_list, "logP0_list", k, n, G, keep_m);
    if (compute_grad) {
      o.z0_dn = node_table(dlogP0_dnorm_list, "dlogP0_dnorm_list", k, n, G, keep_m);
      o.z0_du = node_table(dlogP0_du_list, "dlogP0_du_list", k, n, G, keep_m);
    }
    need_entry(y0_list, "y0_list", k);
    Rcpp::LogicalVector y0 = y0_list[k];
    if (y0.size() < n) Rcpp::stop("y0_list[[%d]] must have at least n = %d elements.", k + 1, n);
    keep_l.push_back(y0);
    o.y0 = y0.begin();
    need_entry(qpb_list, "qpb_list", k);
    Rcpp::NumericVector qpb = qpb_list[k];
    if (qpb.size() < n) Rcpp::stop("qpb_list[[%d]] must have at least n = %d elements.", k + 1, n);
    keep_v.push_back(qpb);
    o.qpb = qpb.begin();
  }

  // Log node weights, floored, shared by every posterior pass.
  in.lw1.resize(G);
  for (int g = 0; g < G; ++g) in.lw1[g] = std::log(std::max(prob_floor, herm_w[g]));
  if (in.nzi > 0) {
    in.lw2.resize(static_cast<std::size_t>(G) * G);
    for (int g = 0; g < G; ++g)
      for (int h = 0; h < G; ++h)
        in.lw2[static_cast<std::size_t>(g) * G + h] =
            std::log(std::max(prob_floor, herm_w[g] * herm_w[h]));
  }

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
