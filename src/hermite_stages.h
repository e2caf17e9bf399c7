// Conditional Hermite pipeline, per-observation cores of the last stages: the
// Gaussian state, the reweighted corrections of the per-node tables and the
// finish (log-likelihood and gradient with respect to the loadings).
//
// With x_k = u_k' f and f ~ N(0, I_L), the quadratic surrogate
//   sum_k C0 + C1 x_k + C2 (x_k^2 - 1)
// makes exp(surrogate) phi(f) proportional to N(f; mu, V) with precision
// P = I - 2 sum_k C2 u_k u_k' and mu = V b, b = sum_k C1 u_k.  The factor
// dimension L is small, so the L-by-L algebra is written out over plain arrays:
// no allocation and no library call inside the per-observation loops.
//
// R-free: every table is a plain column-major array with a row stride n, so the
// same cores run over whole results (the registered stages) and over the
// block-local tables of one row block (the fused pipeline).
#ifndef TRAVO_HERMITE_STAGES_H
#define TRAVO_HERMITE_STAGES_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "small_numerics.h"

namespace hermite_stages {

using idx_t = std::ptrdiff_t;

// Unit loading rows and the small Cholesky factor are shared numerics.
using travo_num::chol_upper;
using travo_num::unit_rows;

// X = R^-1 for upper-triangular R by back substitution; false on a non-finite entry.
inline bool upper_inverse(const double* R, int L, double* X) {
  for (int i = 0; i < L * L; ++i) X[i] = 0.0;
  for (int c = 0; c < L; ++c) {
    X[c + c * L] = 1.0 / R[c + c * L];
    for (int a = c - 1; a >= 0; --a) {
      double v = 0.0;
      for (int k = a + 1; k <= c; ++k) v += R[a + k * L] * X[k + c * L];
      X[a + c * L] = -v / R[a + a * L];
    }
  }
  for (int i = 0; i < L * L; ++i)
    if (!std::isfinite(X[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// State

struct StateArgs {
  int n, K, L;
  const double *Psi, *C0, *C1, *C2;  // Psi K by L; coefficients n by K
  const double *r, *U;               // row norms, unit rows (K by L)
  double *logbase, *mux, *varx, *mu, *Vpack;
};

struct StateScratch {
  std::vector<double> h, q, b, P, R, X, V, m;
  StateScratch(int K, int L) : h(K), q(K), b(L), P(L * L), R(L * L), X(L * L), V(L * L), m(L) {}
};

inline void state_obs(const StateArgs& A, StateScratch& S, int i) {
  const int n = A.n, K = A.K, L = A.L;
  double s0 = 0.0;
  for (int k = 0; k < K; ++k) {
    const idx_t e = i + static_cast<idx_t>(k) * n;
    const double c0 = A.C0[e];
    S.h[k] = A.C1[e] / A.r[k];
    S.q[k] = A.C2[e] / (A.r[k] * A.r[k]);
    s0 += c0 - A.C2[e];
    if (!std::isfinite(S.h[k]) || !std::isfinite(S.q[k]) || !std::isfinite(c0)) return;
  }
  // b = Psi' h; P = I - (B + B')/2 with B = 2 Psi' diag(q) Psi
  for (int l = 0; l < L; ++l) {
    double v = 0.0;
    for (int k = 0; k < K; ++k) v += A.Psi[k + l * K] * S.h[k];
    S.b[l] = v;
  }
  for (int a = 0; a < L; ++a) {
    for (int c = 0; c < L; ++c) {
      double g = 0.0;
      for (int k = 0; k < K; ++k) g += A.Psi[k + a * K] * S.q[k] * A.Psi[k + c * K];
      S.V[a + c * L] = 2.0 * g;  // B, held in V for the moment
    }
  }
  for (int a = 0; a < L; ++a)
    for (int c = 0; c < L; ++c)
      S.P[a + c * L] = (a == c ? 1.0 : 0.0) - 0.5 * (S.V[a + c * L] + S.V[c + a * L]);
  if (!chol_upper(S.P.data(), L, S.R.data())) return;
  if (!upper_inverse(S.R.data(), L, S.X.data())) return;
  // V = X X' (X = R^-1), mu = V b
  for (int a = 0; a < L; ++a) {
    for (int c = a; c < L; ++c) {
      double v = 0.0;
      for (int k = c; k < L; ++k) v += S.X[a + k * L] * S.X[c + k * L];
      S.V[a + c * L] = v;
      S.V[c + a * L] = v;
    }
  }
  double quad = 0.0, logdet = 0.0;
  for (int a = 0; a < L; ++a) {
    double v = 0.0;
    for (int c = 0; c < L; ++c) v += S.V[a + c * L] * S.b[c];
    S.m[a] = v;
    quad += S.b[a] * v;
    logdet += std::log(S.R[a + a * L]);
  }
  const double lb = s0 - logdet + 0.5 * quad;
  if (!std::isfinite(lb)) return;

  A.logbase[i] = lb;
  for (int a = 0; a < L; ++a) {
    A.mu[i + static_cast<idx_t>(a) * n] = S.m[a];
    for (int c = 0; c < L; ++c) A.Vpack[i + static_cast<idx_t>(a * L + c) * n] = S.V[a + c * L];
  }
  for (int k = 0; k < K; ++k) {
    double mk = 0.0, vk = 0.0;
    for (int a = 0; a < L; ++a) {
      mk += A.U[k + a * K] * S.m[a];
      double uv = 0.0;  // (U V)[k, a]
      for (int c = 0; c < L; ++c) uv += A.U[k + c * K] * S.V[c + a * L];
      vk += A.U[k + a * K] * uv;
    }
    A.mux[i + static_cast<idx_t>(k) * n] = mk;
    A.varx[i + static_cast<idx_t>(k) * n] = vk;
  }
}

// ---------------------------------------------------------------------------
// Reweighting

struct ReweightOutcome {
  const double *LH = nullptr, *dLH = nullptr, *gpb = nullptr;
};

struct ReweightArgs {
  int n, K, G;
  std::vector<ReweightOutcome> out;
  const double *mux, *varx, *logbase, *C0, *C1, *C2, *D0, *D1, *D2;
  const double* x;
  const double* lw;  // 0.5 x^2 + log w: log of w / phi(x) up to a constant
  bool grad, gpb_direct;
  double tiny_var;
  double *CORR, *CORR_MU, *CORR_VAR, *CORR_R, *GPB;
};

// Quadrature-mass diagnostics of one worker: largest and summed |log mass| and
// |mass - 1| over the reweighted cells.
struct MassSlot {
  double lm_max = 0.0, lm_sum = 0.0, me_max = 0.0, me_sum = 0.0, count = 0.0;
  // this += other, maxima by their maximum and sums in the caller's order
  void add(const MassSlot& o) {
    if (o.lm_max > lm_max) lm_max = o.lm_max;
    if (o.me_max > me_max) me_max = o.me_max;
    lm_sum += o.lm_sum;
    me_sum += o.me_sum;
    count += o.count;
  }
};

// Outcome k over the rows [j0, j1) of tables with row stride n.
inline void reweight_rows(const ReweightArgs& A, int k, int j0, int j1, MassSlot& slot) {
  const int n = A.n, G = A.G;
  const ReweightOutcome& o = A.out[k];
  const bool use_gpb = A.grad && A.gpb_direct && o.gpb != nullptr;
  for (int j = j0; j < j1; ++j) {
    const idx_t e = j + static_cast<idx_t>(k) * n;
    const double m = A.mux[e], v = A.varx[e];
    if (!std::isfinite(A.logbase[j]) || !std::isfinite(m) || !std::isfinite(v) || !(v > A.tiny_var))
      continue;
    // importance weights moving the standard-normal rule onto N(m, v), shifted
    // by their maximum so the exponentials cannot overflow
    const double h = -0.5 * std::log(v), iv = 1.0 / v;
    double M = -INFINITY;
    for (int g = 0; g < G; ++g) {
      const double d = A.x[g] - m;
      const double s = (A.lw[g] + h) - d * 0.5 * d * iv;
      if (s > M) M = s;
    }
    if (!std::isfinite(M)) continue;
    const double k2 = (iv * 0.5) * iv;
    double Sw = 0.0, Sl = 0.0, A1 = 0.0, A0 = 0.0, B0 = 0.0, B1 = 0.0, Cd = 0.0, Gd = 0.0;
    for (int g = 0; g < G; ++g) {
      const double d = A.x[g] - m;
      const double eg = std::exp(((A.lw[g] + h) - d * 0.5 * d * iv) - M);
      const idx_t cell = j + static_cast<idx_t>(g) * n;
      const double lh = o.LH[cell];
      if (!(eg <= std::numeric_limits<double>::max()) || !std::isfinite(lh)) continue;
      const double t = eg * lh;
      Sw += eg;
      Sl += t;
      if (A.grad) {
        const double z = iv * d, u = d * d - v;
        A1 += z * t;
        A0 += eg * z;
        B0 += (eg * u) * k2;
        B1 += (t * u) * k2;
        Cd += o.dLH[cell] * eg;
        if (use_gpb) Gd += eg * o.gpb[cell];
      }
    }
    if (!std::isfinite(Sw) || Sw <= 0.0) continue;
    const double a = Sl / Sw, c = m * m + v - 1.0;
    A.CORR[e] = ((a - A.C0[e]) - A.C1[e] * m) - A.C2[e] * c;
    if (A.grad) {
      A.CORR_MU[e] = ((A1 / Sw - a * (A0 / Sw)) - A.C1[e]) - (A.C2[e] + A.C2[e]) * m;
      A.CORR_VAR[e] = (B1 / Sw - (B0 / Sw) * a) - A.C2[e];
      A.CORR_R[e] = ((Cd / Sw - A.D0[e]) - m * A.D1[e]) - c * A.D2[e];
      if (use_gpb) A.GPB[e] = Gd / Sw;
    }
    const double lm = std::log(Sw) + M;
    if (std::isfinite(std::fabs(lm))) {
      const double alm = std::fabs(lm);
      if (alm > slot.lm_max) slot.lm_max = alm;
      slot.lm_sum += alm;
      const double me = alm < 50.0 ? std::fabs(std::expm1(lm)) : INFINITY;
      slot.count += 1.0;
      if (me > slot.me_max) slot.me_max = me;
      slot.me_sum += me;
    }
  }
}

// ---------------------------------------------------------------------------
// Finish

struct FinishArgs {
  int n, K, L;
  const double *Psi, *r, *U;
  const double *C1, *C2, *D0, *D1, *D2, *logbase, *mux, *varx, *mu, *Vpack;
  const double *CORR_MU, *CORR_VAR, *CORR_R, *w;  // w null: unit weights
  double *adj_c1, *adj_c2;
};

struct FinishScratch {
  std::vector<double> acc;  // K by L gradient accumulator of this worker
  std::vector<double> h, q, dh, dq, m, V, g, Gm, Vg, a, VG, S, PS, PV, Pa, B, Q;
  FinishScratch(int K, int L)
      : acc(K * L, 0.0),
        h(K),
        q(K),
        dh(K),
        dq(K),
        m(L),
        V(L * L),
        g(L),
        Gm(L * L),
        Vg(L),
        a(L),
        VG(L * L),
        S(L * L),
        PS(K * L),
        PV(K * L),
        Pa(K),
        B(K * L),
        Q(L) {}
};

inline void finish_obs(const FinishArgs& A, FinishScratch& S, int j) {
  const int n = A.n, K = A.K, L = A.L;
  if (!std::isfinite(A.logbase[j])) return;
  for (int a = 0; a < L; ++a) {
    S.m[a] = A.mu[j + static_cast<idx_t>(a) * n];
    for (int b = 0; b < L; ++b) {
      const double v = A.Vpack[j + static_cast<idx_t>(a * L + b) * n];
      if (!std::isfinite(v)) return;
      S.V[a + b * L] = v;
    }
  }
  for (int k = 0; k < K; ++k) {
    const idx_t e = j + static_cast<idx_t>(k) * n;
    const double rk = A.r[k], r2 = rk * rk;
    S.h[k] = A.C1[e] / rk;
    S.q[k] = A.C2[e] / r2;
    S.dh[k] = A.D1[e] / rk - A.C1[e] / r2;
    S.dq[k] = A.D2[e] / r2 - (2.0 * A.C2[e]) / (r2 * rk);
  }
  // g = U' cmu, G = U' diag(cvar) U
  for (int a = 0; a < L; ++a) {
    double v = 0.0;
    for (int k = 0; k < K; ++k) v += A.U[k + a * K] * A.CORR_MU[j + static_cast<idx_t>(k) * n];
    S.g[a] = v;
    for (int b = 0; b < L; ++b) {
      double w = 0.0;
      for (int k = 0; k < K; ++k)
        w += A.U[k + a * K] * A.CORR_VAR[j + static_cast<idx_t>(k) * n] * A.U[k + b * K];
      S.Gm[a + b * L] = w;
    }
  }
  // Vg = V g, a = mu + Vg, VG = V G
  for (int a = 0; a < L; ++a) {
    double v = 0.0;
    for (int b = 0; b < L; ++b) v += S.V[a + b * L] * S.g[b];
    S.Vg[a] = v;
    S.a[a] = S.m[a] + v;
    for (int b = 0; b < L; ++b) {
      double w = 0.0;
      for (int c = 0; c < L; ++c) w += S.V[a + c * L] * S.Gm[c + b * L];
      S.VG[a + b * L] = w;
    }
  }
  // S = 0.5 (mu Vg' + Vg mu') + 0.5 (mu mu' + V) + (V G) V
  for (int a = 0; a < L; ++a) {
    for (int b = 0; b < L; ++b) {
      double vgv = 0.0;
      for (int c = 0; c < L; ++c) vgv += S.VG[a + c * L] * S.V[c + b * L];
      S.S[a + b * L] = 0.5 * (S.m[a] * S.Vg[b] + S.Vg[a] * S.m[b]) +
                       0.5 * (S.m[a] * S.m[b] + S.V[a + b * L]) + vgv;
    }
  }
  // PS = Psi S, PV = Psi V, Pa = Psi a; B row k = h_k a' + 4 q_k PS_k
  for (int k = 0; k < K; ++k) {
    double pa = 0.0;
    for (int c = 0; c < L; ++c) pa += A.Psi[k + c * K] * S.a[c];
    S.Pa[k] = pa;
    for (int b = 0; b < L; ++b) {
      double ps = 0.0, pv = 0.0;
      for (int c = 0; c < L; ++c) {
        ps += A.Psi[k + c * K] * S.S[c + b * L];
        pv += A.Psi[k + c * K] * S.V[c + b * L];
      }
      S.PS[k + b * K] = ps;
      S.PV[k + b * K] = pv;
      S.B[k + b * K] = S.h[k] * S.a[b] + 4.0 * S.q[k] * ps;
    }
  }
  for (int k = 0; k < K; ++k) {
    const idx_t e = j + static_cast<idx_t>(k) * n;
    double sk = 0.0;
    for (int b = 0; b < L; ++b) sk += S.PS[k + b * K] * A.Psi[k + b * K];
    // radial part through r_k
    const double ck = sk * 2.0 * S.dq[k] + (S.Pa[k] * S.dh[k] + (A.D0[e] - A.D2[e])) + A.CORR_R[e];
    const double ir = 1.0 / A.r[k];
    const double cmu = A.CORR_MU[e], cvar = A.CORR_VAR[e];
    // part through the direction u_k, projected off u_k
    double tk = 0.0;
    for (int b = 0; b < L; ++b) {
      S.Q[b] = S.PV[k + b * K] * ((cvar * 2.0) * ir) + S.m[b] * cmu;
      tk += A.U[k + b * K] * S.Q[b];
    }
    for (int b = 0; b < L; ++b) {
      const double Rb = (S.Q[b] - A.U[k + b * K] * tk) * ir;
      S.B[k + b * K] += ck * A.U[k + b * K] + Rb;
    }
    const double mk = A.mux[e], vk = A.varx[e];
    A.adj_c1[e] = S.Pa[k] * ir - mk;
    A.adj_c2[e] = ((ir * sk) * ir) * 2.0 - 1.0 - ((mk * mk + vk) - 1.0);
  }
  double t = 1.0;
  if (A.w != nullptr) {
    t = A.w[j];
    if (!std::isfinite(t) || t == 0.0) return;
  }
  for (int i = 0; i < K * L; ++i) S.acc[i] += t * S.B[i];
}

}  // namespace hermite_stages

#endif  // TRAVO_HERMITE_STAGES_H
