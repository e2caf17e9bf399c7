// Product-grid Gauss-Hermite log-likelihood of the factor model with the
// adjoints a fitting routine needs: the derivative of each observation's
// log-likelihood with respect to its log cell probabilities (to be chained
// through the kernels' mu- and phi-derivatives), its zero-part inputs, and the
// loadings.  R-free: worker threads run everything here.
//
// Model of observation i.  Count factors f ~ N(0, I_p) on nodes x_g (weights
// w_g), zero factors h ~ N(0, I_L) on nodes v_b (weights u_b).  Given f, outcome
// k falls in cell c with probability
//   W_k(g, c) = P(t_c < Psi_k x_g + s_k e <= t_{c+1}),  s_k = sqrt(1 - |Psi_k|^2),
// and its count has conditional likelihood  Lc_ik(g) = d sum_c P(y_ik, c) W_k(g, c).
// A zero-inflated outcome's count part is active with probability pb_ik(b):
// given (fixed part) or Phi((q_ik - Rho_k v_b) / r_k), r_k = sqrt(1 - |Rho_k|^2)
// (zero factors).  Its factor of the likelihood is pb Lc for a positive count
// and 1 - pb + pb L0 for a zero count (L0 the conditional likelihood of 0).
//   L_i = sum_{g,b} w_g u_b prod_k F_ik(g, b).
//
// Numerics.  Each outcome's cell probabilities are divided by their largest
// entry, so that the count factors are at most 1 and their product is carried
// per node in the linear domain, rescaled by its maximum whenever it falls
// below 1e-200: one log per observation (plus the zero part's), and rows whose
// probability underflows a double keep an exact log.  Zero counts of
// zero-inflated outcomes mix 1 - pb with the count part and stay on the
// natural scale, where they are bounded by d.
#ifndef TRAVO_FIT_GRID_H
#define TRAVO_FIT_GRID_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "erfc_inline.h"
#include "exp_inline.h"
#include "normal.h"
#include "normal_tail.h"

namespace fit_grid {

enum ZeroKind { kZeroNone = 0, kZeroFixed = 1, kZeroFactor = 2 };

struct Input {
  int n = 0, K = 0, d = 0;
  int p = 0, G = 0;        // count factors, count nodes
  int L = 0, B = 1;        // zero factors, zero nodes (B = 1 without zero factors)
  ZeroKind zero = kZeroNone;
  const double* const* logP = nullptr;   // K pointers to n x d: log P(y_ik, cell c)
  const double* const* logP0 = nullptr;  // K pointers (zero-inflated k): log P(0, cell c)
  const int* y = nullptr;                // n x K counts
  const int* slot = nullptr;             // K: 0, or 1-based row of Rho / zero-inflated flag
  const double* zpar = nullptr;          // n x K: pb (fixed) or q (zero factors)
  const double* Psi = nullptr;           // K x p
  const double* Rho = nullptr;           // m x L (zero factors)
  int m = 0;                             // rows of Rho
  const double* x = nullptr;             // G x p count nodes
  const double* w = nullptr;             // G weights
  const double* v = nullptr;             // B x L zero nodes
  const double* u = nullptr;             // B weights
  const double* t = nullptr;             // d - 1 inner thresholds
  bool grad = false;
};

struct Output {
  double* logLi = nullptr;                // n
  double* const* adj = nullptr;           // K pointers n x d (grad)
  double* const* adj0 = nullptr;          // K pointers n x d, zero-inflated k (grad)
  double* gzero = nullptr;                // n x K: d logL_i / d pb or d q (grad)
  double* scores = nullptr;               // n x p posterior means of f
  double* zscores = nullptr;              // n x L posterior means of h
};

// Cell probabilities of every outcome at every count node, and with `grad`
// their derivatives in Psi_k: W[(k G + g) d + c], dW[((k G + g) d + c) p + j].
// Scratch of node_cells(), sized once per worker.
struct NodeScratch {
  std::vector<double> ub, lowt, upt;  // bounds, Phi and 1 - Phi at them
  std::vector<double> dens;           // phi at them (gradient)
  void size(int d) {
    ub.assign(d + 1, 0.0);
    dens.assign(d + 1, 0.0);
    lowt.assign(d + 1, 0.0);
    upt.assign(d + 1, 0.0);
  }
};

// PP > 0: the number of count dimensions known at compile time (the loops over
// them unrolled); 0: read from the input.  Only the outcomes k0 <= k < k1 are
// written (k1 < 0: to the last one).
template <int PP>
void node_cells_p(const Input& in, std::vector<double>& W, std::vector<double>& dW,
                  NodeScratch& sc, int k0 = 0, int k1 = -1) {
  const int K = in.K, G = in.G, d = in.d, p = PP > 0 ? PP : in.p;
  if (k1 < 0) k1 = K;
  // every entry is written below: sized, not cleared
  W.resize(static_cast<size_t>(K) * G * d);
  if (in.grad) dW.resize(static_cast<size_t>(K) * G * d * p);
  double *ub = sc.ub.data(), *lowt = sc.lowt.data(), *upt = sc.upt.data(),
         *dens = sc.dens.data();
  const double* t = in.t;
  for (int k = k0; k < k1; ++k) {
    double r2 = 0.0;
    for (int j = 0; j < p; ++j) r2 += in.Psi[k + j * K] * in.Psi[k + j * K];
    const double s = std::sqrt(std::max(1.0 - r2, 0.0));
    const double inv_s = 1.0 / s;
    for (int g = 0; g < G; ++g) {
      double mproj = 0.0;
      for (int j = 0; j < p; ++j) mproj += in.Psi[k + j * K] * in.x[g + j * G];
      double* Wk = &W[(static_cast<size_t>(k) * G + g) * d];
      // standardised bounds u_c = (t_c - Psi_k x_g) / s_k, with u_0 = -Inf, u_d = Inf.
      // Phi(u) and its complement from the smaller tail (normal_tail.h, which gives
      // the density from the same exponential); a cell is the difference of lower
      // tails below 0 and of upper tails above it, so tails keep their digits (the
      // cell across 0 holds at least 0.1 and may take 1 - tail)
      ub[0] = -INFINITY;
      ub[d] = INFINITY;
      lowt[0] = 0.0;
      upt[0] = 1.0;
      lowt[d] = 1.0;
      upt[d] = 0.0;
      for (int c = 1; c < d; ++c) {
        const double u = (t[c - 1] - mproj) * inv_s;
        double q;
        travo_tail::tail_density(u, in.grad, q, dens[c]);
        ub[c] = u;
        lowt[c] = u < 0.0 ? q : 1.0 - q;
        upt[c] = u < 0.0 ? 1.0 - q : q;
      }
      for (int c = 0; c < d; ++c) {
        const double wc = ub[c] >= 0.0 ? upt[c] - upt[c + 1] : lowt[c + 1] - lowt[c];
        Wk[c] = wc > 0.0 ? wc : 0.0;
      }
      if (!in.grad || p == 0) continue;
      // dPhi(u_c)/dPsi_kj = phi(u_c) (u_c Psi_kj / s - x_gj) / s = a_c Psi_kj - b_c x_gj
      // with b_c = phi(u_c) / s and a_c = b_c u_c / s (0 at the infinite bounds; the
      // density underflows to 0 beyond |u| = 39), so a cell's derivative is
      // (a_{c+1} - a_c) Psi_kj - (b_{c+1} - b_c) x_gj
      double* dWk = &dW[(static_cast<size_t>(k) * G + g) * d * p];
      double a_lo = 0.0, b_lo = 0.0;
      for (int c = 0; c < d; ++c) {
        double a_hi = 0.0, b_hi = 0.0;
        if (c + 1 < d) {
          b_hi = dens[c + 1] * inv_s;
          a_hi = b_hi * ub[c + 1] * inv_s;
        }
        const double da = a_hi - a_lo, db = b_hi - b_lo;
        for (int j = 0; j < p; ++j)
          dWk[static_cast<size_t>(c) * p + j] = da * in.Psi[k + j * K] - db * in.x[g + j * G];
        a_lo = a_hi;
        b_lo = b_hi;
      }
    }
  }
}

inline void node_cells(const Input& in, std::vector<double>& W, std::vector<double>& dW,
                       NodeScratch& sc, int k0 = 0, int k1 = -1) {
  switch (in.p) {
    case 1: node_cells_p<1>(in, W, dW, sc, k0, k1); break;
    case 2: node_cells_p<2>(in, W, dW, sc, k0, k1); break;
    case 3: node_cells_p<3>(in, W, dW, sc, k0, k1); break;
    default: node_cells_p<0>(in, W, dW, sc, k0, k1);
  }
}

inline void node_cells(const Input& in, std::vector<double>& W, std::vector<double>& dW) {
  NodeScratch sc;
  sc.size(in.d);
  node_cells(in, W, dW, sc);
}

// Per-worker scratch and accumulators.
struct Work {
  std::vector<double> a, a0;     // K x d scaled count cells, natural zero cells
  std::vector<double> Lc, L0;    // K x G conditional likelihoods
  std::vector<double> base;      // G: product of the separable factors
  std::vector<double> lz;        // B: log of the separable zero-part factors
  std::vector<double> pb, dq;    // m x B: pb_ik(b) and dpb/dq
  std::vector<double> J;         // G x B joint weights, then posterior
  std::vector<double> Pg, Pb;    // posterior margins
  std::vector<double> R, E;      // G and B adjoints
  std::vector<double> M;         // K x G x d: sum_i R_ik(g) a_ikc (Psi gradient)
  std::vector<double> gRho;      // m x L
  void size(const Input& in) {
    const size_t KG = static_cast<size_t>(in.K) * in.G;
    a.assign(static_cast<size_t>(in.K) * in.d, 0.0);
    a0.assign(a.size(), 0.0);
    Lc.assign(KG, 0.0);
    L0.assign(KG, 0.0);
    base.assign(in.G, 0.0);
    lz.assign(in.B, 0.0);
    pb.assign(static_cast<size_t>(std::max(in.K, 1)) * in.B, 1.0);
    dq.assign(pb.size(), 0.0);
    J.assign(static_cast<size_t>(in.G) * in.B, 0.0);
    Pg.assign(in.G, 0.0);
    Pb.assign(in.B, 0.0);
    R.assign(in.G, 0.0);
    E.assign(in.B, 0.0);
    if (in.grad) {
      M.assign(KG * in.d, 0.0);
      gRho.assign(static_cast<size_t>(in.m) * in.L, 0.0);
    }
  }
};

inline bool zero_inflated(const Input& in, int k) { return in.slot[k] > 0; }

// pb_ik(b) and, with zero factors, dpb/dq; pb is stored per outcome k.
inline void zero_probs(const Input& in, int i, Work& s) {
  for (int k = 0; k < in.K; ++k) {
    if (!zero_inflated(in, k)) continue;
    const double zp = in.zpar[i + static_cast<size_t>(k) * in.n];
    double* pk = &s.pb[static_cast<size_t>(k) * in.B];
    double* dk = &s.dq[static_cast<size_t>(k) * in.B];
    if (in.zero != kZeroFactor) {
      pk[0] = zp;
      dk[0] = 0.0;
      continue;
    }
    const int row = in.slot[k] - 1;
    double r2 = 0.0;
    for (int l = 0; l < in.L; ++l) r2 += in.Rho[row + l * in.m] * in.Rho[row + l * in.m];
    const double r = std::sqrt(std::max(1.0 - r2, 0.0));
    for (int b = 0; b < in.B; ++b) {
      double proj = 0.0;
      for (int l = 0; l < in.L; ++l) proj += in.Rho[row + l * in.m] * in.v[b + l * in.B];
      const double z = (zp - proj) / r;
      pk[b] = travo_normal::Phi(z);
      dk[b] = travo_normal::phi(z) / r;
    }
  }
}

// Conditional likelihood at every node: out[g] = sum_c a[c] W(g, c).
inline void project(const double* a, const double* Wk, int G, int d, double* out) {
  for (int g = 0; g < G; ++g) {
    const double* Wg = Wk + static_cast<size_t>(g) * d;
    double acc = 0.0;
    for (int c = 0; c < d; ++c) acc += a[c] * Wg[c];
    out[g] = acc;
  }
}

// Adjoint of the cells of one outcome: adj[c] = a[c] sum_g R(g) W(g, c) (written
// with stride n), and with `grad` M(g, c) += R(g) a[c].
inline void chain_cells(const double* a, const double* R, const double* Wk, int G, int d,
                        double* adj, int n, double* Mk) {
  for (int c = 0; c < d; ++c) {
    double acc = 0.0;
    for (int g = 0; g < G; ++g) acc += R[g] * Wk[static_cast<size_t>(g) * d + c];
    adj[static_cast<size_t>(c) * n] = a[c] * acc;
  }
  for (int g = 0; g < G; ++g) {
    if (R[g] == 0.0) continue;
    double* Mg = Mk + static_cast<size_t>(g) * d;
    for (int c = 0; c < d; ++c) Mg[c] += R[g] * a[c];
  }
}

// Adjoints of observation i from its posterior over the node pairs (s.J, s.Pg,
// s.Pb normalised by observation()): cell adjoints, zero-part gradients and the
// node-cell accumulators.
inline void observation_gradient(const Input& in, const std::vector<double>& W, int i, Work& s,
                                 const Output& out) {
  const int K = in.K, G = in.G, B = in.B, d = in.d, n = in.n;
  for (int k = 0; k < K; ++k) {
    const bool zi = zero_inflated(in, k);
    const int yk = in.y[i + static_cast<size_t>(k) * n];
    const double* Wk = &W[static_cast<size_t>(k) * G * d];
    double* Mk = &s.M[static_cast<size_t>(k) * G * d];
    const double* pbk = &s.pb[static_cast<size_t>(k) * B];
    std::fill(s.E.begin(), s.E.end(), 0.0);
    if (!zi || yk > 0) {
      // d log L / d Lc(g) = Pg(g) / Lc(g); d log L / d pb(b) = Pb(b) / pb(b)
      const double* Lk = &s.Lc[static_cast<size_t>(k) * G];
      for (int g = 0; g < G; ++g) s.R[g] = Lk[g] > 0.0 ? s.Pg[g] / Lk[g] : 0.0;
      chain_cells(&s.a[static_cast<size_t>(k) * d], s.R.data(), Wk, G, d,
                  out.adj[k] + i, n, Mk);
      if (zi)
        for (int b = 0; b < B; ++b) s.E[b] = pbk[b] > 0.0 ? s.Pb[b] / pbk[b] : 0.0;
    } else {
      // F = 1 - pb + pb L0: d log F / d L0 = pb / F, d log F / d pb = (L0 - 1) / F
      const double* L0k = &s.L0[static_cast<size_t>(k) * G];
      std::fill(s.R.begin(), s.R.end(), 0.0);
      for (int b = 0; b < B; ++b)
        for (int g = 0; g < G; ++g) {
          const double F = 1.0 - pbk[b] + pbk[b] * L0k[g];
          if (!(F > 0.0)) continue;
          const double q = s.J[static_cast<size_t>(b) * G + g] / F;
          s.R[g] += q * pbk[b];
          s.E[b] += q * (L0k[g] - 1.0);
        }
      chain_cells(&s.a0[static_cast<size_t>(k) * d], s.R.data(), Wk, G, d,
                  out.adj0[k] + i, n, Mk);
    }
    if (!zi) continue;
    double* gz = out.gzero + i + static_cast<size_t>(k) * n;
    if (in.zero != kZeroFactor) {
      *gz = s.E[0];
      continue;
    }
    // pb = Phi(z), z = (q - Rho_k v_b) / r: dz/dq = 1/r,
    // dz/dRho_kl = (z Rho_kl / r - v_bl) / r
    const int row = in.slot[k] - 1;
    double r2 = 0.0;
    for (int l = 0; l < in.L; ++l) r2 += in.Rho[row + l * in.m] * in.Rho[row + l * in.m];
    const double r = std::sqrt(std::max(1.0 - r2, 0.0));
    const double q = in.zpar[i + static_cast<size_t>(k) * n];
    double gq = 0.0;
    for (int b = 0; b < B; ++b) {
      const double e = s.E[b] * s.dq[static_cast<size_t>(k) * B + b];  // dlogL/dz / r
      if (e == 0.0) continue;
      gq += e;
      double proj = 0.0;
      for (int l = 0; l < in.L; ++l) proj += in.Rho[row + l * in.m] * in.v[b + l * in.B];
      const double z = (q - proj) / r;
      for (int l = 0; l < in.L; ++l)
        s.gRho[row + static_cast<size_t>(l) * in.m] +=
            e * (z * in.Rho[row + l * in.m] / r - in.v[b + l * in.B]);
    }
    *gz = gq;
  }
}

// Log-likelihood, posterior means and adjoints of observation i.
inline void observation(const Input& in, const std::vector<double>& W, int i, Work& s,
                        const Output& out) {
  const int K = in.K, G = in.G, B = in.B, d = in.d, n = in.n;
  const double logd = std::log(static_cast<double>(d));
  double off = 0.0;  // log of the factors divided out of the linear products
  std::fill(s.base.begin(), s.base.end(), 1.0);
  std::fill(s.lz.begin(), s.lz.end(), 0.0);
  zero_probs(in, i, s);
  // separable factors: outcomes without zero part, and positive counts of
  // zero-inflated outcomes (pb(b) Lc(g))
  for (int k = 0; k < K; ++k) {
    const bool zi = zero_inflated(in, k);
    const int yk = in.y[i + static_cast<size_t>(k) * n];
    const double* Wk = &W[static_cast<size_t>(k) * G * d];
    if (zi && yk == 0) {
      double* a0 = &s.a0[static_cast<size_t>(k) * d];
      for (int c = 0; c < d; ++c)
        a0[c] = d * std::exp(in.logP0[k][i + static_cast<size_t>(c) * n]);
      project(a0, Wk, G, d, &s.L0[static_cast<size_t>(k) * G]);
      continue;
    }
    const double* lp = in.logP[k];
    double mx = -INFINITY;
    for (int c = 0; c < d; ++c) mx = std::max(mx, lp[i + static_cast<size_t>(c) * n]);
    if (!std::isfinite(mx)) {
      out.logLi[i] = -INFINITY;
      return;
    }
    double* a = &s.a[static_cast<size_t>(k) * d];
    for (int c = 0; c < d; ++c) a[c] = std::exp(lp[i + static_cast<size_t>(c) * n] - mx);
    off += mx + logd;
    double* Lk = &s.Lc[static_cast<size_t>(k) * G];
    project(a, Wk, G, d, Lk);
    double top = 0.0;
    for (int g = 0; g < G; ++g) {
      s.base[g] *= Lk[g];
      top = std::max(top, s.base[g]);
    }
    if (top < 1e-200 && top > 0.0) {
      for (int g = 0; g < G; ++g) s.base[g] /= top;
      off += std::log(top);
    }
    if (zi)
      for (int b = 0; b < B; ++b) s.lz[b] += std::log(s.pb[static_cast<size_t>(k) * B + b]);
  }
  double lzmax = -INFINITY;
  for (int b = 0; b < B; ++b) lzmax = std::max(lzmax, s.lz[b]);
  // joint weights over (g, b): the zero counts of zero-inflated outcomes are not
  // separable and multiply in per node pair
  double total = 0.0;
  for (int b = 0; b < B; ++b) {
    const double zb = in.u[b] * std::exp(s.lz[b] - lzmax);
    for (int g = 0; g < G; ++g) {
      double f = in.w[g] * s.base[g] * zb;
      for (int k = 0; k < K && f != 0.0; ++k) {
        if (!zero_inflated(in, k) || in.y[i + static_cast<size_t>(k) * n] != 0) continue;
        const double pbk = s.pb[static_cast<size_t>(k) * B + b];
        f *= 1.0 - pbk + pbk * s.L0[static_cast<size_t>(k) * G + g];
      }
      s.J[static_cast<size_t>(b) * G + g] = f;
      total += f;
    }
  }
  if (!(total > 0.0) || !std::isfinite(total)) {
    out.logLi[i] = total > 0.0 ? INFINITY : -INFINITY;
    return;
  }
  out.logLi[i] = std::log(total) + off + lzmax;
  // posterior over the node pairs and its margins
  std::fill(s.Pg.begin(), s.Pg.end(), 0.0);
  std::fill(s.Pb.begin(), s.Pb.end(), 0.0);
  for (int b = 0; b < B; ++b)
    for (int g = 0; g < G; ++g) {
      double& jj = s.J[static_cast<size_t>(b) * G + g];
      jj /= total;
      s.Pg[g] += jj;
      s.Pb[b] += jj;
    }
  for (int j = 0; j < in.p; ++j) {
    double acc = 0.0;
    for (int g = 0; g < G; ++g) acc += s.Pg[g] * in.x[g + static_cast<size_t>(j) * G];
    out.scores[i + static_cast<size_t>(j) * n] = acc;
  }
  for (int l = 0; l < in.L; ++l) {
    double acc = 0.0;
    for (int b = 0; b < B; ++b) acc += s.Pb[b] * in.v[b + static_cast<size_t>(l) * B];
    out.zscores[i + static_cast<size_t>(l) * n] = acc;
  }
  if (in.grad) observation_gradient(in, W, i, s, out);
}

// d log L / d Psi_k from the node-cell accumulators: sum_{g,c} M(g, c) dW(g, c).
inline void psi_gradient(const Input& in, const std::vector<double>& M,
                         const std::vector<double>& dW, double* gPsi) {
  const int K = in.K, G = in.G, d = in.d, p = in.p;
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < p; ++j) {
      double acc = 0.0;
      for (size_t gc = 0; gc < static_cast<size_t>(G) * d; ++gc)
        acc += M[static_cast<size_t>(k) * G * d + gc] *
               dW[(static_cast<size_t>(k) * G * d + gc) * p + j];
      gPsi[k + static_cast<size_t>(j) * K] = acc;
    }
}

}  // namespace fit_grid

#endif  // TRAVO_FIT_GRID_H
