// Conditional Hermite pipeline fused over row blocks: for each block of rows the
// L0 grid, the Gaussian state, the reweighting and the finish run back to back on
// block-local tables, so the per-node tables (n x G per outcome) and the n x K
// coefficient and correction tables never exist whole.  The stages are the cores
// of the registered routines (hermite_blocks.h, hermite_stages.h), so each row's
// values are those of the chained routines; the gradient and the mass
// diagnostics are summed per worker and combined in worker order.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "hermite_blocks.h"
#include "hermite_inputs.h"
#include "hermite_stages.h"
#include "parallel.h"

namespace {

using hermite_blocks::idx_t;
using hermite_blocks::kBlockRows;

// What every worker reads.
struct Shared {
  const std::vector<hermite_blocks::Outcome>* out;
  hermite_blocks::Common C;
  const int* rows;
  int K, L, G;
  const double *Psi, *r, *U, *x, *lw, *W3;
  double tiny_var;
  double* log_value;
};

// One worker's block-local tables (row stride nb, the rows of the block at hand),
// its per-observation scratch and its slots (gradient accumulator in fin.acc).
struct Worker {
  hermite_blocks::Scratch grid;
  std::vector<double> LH, dLH, coef, logbase, mux, varx, mu, Vpack, corr, adj;
  hermite_stages::StateScratch st;
  hermite_stages::FinishScratch fin;
  hermite_stages::ReweightArgs rw;
  hermite_stages::MassSlot mass;

  Worker(const Shared& S, int dmax)
      : grid(dmax, std::max(S.G, 1)),
        LH(static_cast<size_t>(kBlockRows) * S.G * S.K),
        dLH(S.C.grad ? LH.size() : 0),
        coef(6 * static_cast<size_t>(kBlockRows) * S.K),
        logbase(kBlockRows),
        mux(static_cast<size_t>(kBlockRows) * S.K),
        varx(mux.size()),
        mu(static_cast<size_t>(kBlockRows) * S.L),
        Vpack(static_cast<size_t>(kBlockRows) * S.L * S.L),
        corr(4 * mux.size()),
        adj(2 * mux.size()),
        st(S.K, S.L),
        fin(S.K, S.L) {
    const idx_t KB = static_cast<idx_t>(kBlockRows) * S.K;
    rw.K = S.K;
    rw.G = S.G;
    rw.out.resize(S.K);
    for (int k = 0; k < S.K; ++k) {
      rw.out[k].LH = LH.data() + static_cast<idx_t>(k) * kBlockRows * S.G;
      if (S.C.grad) rw.out[k].dLH = dLH.data() + static_cast<idx_t>(k) * kBlockRows * S.G;
    }
    rw.mux = mux.data();
    rw.varx = varx.data();
    rw.logbase = logbase.data();
    rw.C0 = coef.data();
    rw.C1 = coef.data() + KB;
    rw.C2 = coef.data() + 2 * KB;
    rw.D0 = coef.data() + 3 * KB;
    rw.D1 = coef.data() + 4 * KB;
    rw.D2 = coef.data() + 5 * KB;
    rw.x = S.x;
    rw.lw = S.lw;
    rw.grad = S.C.grad;
    rw.gpb_direct = false;
    rw.tiny_var = S.tiny_var;
    rw.CORR = corr.data();
    rw.CORR_MU = corr.data() + KB;
    rw.CORR_VAR = corr.data() + 2 * KB;
    rw.CORR_R = corr.data() + 3 * KB;
    rw.GPB = nullptr;
  }
};

// Grid and state of the block's nb rows.
void grid_and_state(const Shared& S, Worker& w, int t0, int nb) {
  const int K = S.K, G = S.G, L = S.L;
  const hermite_stages::ReweightArgs& R = w.rw;
  const idx_t KB = static_cast<idx_t>(kBlockRows) * K;
  double* c = w.coef.data();
  for (int i = 0; i < K; ++i) {
    const idx_t at = static_cast<idx_t>(i) * nb;
    const idx_t lh = static_cast<idx_t>(i) * kBlockRows * G;
    hermite_blocks::GridTarget T{w.LH.data() + lh,   S.C.grad ? w.dLH.data() + lh : nullptr,
                                 nb,                 c + at,
                                 c + KB + at,        c + 2 * KB + at,
                                 c + 3 * KB + at,    c + 4 * KB + at,
                                 c + 5 * KB + at};
    hermite_blocks::grid_block(S.C, (*S.out)[i], S.W3, S.rows + t0, nb, T, w.grid);
  }
  const double na = std::numeric_limits<double>::quiet_NaN();
  std::fill(w.logbase.begin(), w.logbase.begin() + nb, na);
  std::fill(w.mux.begin(), w.mux.begin() + static_cast<idx_t>(nb) * K, na);
  std::fill(w.varx.begin(), w.varx.begin() + static_cast<idx_t>(nb) * K, na);
  std::fill(w.mu.begin(), w.mu.begin() + static_cast<idx_t>(nb) * L, na);
  std::fill(w.Vpack.begin(), w.Vpack.begin() + static_cast<idx_t>(nb) * L * L, na);
  const hermite_stages::StateArgs A{nb,          K,           L,           S.Psi,
                                    R.C0,        R.C1,        R.C2,        S.r,
                                    S.U,         w.logbase.data(), w.mux.data(), w.varx.data(),
                                    w.mu.data(), w.Vpack.data()};
  for (int j = 0; j < nb; ++j) hermite_stages::state_obs(A, w.st, j);
}

// Reweighting, log-likelihoods and gradient of the block's nb rows.
void reweight_and_finish(const Shared& S, Worker& w, int t0, int nb) {
  const int K = S.K, L = S.L;
  const idx_t KB = static_cast<idx_t>(kBlockRows) * K;
  for (int q = 0; q < 4; ++q)
    std::fill(w.corr.begin() + q * KB, w.corr.begin() + q * KB + static_cast<idx_t>(nb) * K, 0.0);
  w.rw.n = nb;
  for (int k = 0; k < K; ++k) hermite_stages::reweight_rows(w.rw, k, 0, nb, w.mass);
  // log value: the corrections summed over the outcomes in order, plus the base
  for (int j = 0; j < nb; ++j) {
    double s = 0.0;
    for (int k = 0; k < K; ++k) s += w.corr[j + static_cast<idx_t>(k) * nb];
    S.log_value[t0 + j] = s + w.logbase[j];
  }
  if (!S.C.grad) return;
  const hermite_stages::ReweightArgs& R = w.rw;
  const hermite_stages::FinishArgs F{nb,        K,         L,         S.Psi,      S.r,
                                     S.U,       R.C1,      R.C2,      R.D0,       R.D1,
                                     R.D2,      R.logbase, R.mux,     R.varx,     w.mu.data(),
                                     w.Vpack.data(), R.CORR_MU, R.CORR_VAR, R.CORR_R, nullptr,
                                     w.adj.data(), w.adj.data() + KB};
  for (int j = 0; j < nb; ++j) hermite_stages::finish_obs(F, w.fin, j);
}

}  // namespace

// Log-likelihood contributions of the rows obs_index and, with grad, the
// gradient with respect to Psi, of the conditional Hermite pipeline: the values
// of hermite_grid_L0_cpp, hermite_state_cpp, hermite_reweight_cpp (no direct
// branch-probability gradient) and hermite_finish_cpp chained on the same
// arguments, computed per row block without the intermediate tables.
// [[Rcpp::export]]
Rcpp::List hermite_pipeline_cpp(Rcpp::List I_y_list, Rcpp::List log_offset_y_list,
                                Rcpp::List I_0_list, Rcpp::List log_offset_0_list,
                                Rcpp::List Omega_list, Rcpp::List dOmega_dr_list,
                                Rcpp::List pb_list, Rcpp::List y0_list,
                                Rcpp::LogicalVector zero_inflation, Rcpp::IntegerVector obs_index,
                                Rcpp::NumericMatrix Psi, Rcpp::NumericVector herm_x,
                                Rcpp::NumericVector herm_w, double scale, bool grad, double eps,
                                double tiny_r, double tiny_var, int threads) {
  const int K = static_cast<int>(I_y_list.size());
  const int L = Psi.ncol();
  if (zero_inflation.size() != K || Psi.nrow() != K || L < 1 || obs_index.size() > INT_MAX ||
      herm_x.size() != herm_w.size() || herm_x.size() > INT_MAX)
    Rcpp::stop("hermite_pipeline_cpp: invalid dimensions.");
  std::vector<double> r, U;
  if (!hermite_stages::unit_rows(Psi.begin(), K, L, tiny_r, r, U))
    Rcpp::stop("hermite_pipeline_cpp: loading-row norm <= tiny_r.");
  const int G = static_cast<int>(herm_x.size());
  const std::vector<int> rows = zero_based_rows(obs_index);
  const int m = static_cast<int>(rows.size());
  GridInputs in;
  read_grid_inputs("hermite_pipeline_cpp", I_y_list, log_offset_y_list, I_0_list,
                   log_offset_0_list, Omega_list, dOmega_dr_list, pb_list, y0_list,
                   zero_inflation, rows, G, grad, in);

  // node weights of the projections on 1, x and (x^2 - 1) / 2; log of w / phi(x)
  // up to a constant for the reweighting
  std::vector<double> W3(3 * static_cast<size_t>(G)), lw(G);
  for (int g = 0; g < G; ++g) {
    const double x = herm_x[g], w = herm_w[g];
    W3[g] = w;
    W3[G + g] = w * x;
    W3[2 * G + g] = (w * (x * x - 1.0)) / 2.0;
    lw[g] = 0.5 * x * x + std::log(std::max(w, 2.2250738585072014e-308));
  }
  Rcpp::NumericVector log_value(m);
  Rcpp::NumericMatrix grad_Psi(K, L);
  Shared S{&in.out,   {},       rows.data(), K,        L,         G,         Psi.begin(), r.data(),
           U.data(),  herm_x.begin(), lw.data(), W3.data(), tiny_var, log_value.begin()};
  S.C.scale = scale;
  S.C.grad = grad;
  S.C.L0 = std::log(eps);

  int dmax = 1;
  for (const auto& o : in.out) dmax = std::max(dmax, o.d);
  const int W = vorn_parallel::worker_count((m + kBlockRows - 1) / kBlockRows, threads);
  std::vector<Worker> workers;
  workers.reserve(W);
  for (int w = 0; w < W; ++w) workers.emplace_back(S, dmax);
  hermite_blocks::over_row_blocks(m, threads, [&S, &workers](int t0, int nb, int w) {
    grid_and_state(S, workers[w], t0, nb);
    reweight_and_finish(S, workers[w], t0, nb);
  });

  hermite_stages::MassSlot mass;
  for (int w = 0; w < W; ++w) {
    mass.add(workers[w].mass);
    if (grad)
      for (int i = 0; i < K * L; ++i) grad_Psi[i] += workers[w].fin.acc[i];
  }
  const double N = mass.count;
  return Rcpp::List::create(Rcpp::Named("log_value") = log_value,
                            Rcpp::Named("grad_Psi") = grad_Psi,
                            Rcpp::Named("mass_max_error") = mass.me_max,
                            Rcpp::Named("mass_mean_error") = N < 1.0 ? R_PosInf : mass.me_sum / N);
}
