// Conditional Hermite pipeline, last stages (boundaries): the Gaussian state of
// each observation, the reweighted corrections of the per-node tables, and the
// final log-likelihood with its gradient with respect to the loadings.  The
// per-observation cores live in hermite_stages.h, shared with the fused pipeline.
#include <RcppArmadillo.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boundary.h"
#include "hermite_stages.h"
#include "parallel.h"

using namespace hermite_stages;

namespace {

// Runs the per-observation cores over raw column-major pointers in three exported steps, once the
// shapes have been checked and the outputs allocated. The state step turns Psi and C0, C1, C2 into
// logbase, mux, varx, mu and Vpack; the reweighting step combines logbase, mux and varx with node
// tables into the CORR matrices; the finishing step adds the CORR row sums to logbase and can form
// the gradient. Nothing is kept between calls, so the caller carries each result to the next step
// and must pass the same Psi and coefficients throughout. Workers use their own scratch or slot,
// and these are merged on the calling thread in worker order.
bool same_shape(const arma::mat& M, arma::uword r, arma::uword c) {
  return M.n_rows == r && M.n_cols == c;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List hermite_state_cpp(const arma::mat& Psi, const arma::mat& C0, const arma::mat& C1,
                             const arma::mat& C2, double tiny_r, int threads) {
  std::vector<double> r, U;
  // r and U start empty and are filled here with the row norms and unit directions, so their data
  // pointers may be taken only after this call.
  if (!unit_rows(Psi.memptr(), Psi.n_rows, Psi.n_cols, tiny_r, r, U)) Rcpp::stop("hermite_state_cpp: loading-row norm <= tiny_r.");
  const int n = C0.n_rows, K = Psi.n_rows, L = Psi.n_cols;
  // C0 sets the number of observations and Psi the number of outcomes. The core sees bare pointers
  // without sizes, so a mismatch has to stop here.
  if (C0.n_cols != Psi.n_rows || !same_shape(C1, C0.n_rows, C0.n_cols) ||
      !same_shape(C2, C0.n_rows, C0.n_cols))
    Rcpp::stop("hermite_state_cpp: coefficient matrices must be n by nrow(Psi).");

  // Vpack holds an L by L matrix flattened into each observation's row: L = 3 gives 9 columns.
  Rcpp::NumericMatrix logbase(n, 1), mux(n, K), varx(n, K), mu(n, L), Vpack(n, L * L);
  // Rcpp matrices start at zero, which could pass for a result. With NA in place first, an entry
  // the core does not write stays visibly missing.
  std::fill(logbase.begin(), logbase.end(), NA_REAL);
  std::fill(mux.begin(), mux.end(), NA_REAL);
  std::fill(varx.begin(), varx.end(), NA_REAL);
  std::fill(mu.begin(), mu.end(), NA_REAL);
  std::fill(Vpack.begin(), Vpack.end(), NA_REAL);

  // The fields are filled by position, so this order must follow the declaration of StateArgs. Two
  // swapped pointers of the same type would still compile.
  StateArgs A{n,           K,
              L,           Psi.memptr(),
              C0.memptr(), C1.memptr(),
              C2.memptr(), r.data(),
              U.data(),    logbase.begin(),
              mux.begin(), varx.begin(),
              mu.begin(),  Vpack.begin()};
  const int W = vorn_parallel::worker_count(n, threads);
  // One scratch per worker, built before the workers start and picked by index w, so no two
  // workers share a buffer and no lock is needed.
  std::vector<StateScratch> scratch(W, StateScratch(K, L));
  vorn_parallel::parallel_chunks(n, W, [&A, &scratch](int begin, int end, int w) {
    for (int i = begin; i < end; ++i) state_obs(A, scratch[w], i);
  });

  return Rcpp::List::create(Rcpp::Named("logbase") = logbase, Rcpp::Named("mux") = mux,
                            Rcpp::Named("varx") = varx, Rcpp::Named("mu") = mu,
                            Rcpp::Named("Vpack") = Vpack);
}

// [[Rcpp::export]]
Rcpp::List hermite_reweight_cpp(Rcpp::List LH_list, Rcpp::List dLH_list, Rcpp::List gpb_list,
                                const arma::mat& mux, const arma::mat& varx,
                                const arma::vec& logbase, const arma::mat& C0, const arma::mat& C1,
                                const arma::mat& C2, const arma::mat& D0, const arma::mat& D1,
                                const arma::mat& D2, const arma::vec& herm_x,
                                const arma::vec& herm_w, bool grad, bool gpb_direct,
                                double tiny_var, int threads) {
  const int n = mux.n_rows, K = mux.n_cols;
  // LH_list needs exactly one table per outcome, while the two lists below are checked entry by
  // entry as they are used.
  if (LH_list.size() != K) Rcpp::stop("hermite_reweight_cpp: LH_list length != k.");
  if (herm_x.n_elem != herm_w.n_elem)
    Rcpp::stop("hermite_reweight_cpp: herm_x/herm_w size mismatch.");
  const int G = herm_x.n_elem;
  bool shapes = same_shape(varx, n, K) && logbase.n_elem == mux.n_rows && same_shape(C0, n, K) &&
                same_shape(C1, n, K) && same_shape(C2, n, K);
  // D0, D1 and D2 are tested only for gradients; without them the caller may pass matrices of any
  // size, such as 0 by 0.
  if (grad) shapes = shapes && same_shape(D0, n, K) && same_shape(D1, n, K) && same_shape(D2, n, K);
  if (!shapes) Rcpp::stop("hermite_reweight_cpp: state and coefficient matrices must be n by k.");

  const bool want_gpb = grad && gpb_direct;
  Rcpp::NumericMatrix CORR(n, K), CORR_MU(n, K), CORR_VAR(n, K), CORR_R(n, K);
  // When the direct part is not requested, the result still carries a GPB_DIRECT entry, as a 0 by
  // 0 matrix.
  Rcpp::NumericMatrix GPB = want_gpb ? Rcpp::NumericMatrix(n, K) : Rcpp::NumericMatrix(0, 0);
  std::vector<double> lw(G);
  // lw is log(w exp(x^2 / 2)): the square cancels the exponent of the standard normal density at
  // the node. For x = 2 and w = 0.05 it is 2 - 2.996 = -0.996. The floor is the smallest normal
  // double, so a zero weight gives about -708.4 plus the square term, not -Inf.
  for (int g = 0; g < G; ++g)
    lw[g] = 0.5 * herm_x[g] * herm_x[g] + std::log(std::max(herm_w[g], 2.2250738585072014e-308));

  ReweightArgs A;
  A.out.resize(K);
  // Converting a list entry can create a new R object, for instance from an integer matrix, owned
  // by nothing but the loop's local variable. Holding it here keeps the raw pointers in A.out
  // valid until the workers are done.
  travo_boundary::Keep keep;
  for (int k = 0; k < K; ++k) {
    Rcpp::NumericMatrix LHk = LH_list[k];
    if (LHk.nrow() != n || LHk.ncol() != G)
      Rcpp::stop("hermite_reweight_cpp: LH dimension mismatch.");
    keep.hold(LHk);
    A.out[k].LH = LHk.begin();
    if (grad) {
      // The length test comes first, so a list that is too short is reported before its entry k is
      // read.
      if (dLH_list.size() <= k || Rf_isNull(dLH_list[k]))
        Rcpp::stop("hermite_reweight_cpp: missing dLH.");
      Rcpp::NumericMatrix dk = dLH_list[k];
      if (dk.nrow() != n || dk.ncol() != G)
        Rcpp::stop("hermite_reweight_cpp: dLH dimension mismatch.");
      keep.hold(dk);
      A.out[k].dLH = dk.begin();
    }
    // This table is optional: a short list or a NULL entry leaves the pointer of outcome k as it
    // was constructed, without an error.
    if (want_gpb && gpb_list.size() > k && !Rf_isNull(gpb_list[k])) {
      Rcpp::NumericMatrix gk = gpb_list[k];
      if (gk.nrow() == n && gk.ncol() == G) {  // other shapes are ignored
        keep.hold(gk);
        A.out[k].gpb = gk.begin();
      }
    }
  }
  A.n = n;
  A.K = K;
  A.G = G;
  A.mux = mux.memptr();
  A.varx = varx.memptr();
  A.logbase = logbase.memptr();
  A.C0 = C0.memptr();
  A.C1 = C1.memptr();
  A.C2 = C2.memptr();
  // These pointers may belong to matrices of unchecked size when grad is false, so the core may
  // follow them only under A.grad.
  A.D0 = D0.memptr();
  A.D1 = D1.memptr();
  A.D2 = D2.memptr();
  A.x = herm_x.memptr();
  A.lw = lw.data();
  A.grad = grad;
  A.gpb_direct = gpb_direct;
  A.tiny_var = tiny_var;
  A.CORR = CORR.begin();
  A.CORR_MU = CORR_MU.begin();
  A.CORR_VAR = CORR_VAR.begin();
  A.CORR_R = CORR_R.begin();
  // A null pointer, rather than the start of an empty matrix, tells the core that there is no
  // direct output.
  A.GPB = want_gpb ? GPB.begin() : nullptr;

  // row chunks, each over every outcome: even work whatever the outcomes' shares
  const int W = vorn_parallel::worker_count(n, threads);
  std::vector<MassSlot> slots(W);
  vorn_parallel::parallel_chunks(n, W, [&A, &slots, K](int begin, int end, int w) {
    // The totals build up in a local slot and are stored once at the end, so workers do not keep
    // writing to neighbouring elements of the shared vector.
    MassSlot acc;
    for (int k = 0; k < K; ++k) reweight_rows(A, k, begin, end, acc);
    slots[w] = acc;
  });

  MassSlot all;
  for (int w = 0; w < W; ++w) all.add(slots[w]);
  const double lm_max = all.lm_max, me_max = all.me_max, lm_sum = all.lm_sum,
               me_sum = all.me_sum, N = all.count;
  // With nothing counted, as for zero observations, the mean is reported as +Inf instead of the
  // NaN of 0 / 0.
  const double lm_mean = N < 1.0 ? R_PosInf : lm_sum / N;
  const double me_mean = N < 1.0 ? R_PosInf : me_sum / N;

  return Rcpp::List::create(
      Rcpp::Named("CORR") = CORR, Rcpp::Named("CORR_MU") = CORR_MU,
      Rcpp::Named("CORR_VAR") = CORR_VAR, Rcpp::Named("CORR_R") = CORR_R,
      Rcpp::Named("GPB_DIRECT") = GPB, Rcpp::Named("h2_logmass_max_abs") = lm_max,
      Rcpp::Named("h2_logmass_mean_abs") = lm_mean, Rcpp::Named("h2_mass_max_error") = me_max,
      Rcpp::Named("h2_mass_mean_error") = me_mean);
}

// [[Rcpp::export]]
Rcpp::List hermite_finish_cpp(const arma::mat& Psi, const arma::mat& C0, const arma::mat& C1,
                              const arma::mat& C2, const arma::mat& D0, const arma::mat& D1,
                              const arma::mat& D2, const arma::vec& logbase, const arma::mat& mux,
                              const arma::mat& varx, const arma::mat& mu, const arma::mat& Vpack,
                              const arma::mat& CORR, const arma::mat& CORR_MU,
                              const arma::mat& CORR_VAR, const arma::mat& CORR_R,
                              const arma::vec& obs_weights, bool grad, double tiny_r, int threads) {
  std::vector<double> r, U;
  if (!unit_rows(Psi.memptr(), Psi.n_rows, Psi.n_cols, tiny_r, r, U)) Rcpp::stop("hermite_finish_cpp: loading-row norm <= tiny_r.");
  const int K = Psi.n_rows, L = Psi.n_cols;
  // row sums of the corrections, columns added in order; a length that
  // disagrees with logbase is Armadillo's addition error
  arma::vec rs(CORR.n_rows, arma::fill::zeros);
  for (arma::uword c = 0; c < CORR.n_cols; ++c) rs += CORR.col(c);
  // Log-likelihood of each observation: logbase -3.2 with corrections 0.1 and -0.05 gives -3.15.
  // obs_weights do not enter it.
  const arma::vec lv = rs + logbase;
  const int n = C0.n_rows;
  // CORR is checked even without gradients, since lv has its row count. This must precede the copy
  // into log_value, which has room for n values.
  bool shapes = same_shape(CORR, n, K);
  if (grad)
    shapes = shapes && same_shape(C1, n, K) && same_shape(C2, n, K) && same_shape(D0, n, K) &&
             same_shape(D1, n, K) && same_shape(D2, n, K) && same_shape(mux, n, K) &&
             same_shape(varx, n, K) && same_shape(mu, n, L) &&
             same_shape(Vpack, n, static_cast<arma::uword>(L) * L) && same_shape(CORR_MU, n, K) &&
             same_shape(CORR_VAR, n, K) && same_shape(CORR_R, n, K);
  if (!shapes)
    Rcpp::stop("hermite_finish_cpp: coefficient and state matrices must match Psi and C0.");

  Rcpp::NumericMatrix log_value(n, 1);
  std::copy(lv.begin(), lv.end(), log_value.begin());
  // All three start at zero and are returned that way when grad is false.
  Rcpp::NumericMatrix grad_Psi(K, L), adj_c1(n, K), adj_c2(n, K);
  if (grad) {
    // Filled by position, as in the state step. Weights whose length is not n are replaced by a
    // null pointer rather than raising an error.
    FinishArgs A{n,
                 K,
                 L,
                 Psi.memptr(),
                 r.data(),
                 U.data(),
                 C1.memptr(),
                 C2.memptr(),
                 D0.memptr(),
                 D1.memptr(),
                 D2.memptr(),
                 logbase.memptr(),
                 mux.memptr(),
                 varx.memptr(),
                 mu.memptr(),
                 Vpack.memptr(),
                 CORR_MU.memptr(),
                 CORR_VAR.memptr(),
                 CORR_R.memptr(),
                 obs_weights.n_elem == static_cast<arma::uword>(n) ? obs_weights.memptr() : nullptr,
                 adj_c1.begin(),
                 adj_c2.begin()};
    const int W = vorn_parallel::worker_count(n, threads);
    // Every observation adds to the whole K by L gradient, so each worker sums into its own acc;
    // the two adjoint matrices are written through the shared pointers in A.
    std::vector<FinishScratch> scratch(W, FinishScratch(K, L));
    vorn_parallel::parallel_chunks(n, W, [&A, &scratch](int begin, int end, int w) {
      for (int j = begin; j < end; ++j) finish_obs(A, scratch[w], j);
    });
    // acc has the column-major layout of grad_Psi: with K = 3, row 1 and column 1 (from 0) is
    // element 1 + 1 * 3 = 4. Another worker count groups the sums differently, so the last digits
    // can change.
    for (int w = 0; w < W; ++w)
      for (int i = 0; i < K * L; ++i) grad_Psi[i] += scratch[w].acc[i];
  }
  return Rcpp::List::create(Rcpp::Named("log_value") = log_value,
                            Rcpp::Named("grad_Psi") = grad_Psi, Rcpp::Named("adj_c1") = adj_c1,
                            Rcpp::Named("adj_c2") = adj_c2);
}
