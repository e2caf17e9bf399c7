// Exact cell probabilities of the six mixing families on the log scale, with
// their mu- and phi-derivatives (see exact_cells.h for the method).
//
// The calling thread validates the arguments, maps (mu, phi, var_power) to each
// observation's log-location and shape, and computes the cell boundaries (the
// quantiles of X, which need R's distribution functions) once per distinct
// shape.  Worker threads then integrate the cells, touching only plain memory;
// between blocks the calling thread checks for a user interrupt.
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "boundary.h"
#include "exact_cells.h"
#include "exact_setup.h"
#include "mixing_params.h"
#include "parallel.h"

namespace {

using exact_cells::Family;
using exact_cells::ShapeConst;
using namespace exact_setup;

// The argument checks of cell_log_exact_cpp, in the order of its messages;
// returns the parsed family.
Family check_exact_call(const std::string& family, const Rcpp::IntegerVector& z,
                        const Rcpp::NumericVector& mu, double phi, int d, double var_power,
                        const Rcpp::NumericVector& gl_nodes,
                        const Rcpp::NumericVector& gl_weights) {
  const Family fam = parse_family(family);
  if (mu.size() != z.size()) Rcpp::stop("length(mu) must equal length(z).");
  if (!std::isfinite(phi) || phi <= 0.0) Rcpp::stop("phi must be positive and finite.");
  if (d < 1) Rcpp::stop("d must be a positive integer.");
  if (d > 100000) Rcpp::stop("d must be at most 100000.");
  if (fam == exact_cells::kBetaprime) {
    if (!std::isfinite(var_power)) Rcpp::stop("var_power must be finite.");
  } else if (!(var_power == 1.0 || var_power == 2.0 || var_power == 3.0)) {
    Rcpp::stop("var_power must be one of 1, 2, or 3.");
  }
  if (gl_nodes.size() == 0 || gl_nodes.size() != gl_weights.size())
    Rcpp::stop("gl_nodes and gl_weights must be supplied and have the same length.");
  for (R_xlen_t j = 0; j < gl_nodes.size(); ++j) {
    if (!std::isfinite(gl_nodes[j]) || std::fabs(gl_nodes[j]) > 1.0 || !std::isfinite(gl_weights[j]) ||
        gl_weights[j] <= 0.0)
      Rcpp::stop("gl_nodes must lie in [-1, 1] and gl_weights must be positive and finite.");
  }
  const R_xlen_t n = z.size();
  if (n > 2147483647 || static_cast<double>(n) * d > 4.0e9) Rcpp::stop("n * d is too large.");
  return fam;
}

// Checks and maps every observation on the calling thread (no worker runs yet).
ExactSetup prepare_observations(Family fam, const Rcpp::IntegerVector& z,
                                const Rcpp::NumericVector& mu, double phi, int d, double var_power,
                                const exact_cells::Rule& rule, bool grad) {
  const R_xlen_t n = z.size();
  ExactSetup st;
  st.obs.resize(static_cast<size_t>(n));
  st.shape_of.resize(static_cast<size_t>(n));
  st.first_of.resize(static_cast<size_t>(n));
  st.nb = std::max(0, d - 1);
  std::unordered_map<std::uint64_t, int> shape_index;
  std::unordered_map<PairKey, int, PairHash> pair_index;
  for (R_xlen_t i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0xFFFF) Rcpp::checkUserInterrupt();
    const int zi = z[i];
    if (zi == NA_INTEGER || zi < 0) Rcpp::stop("z must contain nonnegative integers.");
    const double mi = mu[i];
    if (!std::isfinite(mi) || mi <= 0.0) Rcpp::stop("mu must contain positive finite values.");
    PairKey pk{zi, 0};
    std::memcpy(&pk.mu_bits, &mi, sizeof pk.mu_bits);
    const auto ins = pair_index.emplace(pk, static_cast<int>(i));
    st.first_of[i] = ins.first->second;
    if (!ins.second) continue;
    st.uniq.push_back(static_cast<int>(i));
    const Mapped m = map_params(fam, mi, phi, var_power);
    st.shape_of[i] = shape_slot(st, shape_index, fam, m.s, rule, d, grad);
    set_observation(st.obs[i], fam, zi, m);
  }
  for (int i : st.uniq) st.obs[i].S = &st.shapes[st.shape_of[i]];
  return st;
}

// The team run: the cells of every integrated observation, into rows i of the
// n x d outputs lp and (with grad) pm, pp.  Throws R's interrupt, after the
// workers have stopped, when the user interrupts.
void run_exact_team(const ExactSetup& st, const exact_cells::Rule& rule, int d, bool grad,
                    int threads, R_xlen_t n, double* lp, double* pm, double* pp) {
  const int nb = st.nb;
  const double* Wp = st.W.data();
  const double* DWp = st.DW.data();
  const exact_cells::Obs* op = st.obs.data();
  const int* sp = st.shape_of.data();
  const int* up = st.uniq.data();
  const bool stopped = vorn_parallel::parallel_blocks_interruptible(
      static_cast<int>(st.uniq.size()), 16, threads,
      [=](int b, int e, int) {
        for (int u = b; u < e; ++u) {
          const int i = up[u];
          const size_t off = static_cast<size_t>(sp[i]) * nb;
          exact_cells::observation_cells(op[i], rule, d, Wp + off, DWp + off, grad, lp + i,
                                         grad ? pm + i : nullptr, grad ? pp + i : nullptr, n);
        }
      },
      user_interrupted);
  if (stopped) throw Rcpp::internal::InterruptedException();
}

// Rows of the observations that repeat an earlier (count, mean) pair, copied from it.
void copy_repeated_rows(const ExactSetup& st, R_xlen_t n, int d, double* lp, double* pm,
                        double* pp) {
  if (st.uniq.size() == static_cast<size_t>(n)) return;
  double* outs[3] = {lp, pm, pp};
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
Rcpp::List cell_log_exact_cpp(std::string family, Rcpp::IntegerVector z, Rcpp::NumericVector mu,
                              double phi, int d, double var_power, Rcpp::NumericVector gl_nodes,
                              Rcpp::NumericVector gl_weights, bool grad, int threads) {
  const Family fam = check_exact_call(family, z, mu, phi, d, var_power, gl_nodes, gl_weights);
  const R_xlen_t n = z.size();
  const int m_rule = static_cast<int>(gl_nodes.size());
  const exact_cells::Rule rule{gl_nodes.begin(), gl_weights.begin(), m_rule,
                               exact_cells::is_gauss_legendre_20(gl_nodes.begin(), gl_weights.begin(), m_rule)};
  const ExactSetup st = prepare_observations(fam, z, mu, phi, d, var_power, rule, grad);

  Rcpp::NumericMatrix logP(n, d);
  Rcpp::NumericMatrix dmu, dphi;
  if (grad) {
    dmu = Rcpp::NumericMatrix(n, d);
    dphi = Rcpp::NumericMatrix(n, d);
  }
  double* lp = logP.begin();
  double* pm = grad ? dmu.begin() : nullptr;
  double* pp = grad ? dphi.begin() : nullptr;
  run_exact_team(st, rule, d, grad, threads, n, lp, pm, pp);
  copy_repeated_rows(st, n, d, lp, pm, pp);

  return Rcpp::List::create(Rcpp::Named("logP") = logP,
                            Rcpp::Named("dlogP_dmu") = grad ? Rcpp::RObject(dmu) : Rcpp::RObject(),
                            Rcpp::Named("dlogP_dphi") = grad ? Rcpp::RObject(dphi) : Rcpp::RObject());
}
