// Conditional Hermite pipeline, first stages: cell probabilities given a node of
// an outcome's standardized factor projection (interval kernel), per-node log
// mixture factors (count cache) and per-node log-likelihoods reduced to three
// Hermite coefficients (L0 grid).
//
// Outcome i's latent normal is r_i x + s_i e with s_i = sqrt(1 - r_i^2), so given
// the node x the latent variable falls in the cell (t_(k-1), t_k] with probability
// Phi(b) - Phi(a), a = (t_(k-1) - x r_i) / s_i and b = (t_k - x r_i) / s_i.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "boundary.h"
#include "hermite_inputs.h"
#include "normal.h"
#include "parallel.h"

namespace {

using hermite_blocks::idx_t;

// ---------------------------------------------------------------------------
// Interval kernel

struct IntervalArgs {
  // The first three arrays are read by all rows: U node values in x and the d0 - 1 finite cut
  // points in t_inner. The arrays r and s hold one value per row. All of them are borrowed, so the
  // R vectors behind them must outlive the workers.
  const double* x;
  int U;
  const double* t_inner;
  int d0;
  const double* r;
  const double* s;
  // per-row output addresses: P, log P, dlogP/dr, dP/dr, dP/dx
  std::vector<double*> P, logP, dlogP_dr, dP_dr, dP_dx;
};

// One row of the interval tables: every node j and cell k.
void interval_row(const IntervalArgs& A, int i) {
  // The kernel entry point floors s^2 at 1e-14, so s is at least 1e-7 and s3 at least about 1e-21.
  // The divisions below therefore do not meet a zero divisor, even for a loading norm just under
  // 1.
  const double r = A.r[i], s = A.s[i], s3 = s * s * s;
  const int d0 = A.d0;
  double* P = A.P[i];
  double* logP = A.logP[i];
  double* dlP = A.dlogP_dr[i];
  double* dPr = A.dP_dr[i];
  double* dPx = A.dP_dx[i];
  for (int j = 0; j < A.U; ++j) {
    const double x = A.x[j];
    for (int k = 0; k < d0; ++k) {
      // The first cell keeps a = -infinity and the last keeps b = +infinity, with zero derivatives
      // because these ends do not move. With d0 = 3 the cells are (-inf, t0], (t0, t1] and (t1,
      // inf), so both tests below hold only for the middle one.
      double a = -INFINITY, a_r = 0.0, a_x = 0.0;
      double b = INFINITY, b_r = 0.0, b_x = 0.0;
      if (k > 0) {
        // ds/dr = -r/s gives d(v/s)/dr = -x/s + v r / s^3
        const double v = A.t_inner[k - 1] - x * r;
        a = v / s;
        // Worked case: t = 1, x = 0.5, r = 0.6, s = 0.8 give v = 0.7 and a = 0.875. Then a_r =
        // -0.625 + 0.42 / 0.512 = 0.195, and a_x = -0.75.
        a_r = (-x) / s + (v * r) / s3;
        a_x = -r / s;
      }
      if (k < d0 - 1) {
        const double v = A.t_inner[k] - x * r;
        b = v / s;
        b_r = (-x) / s + (v * r) / s3;
        b_x = -r / s;
      }
      const double lp = travo_normal::log_interval_prob(a, b);
      // A cell of probability zero has log -infinity, which is kept in logP while P takes a plain
      // 0. A NaN log also gives P = 0.
      const double p = std::isfinite(lp) ? std::exp(lp) : 0.0;
      const double o = travo_normal::interval_prob_dr(a, b, a_r, b_r);
      // dP/dx is phi(b) b_x - phi(a) a_x. An infinite bound does not depend on x, so its term is
      // left out rather than evaluated at infinity.
      double t = std::isfinite(b) ? travo_normal::phi(b) * b_x : 0.0;
      if (std::isfinite(a)) t = t - travo_normal::phi(a) * a_x;
      // Tables are d0 x U in column-major order, one column per node: with d0 = 3, cell 1 of node
      // 2 is element 7. The products in hermite_blocks rely on this layout, since they read the
      // cells of a node contiguously.
      const R_xlen_t e = static_cast<R_xlen_t>(k) + static_cast<R_xlen_t>(j) * d0;
      P[e] = p;
      logP[e] = lp;
      // An infinite derivative is stored as 0, whereas a NaN is stored as it is. The log
      // derivative below takes 0 in both cases.
      dPr[e] = std::isinf(o) ? 0.0 : o;
      dPx[e] = std::isinf(t) ? 0.0 : t;
      // dlogP/dr is (dP/dr) / P. The test on p matters even where lp is finite: at lp = -800 the
      // exponential underflows to 0, and the quotient would be infinite or NaN.
      dlP[e] = (p > 0.0 && std::isfinite(o)) ? o / p : 0.0;
    }
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List hermite_interval_kernel_cpp(Rcpp::NumericMatrix Psi, Rcpp::NumericVector x,
                                       Rcpp::NumericVector t_inner, int d0, int threads) {
  // The d0 cells are separated by d0 - 1 inner cut points, so four cells need three values.
  // interval_row indexes t_inner without a check of its own.
  if (d0 <= 1 || t_inner.size() != static_cast<R_xlen_t>(d0) - 1)
    Rcpp::stop("hermite_interval_kernel_cpp: invalid d0/t_inner.");
  const R_xlen_t U = x.size();
  const int K = Psi.nrow(), L = Psi.ncol();
  if (U < 1 || K < 1 || L < 1) Rcpp::stop("hermite_interval_kernel_cpp: invalid dimensions.");
  if (U > INT_MAX) Rcpp::stop("hermite_interval_kernel_cpp: invalid dimensions.");

  Rcpp::NumericVector r(K), s(K);
  Rcpp::List OmegaT(K), logOmegaT(K), dlogOmegaT_dr(K), dOmegaT_dr(K), dOmegaT_dx(K);
  // Workers receive raw addresses only. R objects are created here on the calling thread, because
  // R's allocator and API must not be used from several threads at once.
  IntervalArgs A;
  A.x = x.begin();
  A.U = static_cast<int>(U);
  A.t_inner = t_inner.begin();
  A.d0 = d0;
  A.P.resize(K);
  A.logP.resize(K);
  A.dlogP_dr.resize(K);
  A.dP_dr.resize(K);
  A.dP_dx.resize(K);
  for (int i = 0; i < K; ++i) {
    double u = 0.0;
    // r_i is the Euclidean norm of loading row i: for (0.3, 0.4), u = 0.25, r = 0.5 and s = 0.866.
    for (int c = 0; c < L; ++c) u += Psi(i, c) * Psi(i, c);
    const double ri = std::sqrt(u);
    // Written as a negated conjunction so that a NaN loading, which fails every comparison, is
    // rejected together with norms of 1 or more.
    if (!(u >= 0.0 && std::isfinite(ri) && ri < 1.0))
      Rcpp::stop("hermite_interval_kernel_cpp: invalid loading row.");
    r[i] = ri;
    s[i] = std::sqrt(std::max(1.0 - u, 1e-14));
    // The matrices are declared inside the loop so that each outcome gets its own storage; an Rcpp
    // matrix is a handle, and one declared outside would be shared by all list entries. The lists
    // then keep the memory protected after m1 to m5 go out of scope, which keeps the stored
    // addresses valid.
    Rcpp::NumericMatrix m1(d0, A.U), m2(d0, A.U), m3(d0, A.U), m4(d0, A.U), m5(d0, A.U);
    OmegaT[i] = m1;
    logOmegaT[i] = m2;
    dlogOmegaT_dr[i] = m3;
    dOmegaT_dr[i] = m4;
    dOmegaT_dx[i] = m5;
    A.P[i] = m1.begin();
    A.logP[i] = m2.begin();
    A.dlogP_dr[i] = m3.begin();
    A.dP_dr[i] = m4.begin();
    A.dP_dx[i] = m5.begin();
  }
  A.r = r.begin();
  A.s = s.begin();

  const int W = vorn_parallel::worker_count(K, threads);
  // Row i writes to its own five tables and reads shared inputs that no worker changes, so the
  // rows need no locking and their order does not matter.
  vorn_parallel::parallel_chunks(K, W, [&A](int begin, int end, int) {
    for (int i = begin; i < end; ++i) interval_row(A, i);
  });

  return Rcpp::List::create(
      Rcpp::Named("Psi") = Psi, Rcpp::Named("r") = r, Rcpp::Named("s") = s,
      Rcpp::Named("OmegaT_list") = OmegaT, Rcpp::Named("logOmegaT_list") = logOmegaT,
      Rcpp::Named("dlogOmegaT_dr_list") = dlogOmegaT_dr,
      Rcpp::Named("dOmegaT_dr_list") = dOmegaT_dr, Rcpp::Named("dOmegaT_dx_list") = dOmegaT_dx);
}

// [[Rcpp::export]]
Rcpp::List hermite_count_cache_cpp(Rcpp::List I_y_list, Rcpp::List log_offset_y_list,
                                   Rcpp::List I_0_list, Rcpp::List log_offset_0_list,
                                   Rcpp::List Omega_list, Rcpp::List dOmega_dr_list,
                                   Rcpp::List dOmega_dx_list, Rcpp::LogicalVector zero_inflation,
                                   Rcpp::IntegerVector obs_index, double scale, bool grad,
                                   double eps, int threads) {
  const int K = static_cast<int>(I_y_list.size());
  if (zero_inflation.size() != K) Rcpp::stop("hermite_count_cache_cpp: zero_inflation mismatch.");
  bool any_zi = false;
  // The flag is compared as an integer, so an NA entry, which is a nonzero integer in R, counts as
  // zero-inflated here and where o.zi is set.
  for (int i = 0; i < K; ++i) any_zi = any_zi || zero_inflation[i] != 0;
  const char* short_msg = "hermite_count_cache_cpp: input list shorter than I_y_list.";
  need_length(log_offset_y_list, K, short_msg);
  need_length(Omega_list, K, short_msg);
  if (grad) {
    need_length(dOmega_dr_list, K, short_msg);
    need_length(dOmega_dx_list, K, short_msg);
  }
  // The zero-part lists are required only if some outcome uses them. Otherwise they may be empty,
  // since the loop below does not touch them.
  if (any_zi) {
    need_length(I_0_list, K, short_msg);
    need_length(log_offset_0_list, K, short_msg);
  }
  if (obs_index.size() > INT_MAX) Rcpp::stop("hermite_count_cache_cpp: dimension mismatch.");
  const std::vector<int> rows = zero_based_rows(obs_index);
  const int m = static_cast<int>(rows.size());

  // Entries start as NULL and stay so for tables that are not computed: derivatives without grad,
  // and zero parts of outcomes that are not zero-inflated.
  Rcpp::List logY(K), dlogY(K), dlogY_dx(K), log0(K), dlog0(K), dlog0_dx(K);
  // converted arguments stay alive (and protected) until the workers are done
  travo_boundary::Keep keep;
  std::vector<hermite_blocks::Outcome> out(K);
  // Value initialisation sets every table pointer to null, which later marks a table that was not
  // requested.
  std::vector<hermite_blocks::CacheTarget> tg(K, hermite_blocks::CacheTarget{});
  for (int i = 0; i < K; ++i) {
    hermite_blocks::Outcome& o = out[i];
    hermite_blocks::CacheTarget& T = tg[i];
    T.ld = m;
    // A matrix already stored as doubles is used in place, while an integer one is converted into
    // a new object that nothing but this handle protects. Hence the calls to keep.hold below.
    Rcpp::NumericMatrix Ai = I_y_list[i];
    Rcpp::NumericMatrix Bi = Omega_list[i];
    Rcpp::NumericVector ci = log_offset_y_list[i];
    if (Ai.ncol() != Bi.nrow() || ci.size() != Ai.nrow())
      Rcpp::stop("hermite_count_cache_cpp: dimension mismatch.");
    // gather_rows indexes the matrices and offsets with these rows unchecked, so this is the place
    // where a bad index is stopped.
    if (!rows_within(rows, Ai.nrow()))
      Rcpp::stop("hermite_count_cache_cpp: obs_index out of range.");
    o.n = Ai.nrow();
    o.d = Ai.ncol();
    // The number of nodes may differ between outcomes here; block_scratch sizes its buffers for
    // the largest.
    o.G = Bi.ncol();
    o.A = Ai.begin();
    o.B = Bi.begin();
    o.c = ci.begin();
    keep.hold(Ai);
    keep.hold(Bi);
    keep.hold(ci);
    // every element of the results is written by the blocks: no zero fill
    Rcpp::NumericMatrix ly(Rcpp::no_init(m, o.G));
    logY[i] = ly;
    T.logY = ly.begin();
    if (grad) {
      Rcpp::NumericMatrix Ei = dOmega_dr_list[i];
      Rcpp::NumericMatrix Fi = dOmega_dx_list[i];
      if (Ei.nrow() != Bi.nrow() || Ei.ncol() != Bi.ncol() || Fi.nrow() != Bi.nrow() ||
          Fi.ncol() != Bi.ncol())
        Rcpp::stop("hermite_count_cache_cpp: dOmega shape mismatch.");
      o.E = Ei.begin();
      o.F = Fi.begin();
      keep.hold(Ei);
      keep.hold(Fi);
      Rcpp::NumericMatrix g1(Rcpp::no_init(m, o.G)), g2(Rcpp::no_init(m, o.G));
      dlogY[i] = g1;
      dlogY_dx[i] = g2;
      T.dlogY = g1.begin();
      T.dlogY_dx = g2.begin();
    }
    o.zi = zero_inflation[i] != 0;
    if (o.zi) {
      Rcpp::NumericMatrix Zi = I_0_list[i];
      Rcpp::NumericVector vi = log_offset_0_list[i];
      // The zero part is multiplied with the same B, E and F and is gathered with the same n and d
      // as the count part, so its shape has to match exactly.
      if (Zi.nrow() != Ai.nrow() || Zi.ncol() != Ai.ncol() || vi.size() != Ai.nrow())
        Rcpp::stop("hermite_count_cache_cpp: zero-part shape mismatch.");
      o.Z = Zi.begin();
      o.v = vi.begin();
      keep.hold(Zi);
      keep.hold(vi);
      Rcpp::NumericMatrix z0(Rcpp::no_init(m, o.G));
      log0[i] = z0;
      T.log0 = z0.begin();
      if (grad) {
        Rcpp::NumericMatrix z1(Rcpp::no_init(m, o.G)), z2(Rcpp::no_init(m, o.G));
        dlog0[i] = z1;
        dlog0_dx[i] = z2;
        T.dlog0 = z1.begin();
        T.dlog0_dx = z2.begin();
      }
    }
  }
  hermite_blocks::Common C;
  C.scale = scale;
  C.grad = grad;
  // eps is given on the natural scale but used as a log: eps = 1e-300 gives a floor of about
  // -690.8, to which the row's offset is added.
  C.L0 = std::log(eps);

  // block_scratch derives its worker count from the same m and threads as over_row_blocks. Both
  // calls must keep the same arguments, or w could index past the end of scratch.
  std::vector<hermite_blocks::Scratch> scratch = hermite_blocks::block_scratch(out, m, threads);
  // With m = 150 the blocks start at 0, 64 and 128 and hold 64, 64 and 22 rows. Blocks cover
  // disjoint rows of the results, so workers do not write to the same element.
  hermite_blocks::over_row_blocks(m, threads, [&](int t0, int nb, int w) {
    for (int i = 0; i < K; ++i) {
      if (out[i].G == 0) continue;
      // A copy, because tg is shared by the workers and the pointers are about to be moved to the
      // first row of this block.
      hermite_blocks::CacheTarget T = tg[i];
      for (double** p : {&T.logY, &T.dlogY, &T.dlogY_dx, &T.log0, &T.dlog0, &T.dlog0_dx})
        if (*p) *p += t0;
      // Result row t belongs to position t of obs_index, not to the observation number, so a
      // repeated index simply gets its values computed again in its own row.
      hermite_blocks::cache_block(C, out[i], rows.data() + t0, nb, T, scratch[w]);
    }
  });

  return Rcpp::List::create(Rcpp::Named("logY") = logY, Rcpp::Named("dlogY") = dlogY,
                            Rcpp::Named("dlogY_dx") = dlogY_dx, Rcpp::Named("log0") = log0,
                            Rcpp::Named("dlog0") = dlog0, Rcpp::Named("dlog0_dx") = dlog0_dx);
}

// Reads and checks the L0-grid inputs of K outcomes at G nodes; every message
// starts with the routine's name `who`.
void read_grid_inputs(const char* who, const Rcpp::List& I_y_list,
                      const Rcpp::List& log_offset_y_list, const Rcpp::List& I_0_list,
                      const Rcpp::List& log_offset_0_list, const Rcpp::List& Omega_list,
                      const Rcpp::List& dOmega_dr_list, const Rcpp::List& pb_list,
                      const Rcpp::List& y0_list, const Rcpp::LogicalVector& zero_inflation,
                      const std::vector<int>& rows, int G, bool grad, GridInputs& in) {
  // zero_inflation is indexed up to K without a length check here; the caller has to make sure
  // that it has K entries.
  const int K = static_cast<int>(I_y_list.size());
  auto fail = [who](const char* what) { Rcpp::stop(std::string(who) + ": " + what); };
  bool any_zi = false;
  for (int i = 0; i < K; ++i) any_zi = any_zi || zero_inflation[i] != 0;
  const std::string short_msg = std::string(who) + ": input list shorter than I_y_list.";
  need_length(log_offset_y_list, K, short_msg.c_str());
  need_length(Omega_list, K, short_msg.c_str());
  if (grad) need_length(dOmega_dr_list, K, short_msg.c_str());
  if (any_zi) {
    need_length(I_0_list, K, short_msg.c_str());
    need_length(log_offset_0_list, K, short_msg.c_str());
    need_length(pb_list, K, short_msg.c_str());
    need_length(y0_list, K, short_msg.c_str());
  }
  // Fresh outcomes have null pointers, so E stays null without grad, and Z, v, p and y0 stay null
  // unless the outcome is zero-inflated.
  in.out.assign(K, hermite_blocks::Outcome{});
  for (int i = 0; i < K; ++i) {
    hermite_blocks::Outcome& o = in.out[i];
    o.G = G;
    Rcpp::NumericMatrix Ai = I_y_list[i];
    Rcpp::NumericMatrix Bi = Omega_list[i];
    Rcpp::NumericVector ci = log_offset_y_list[i];
    // Unlike in the count cache, all outcomes must have the same G nodes, because a single set of
    // node weights projects every one of them.
    if (Ai.ncol() != Bi.nrow() || Bi.ncol() != G) fail("Iy/Omega mismatch.");
    if (ci.size() != Ai.nrow()) fail("log offset length mismatch.");
    if (!rows_within(rows, Ai.nrow())) fail("obs_index out of range.");
    o.n = Ai.nrow();
    o.d = Ai.ncol();
    o.A = Ai.begin();
    o.B = Bi.begin();
    o.c = ci.begin();
    in.keep.hold(Ai);
    in.keep.hold(Bi);
    in.keep.hold(ci);
    if (grad) {
      Rcpp::NumericMatrix Ei = dOmega_dr_list[i];
      if (Ei.nrow() != Bi.nrow() || Ei.ncol() != Bi.ncol()) fail("dOmega shape mismatch.");
      o.E = Ei.begin();
      in.keep.hold(Ei);
    }
    o.zi = zero_inflation[i] != 0;
    if (!o.zi) continue;
    Rcpp::NumericMatrix Zi = I_0_list[i];
    Rcpp::NumericVector vi = log_offset_0_list[i];
    Rcpp::NumericVector pi = pb_list[i];
    // Logical values are stored as int, which is what o.y0 points to. A nonzero entry sends the
    // row to the zero mixture, and 0 to the positive part.
    Rcpp::LogicalVector yi = y0_list[i];
    if (Zi.nrow() != Ai.nrow() || Zi.ncol() != Ai.ncol() || vi.size() != Ai.nrow() ||
        pi.size() != Ai.nrow() || yi.size() != Ai.nrow())
      fail("zero-part shape mismatch.");
    o.Z = Zi.begin();
    o.v = vi.begin();
    o.p = pi.begin();
    o.y0 = yi.begin();
    // The outcomes keep bare pointers, so the holders live in `in` next to them. The caller must
    // keep `in` alive until the last block is done.
    in.keep.hold(Zi);
    in.keep.hold(vi);
    in.keep.hold(pi);
    in.keep.hold(yi);
  }
}

// [[Rcpp::export]]
Rcpp::List hermite_grid_L0_cpp(Rcpp::List I_y_list, Rcpp::List log_offset_y_list,
                               Rcpp::List I_0_list, Rcpp::List log_offset_0_list,
                               Rcpp::List Omega_list, Rcpp::List dOmega_dr_list, Rcpp::List pb_list,
                               Rcpp::List y0_list, Rcpp::LogicalVector zero_inflation,
                               Rcpp::IntegerVector obs_index, Rcpp::NumericMatrix node_weights,
                               double scale, bool grad, double eps, int threads) {
  const int K = static_cast<int>(I_y_list.size());
  const int G = node_weights.nrow();
  // The weights are read as three consecutive columns of G values from the start of the matrix, so
  // three columns are the minimum and further ones are ignored.
  if (node_weights.ncol() < 3 || zero_inflation.size() != K || obs_index.size() > INT_MAX)
    Rcpp::stop("hermite_grid_L0_cpp: invalid dimensions.");
  const std::vector<int> rows = zero_based_rows(obs_index);
  const int m = static_cast<int>(rows.size());
  GridInputs in;
  read_grid_inputs("hermite_grid_L0_cpp", I_y_list, log_offset_y_list, I_0_list,
                   log_offset_0_list, Omega_list, dOmega_dr_list, pb_list, y0_list,
                   zero_inflation, rows, G, grad, in);

  // every element of the results is written by the blocks (D0..D2 only with grad,
  // zero otherwise): no zero fill
  Rcpp::NumericMatrix C0(Rcpp::no_init(m, K)), C1(Rcpp::no_init(m, K)), C2(Rcpp::no_init(m, K));
  Rcpp::NumericMatrix D0 = grad ? Rcpp::NumericMatrix(Rcpp::no_init(m, K)) : Rcpp::NumericMatrix(m, K);
  Rcpp::NumericMatrix D1 = grad ? Rcpp::NumericMatrix(Rcpp::no_init(m, K)) : Rcpp::NumericMatrix(m, K);
  Rcpp::NumericMatrix D2 = grad ? Rcpp::NumericMatrix(Rcpp::no_init(m, K)) : Rcpp::NumericMatrix(m, K);
  Rcpp::List LH(K), dLH(K), FPB(K);
  std::vector<double*> lh_at(K, nullptr), dlh_at(K, nullptr);
  for (int i = 0; i < K; ++i) {
    Rcpp::NumericMatrix lh(Rcpp::no_init(m, G));
    LH[i] = lh;
    lh_at[i] = lh.begin();
    if (grad) {
      Rcpp::NumericMatrix dl(Rcpp::no_init(m, G));
      dLH[i] = dl;
      dlh_at[i] = dl.begin();
    }
  }
  const std::vector<hermite_blocks::Outcome>& out = in.out;
  hermite_blocks::Common C;
  C.scale = scale;
  C.grad = grad;
  C.L0 = std::log(eps);
  const double* W3 = node_weights.begin();
  double* coef[6] = {C0.begin(), C1.begin(), C2.begin(), D0.begin(), D1.begin(), D2.begin()};

  std::vector<hermite_blocks::Scratch> scratch = hermite_blocks::block_scratch(out, m, threads);
  hermite_blocks::over_row_blocks(m, threads, [&](int t0, int nb, int w) {
    for (int i = 0; i < K; ++i) {
      // Outcome i owns column i of the m x K coefficient matrices: with m = 150, i = 2 and t0 = 64
      // the block starts at element 364. The idx_t cast keeps i * m from overflowing int.
      const idx_t at = t0 + static_cast<idx_t>(i) * m;
      // LH and dLH are per-node tables with stride m, while the six coefficient slices are
      // contiguous within one column. The D addresses are passed even without grad, but grid_block
      // writes to them only when C.grad is set.
      hermite_blocks::GridTarget T{lh_at[i] + t0, grad ? dlh_at[i] + t0 : nullptr, m,
                                   coef[0] + at, coef[1] + at, coef[2] + at,
                                   coef[3] + at, coef[4] + at, coef[5] + at};
      hermite_blocks::grid_block(C, out[i], W3, rows.data() + t0, nb, T, scratch[w]);
    }
  });

  Rcpp::NumericMatrix dC1_dPB(m, K), dC2_dPB(m, K);
  return Rcpp::List::create(Rcpp::Named("C0") = C0, Rcpp::Named("C1") = C1, Rcpp::Named("C2") = C2,
                            Rcpp::Named("D0") = D0, Rcpp::Named("D1") = D1, Rcpp::Named("D2") = D2,
                            Rcpp::Named("LH") = LH, Rcpp::Named("dLH") = dLH,
                            Rcpp::Named("FPB") = FPB, Rcpp::Named("dC1_dPB") = dC1_dPB,
                            Rcpp::Named("dC2_dPB") = dC2_dPB);
}
