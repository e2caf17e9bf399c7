// Cell probabilities of every outcome of a fit in one call: log P(Y = y, U in
// cell c) with its mu- and phi-derivatives for all K outcomes, integrated by one
// thread team (see fit_kernel.h for the accuracy and exact_cells.h for the
// method).
//
// The calling thread validates the arguments, maps each outcome's (mu, phi,
// var_power) to log-locations and shapes and computes the cell boundaries once
// per distinct shape (R's quantile functions); an outcome whose parameter map
// cannot be solved stops the set-up and is reported by index and message, as a
// value, so that the R side can raise a condition of its own class.  Workers then
// integrate the distinct (count, mean) pairs of all outcomes from one queue.
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "boundary.h"
#include "exact_cells.h"
#include "exact_setup.h"
#include "fit_kernel.h"
#include "mixing_params.h"
#include "parallel.h"

namespace {

using exact_cells::Family;
using exact_setup::ExactSetup;

// The 20-point Gauss-Legendre rule from the Kronrod table: the boundary polish
// runs the cell integrator exactly as cell_log_exact_cpp does with R's rule.
struct Legendre20 {
  double x[20], w[20];
  Legendre20() {
    int m = 0;
    for (const exact_cells::KronrodNode& k : exact_cells::kKronrod41) {
      if (k.wg == 0.0) continue;
      x[m] = k.x;
      w[m++] = k.wg;
      x[m] = -k.x;
      w[m++] = k.wg;
    }
  }
};

// Argument checks in the order of the messages; the parsed families go to fams.
void check_fit_cells_call(const Rcpp::CharacterVector& family, const Rcpp::IntegerMatrix& Y,
                          const Rcpp::NumericMatrix& mu, const Rcpp::NumericVector& phi, int d,
                          const Rcpp::NumericVector& var_power, double tol,
                          std::vector<Family>& fams) {
  const R_xlen_t K = Y.ncol();
  if (family.size() != K) Rcpp::stop("family must have one element per column of Y.");
  if (mu.nrow() != Y.nrow() || mu.ncol() != K) Rcpp::stop("mu must have the dimensions of Y.");
  if (phi.size() != K) Rcpp::stop("phi must have one element per column of Y.");
  if (var_power.size() != K) Rcpp::stop("var_power must have one element per column of Y.");
  fams.resize(static_cast<size_t>(K));
  for (R_xlen_t k = 0; k < K; ++k) {
    if (STRING_ELT(family, k) == NA_STRING)
      Rcpp::stop("family must be one of gamma, invgauss, lnorm, llogis, weibull, betaprime.");
    fams[k] = exact_setup::parse_family(Rcpp::as<std::string>(family[k]));
  }
  for (R_xlen_t k = 0; k < K; ++k)
    if (!std::isfinite(phi[k]) || phi[k] <= 0.0) Rcpp::stop("phi must be positive and finite.");
  for (R_xlen_t k = 0; k < K; ++k) {
    const double vp = var_power[k];
    if (fams[k] == exact_cells::kBetaprime) {
      if (!std::isfinite(vp)) Rcpp::stop("var_power must be finite.");
    } else if (!(vp == 1.0 || vp == 2.0 || vp == 3.0)) {
      Rcpp::stop("var_power must be one of 1, 2, or 3 for every family except betaprime.");
    }
  }
  if (d < 1) Rcpp::stop("d must be a positive integer.");
  if (d > 100000) Rcpp::stop("d must be at most 100000.");
  if (!(tol >= 1e-15 && tol <= 1e-3)) Rcpp::stop("tol must lie in [1e-15, 1e-3].");
  if (static_cast<double>(Y.nrow()) * d > 4.0e9) Rcpp::stop("nrow(Y) * d is too large.");
  if (static_cast<double>(Y.nrow()) * K > 2147483647.0)
    Rcpp::stop("nrow(Y) * ncol(Y) is too large.");
}

// Maps one outcome's observations (column k of Y and mu) and tabulates its
// shapes with their boundaries.  Returns the message of a parameter map that
// cannot be solved (null when all are), leaving the set-up incomplete.
const char* prepare_outcome(ExactSetup& st, Family fam, const int* z, const double* mu, R_xlen_t n,
                            double phi, int d, double var_power, const exact_cells::Rule& rule,
                            bool grad) {
  st.obs.resize(static_cast<size_t>(n));
  st.shape_of.resize(static_cast<size_t>(n));
  st.first_of.resize(static_cast<size_t>(n));
  st.nb = std::max(0, d - 1);
  std::unordered_map<std::uint64_t, int> shape_index;
  std::unordered_map<exact_setup::PairKey, int, exact_setup::PairHash> pair_index;
  for (R_xlen_t i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0xFFFF) Rcpp::checkUserInterrupt();
    const int zi = z[i];
    if (zi == NA_INTEGER || zi < 0) Rcpp::stop("Y must contain nonnegative integers.");
    const double mi = mu[i];
    if (!std::isfinite(mi) || mi <= 0.0) Rcpp::stop("mu must contain positive finite values.");
    exact_setup::PairKey pk{zi, 0};
    std::memcpy(&pk.mu_bits, &mi, sizeof pk.mu_bits);
    const auto ins = pair_index.emplace(pk, static_cast<int>(i));
    st.first_of[i] = ins.first->second;
    if (!ins.second) continue;
    st.uniq.push_back(static_cast<int>(i));
    exact_setup::Mapped m;
    if (const char* msg = exact_setup::map_params_msg(fam, mi, phi, var_power, m)) return msg;
    st.shape_of[i] = exact_setup::shape_slot(st, shape_index, fam, m.s, rule, d, grad, true);
    exact_setup::set_observation(st.obs[i], fam, zi, m);
  }
  for (int i : st.uniq) st.obs[i].S = &st.shapes[st.shape_of[i]];
  return nullptr;
}

// Output memory of one outcome (n x d, column-major), written by the workers.
struct OutcomeOut {
  double* lp;
  double* pm;
  double* pp;
};

// The team run over the integrated observations of all outcomes, listed as
// (outcome, row) pairs; throws R's interrupt after the workers have stopped.
void run_fit_team(const std::vector<ExactSetup>& setups, const std::vector<OutcomeOut>& outs,
                  const std::vector<int>& item_k, const std::vector<int>& item_i, int d, bool grad,
                  int threads, R_xlen_t n, const fit_kernel::Accuracy& A) {
  const ExactSetup* sp = setups.data();
  const OutcomeOut* op = outs.data();
  const int* ik = item_k.data();
  const int* ii = item_i.data();
  const bool stopped = vorn_parallel::parallel_blocks_interruptible(
      static_cast<int>(item_k.size()), 16, threads,
      [=](int b, int e, int) {
        for (int u = b; u < e; ++u) {
          const ExactSetup& st = sp[ik[u]];
          const OutcomeOut& o = op[ik[u]];
          const int i = ii[u];
          const size_t off = static_cast<size_t>(st.shape_of[i]) * st.nb;
          fit_kernel::observation_cells(st.obs[i], d, st.W.data() + off, st.DW.data() + off, grad,
                                        o.lp + i, grad ? o.pm + i : nullptr,
                                        grad ? o.pp + i : nullptr, n, A);
        }
      },
      exact_setup::user_interrupted);
  if (stopped) throw Rcpp::internal::InterruptedException();
}

// Rows repeating an earlier (count, mean) pair of their outcome, copied from it.
void copy_repeated(const ExactSetup& st, const OutcomeOut& o, R_xlen_t n, int d) {
  if (st.uniq.size() == static_cast<size_t>(n)) return;
  double* outs[3] = {o.lp, o.pm, o.pp};
  for (double* out : outs) {
    if (out == nullptr) continue;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (st.first_of[i] == i) continue;
      for (int k = 0; k < d; ++k) out[i + k * n] = out[st.first_of[i] + k * n];
    }
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List fit_cells_cpp(Rcpp::CharacterVector family, Rcpp::IntegerMatrix Y,
                         Rcpp::NumericMatrix mu, Rcpp::NumericVector phi, int d,
                         Rcpp::NumericVector var_power, bool grad, int threads, double tol) {
  std::vector<Family> fams;
  check_fit_cells_call(family, Y, mu, phi, d, var_power, tol, fams);
  const R_xlen_t n = Y.nrow();
  const int K = static_cast<int>(Y.ncol());
  static const Legendre20 gl;
  const exact_cells::Rule rule{gl.x, gl.w, 20, true};

  std::vector<ExactSetup> setups(static_cast<size_t>(K));
  for (int k = 0; k < K; ++k) {
    const char* msg = prepare_outcome(setups[k], fams[k], Y.begin() + static_cast<size_t>(k) * n,
                                      mu.begin() + static_cast<size_t>(k) * n, n, phi[k], d,
                                      var_power[k], rule, grad);
    if (msg != nullptr)
      return Rcpp::List::create(Rcpp::Named("cells") = R_NilValue, Rcpp::Named("failed") = k + 1,
                                Rcpp::Named("message") = std::string(msg));
  }

  Rcpp::List cells(K);
  std::vector<OutcomeOut> outs(static_cast<size_t>(K));
  std::vector<int> item_k, item_i;
  for (int k = 0; k < K; ++k) {
    Rcpp::NumericMatrix logP(n, d), dmu, dphi;
    if (grad) {
      dmu = Rcpp::NumericMatrix(n, d);
      dphi = Rcpp::NumericMatrix(n, d);
    }
    outs[k] = OutcomeOut{logP.begin(), grad ? dmu.begin() : nullptr, grad ? dphi.begin() : nullptr};
    cells[k] = Rcpp::List::create(
        Rcpp::Named("logP") = logP,
        Rcpp::Named("dlogP_dmu") = grad ? Rcpp::RObject(dmu) : Rcpp::RObject(),
        Rcpp::Named("dlogP_dphi") = grad ? Rcpp::RObject(dphi) : Rcpp::RObject());
    for (int i : setups[k].uniq) {
      item_k.push_back(k);
      item_i.push_back(i);
    }
  }
  run_fit_team(setups, outs, item_k, item_i, d, grad, threads, n, fit_kernel::accuracy(tol));
  for (int k = 0; k < K; ++k) copy_repeated(setups[k], outs[k], n, d);
  return Rcpp::List::create(Rcpp::Named("cells") = cells, Rcpp::Named("failed") = 0,
                            Rcpp::Named("message") = "");
}
