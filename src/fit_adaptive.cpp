// Per-site adaptive Gauss-Hermite evaluator of the fit objective.
//
// Site i integrates its likelihood over the count factors f ~ N(0, I_p) (and the
// zero factors h ~ N(0, I_L)) on a rule of its own: standard normal product
// nodes z_g of the order chosen for the site, moved to x_g = c_i + S_i z_g, with
// c_i and the lower-triangular S_i the site's placement (its posterior mean and
// the Cholesky factor of its posterior covariance).  The change of variable
//   int phi_p(f) F(f) df = int phi_p(z) [ |S_i| phi_p(c_i + S_i z) / phi_p(z) ] F(c_i + S_i z) dz
// is exact for any placement, so each site's rule is the standard rule with the
// weights w_g |S_i| exp(|z_g|^2 / 2 - |x_g|^2 / 2).  The placement is an input:
// held fixed, the value is a smooth function of the parameters and the
// gradient is exactly that of the rule used.  The caller re-places between
// optimiser runs and chooses each site's order from the difference of two
// consecutive orders.
//
// Per site the cell tables W_k(x_g, c) are built on the site's own nodes and the
// observation is evaluated as on a shared product grid (fit_grid.h); the
// loading gradient is accumulated per site.  Besides the value and the adjoints
// the routine returns each site's posterior mean and covariance of f (and h),
// from which the next placement is made.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fit_boundary.h"
#include "fit_grid.h"
#include "parallel.h"

namespace {

// A standard normal product rule: G nodes in `dim` dimensions (G x dim,
// column-major) and weights summing to one.
struct StdRule {
  const double* z = nullptr;
  const double* w = nullptr;
  int G = 0;
};

struct SiteInput {
  fit_grid::Input base;       // shared inputs; x, w, v, u, G, B set per site
  const double* center = nullptr;   // n x p
  const double* scale = nullptr;    // n x p^2 (lower-triangular S_i by columns)
  const double* zcenter = nullptr;  // n x L
  const double* zscale = nullptr;   // n x L^2
  const int* order = nullptr;       // n, 1-based rule index; 0 skips the site
  std::vector<StdRule> rules, zrules;
};

struct SiteOutput {
  fit_grid::Output base;
  double* cov = nullptr;   // n x p^2 posterior covariance of f
  double* zcov = nullptr;  // n x L^2 posterior covariance of h
  double* post = nullptr;  // posterior weight of every count node, site after site
  const R_xlen_t* post_at = nullptr;  // n: where site i's nodes start in post
};

struct SiteWork {
  fit_grid::Work w;
  fit_grid::NodeScratch sc;
  std::vector<double> W, dW;
  std::vector<double> x, wx, v, wv;  // the site's nodes and weights
  std::vector<double> gPsi;          // K x p accumulated over the worker's sites
};

// Nodes x = c + S z and weights w |S| exp(|z|^2/2 - |x|^2/2) of one site.
void place_rule(const StdRule& r, int dim, int n, int i, const double* center,
                const double* scale, std::vector<double>& x, std::vector<double>& wx) {
  const int G = r.G;
  double logdet = 0.0;
  for (int a = 0; a < dim; ++a)
    logdet += std::log(std::fabs(scale[i + static_cast<size_t>(a + a * dim) * n]));
  for (int g = 0; g < G; ++g) {
    double z2 = 0.0, x2 = 0.0;
    for (int a = 0; a < dim; ++a) {
      double xa = center[i + static_cast<size_t>(a) * n];
      for (int b = 0; b <= a; ++b)
        xa += scale[i + static_cast<size_t>(a + b * dim) * n] * r.z[g + static_cast<size_t>(b) * G];
      x[g + static_cast<size_t>(a) * G] = xa;
      const double za = r.z[g + static_cast<size_t>(a) * G];
      z2 += za * za;
      x2 += xa * xa;
    }
    wx[g] = r.w[g] * std::exp(logdet + 0.5 * (z2 - x2));
  }
}

// Posterior covariance sum_g P(g) (x_g - m)(x_g - m)' from the node posterior P.
void posterior_cov(const double* P, const double* x, int G, int dim, const double* mean, int n,
                   int i, double* cov) {
  for (int a = 0; a < dim; ++a)
    for (int b = 0; b <= a; ++b) {
      double acc = 0.0;
      const double ma = mean[i + static_cast<size_t>(a) * n];
      const double mb = mean[i + static_cast<size_t>(b) * n];
      for (int g = 0; g < G; ++g)
        acc += P[g] * (x[g + static_cast<size_t>(a) * G] - ma) * (x[g + static_cast<size_t>(b) * G] - mb);
      cov[i + static_cast<size_t>(a + b * dim) * n] = acc;
      cov[i + static_cast<size_t>(b + a * dim) * n] = acc;
    }
}

// The evaluator input of site i: its rule's nodes and weights placed (and the
// zero rule's, with zero factors) in the worker's scratch.
fit_grid::Input site_input(const SiteInput& in, int i, SiteWork& s) {
  fit_grid::Input si = in.base;
  const int ord = in.order[i];
  const StdRule& r = in.rules[ord - 1];
  si.G = r.G;
  place_rule(r, si.p, si.n, i, in.center, in.scale, s.x, s.wx);
  si.x = s.x.data();
  si.w = s.wx.data();
  if (si.zero == fit_grid::kZeroFactor) {
    const StdRule& zr = in.zrules[ord - 1];
    si.B = zr.G;
    place_rule(zr, si.L, si.n, i, in.zcenter, in.zscale, s.v, s.wv);
    si.v = s.v.data();
    si.u = s.wv.data();
  }
  return si;
}

// d log L_i / d Psi_kj = sum_{g,c} M(g, c) dW(g, c; j), added to g (K x p).
void add_psi_gradient(const fit_grid::Input& si, const std::vector<double>& M,
                      const std::vector<double>& dW, std::vector<double>& g) {
  for (int k = 0; k < si.K; ++k)
    for (int j = 0; j < si.p; ++j) {
      double acc = 0.0;
      const size_t o = static_cast<size_t>(k) * si.G * si.d;
      for (size_t gc = 0; gc < static_cast<size_t>(si.G) * si.d; ++gc)
        acc += M[o + gc] * dW[(o + gc) * si.p + j];
      g[k + static_cast<size_t>(j) * si.K] += acc;
    }
}

void site(const SiteInput& in, int i, SiteWork& s, const SiteOutput& out) {
  if (in.order[i] <= 0) {
    out.base.logLi[i] = NA_REAL;
    return;
  }
  const fit_grid::Input si = site_input(in, i, s);
  fit_grid::node_cells(si, s.W, s.dW, s.sc);
  const size_t KGd = static_cast<size_t>(si.K) * si.G * si.d;
  if (si.grad) std::fill(s.w.M.begin(), s.w.M.begin() + KGd, 0.0);
  fit_grid::observation(si, s.W, i, s.w, out.base);
  if (!std::isfinite(out.base.logLi[i])) return;
  if (out.post != nullptr)
    std::copy(s.w.Pg.begin(), s.w.Pg.begin() + si.G, out.post + out.post_at[i]);
  posterior_cov(s.w.Pg.data(), si.x, si.G, si.p, out.base.scores, si.n, i, out.cov);
  if (si.zero == fit_grid::kZeroFactor)
    posterior_cov(s.w.Pb.data(), si.v, si.B, si.L, out.base.zscores, si.n, i, out.zcov);
  if (si.grad) add_psi_gradient(si, s.w.M, s.dW, s.gPsi);
}

std::vector<StdRule> rule_views(const Rcpp::List& rules, int dim, const char* name) {
  std::vector<StdRule> out;
  for (R_xlen_t j = 0; j < rules.size(); ++j) {
    SEXP e = rules[j];
    if (!Rf_isNewList(e) || Rf_length(e) != 2)
      Rcpp::stop("'%s'[[%d]] must be a list(z, w).", name, static_cast<int>(j + 1));
    SEXP z = VECTOR_ELT(e, 0), w = VECTOR_ELT(e, 1);
    if (!Rf_isReal(z) || !Rf_isMatrix(z) || !Rf_isReal(w) || Rf_ncols(z) != dim ||
        Rf_nrows(z) != Rf_length(w) || Rf_length(w) < 1)
      Rcpp::stop("'%s'[[%d]] must hold a G x %d node matrix and G weights.", name,
                 static_cast<int>(j + 1), dim);
    const double* wp = REAL(w);
    const double* zp = REAL(z);
    for (R_xlen_t g = 0; g < Rf_length(w); ++g)
      if (!(wp[g] >= 0.0) || !std::isfinite(wp[g]))
        Rcpp::stop("'%s'[[%d]] has a weight that is not a finite non-negative number.", name,
                   static_cast<int>(j + 1));
    for (R_xlen_t g = 0; g < Rf_xlength(z); ++g)
      if (!std::isfinite(zp[g]))
        Rcpp::stop("'%s'[[%d]] has a node that is not finite.", name, static_cast<int>(j + 1));
    out.push_back(StdRule{zp, wp, Rf_length(w)});
  }
  return out;
}

// Largest dimension of a placement: its scale matrix has dim^2 columns, and
// dim^2 must not overflow an int.
constexpr int kMaxPlacementDim = 46340;

// The placement of every site: finite centres and lower-triangular scales with
// a non-zero diagonal.
void check_placement(const Rcpp::NumericMatrix& c, const Rcpp::NumericMatrix& S, int n, int dim,
                     const char* cname, const char* sname) {
  if (c.nrow() != n || c.ncol() != dim) Rcpp::stop("'%s' must be an n x %d matrix.", cname, dim);
  if (S.nrow() != n || S.ncol() != dim * dim)
    Rcpp::stop("'%s' must be an n x %d matrix.", sname, dim * dim);
  for (R_xlen_t j = 0; j < c.size(); ++j)
    if (!std::isfinite(c[j])) Rcpp::stop("'%s' must be finite.", cname);
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < dim; ++a) {
      const double sa = S(i, a + a * dim);
      if (!std::isfinite(sa) || sa == 0.0) Rcpp::stop("'%s' must have a non-zero diagonal.", sname);
      for (int b = 0; b <= a; ++b)
        if (!std::isfinite(S(i, a + b * dim))) Rcpp::stop("'%s' must be finite.", sname);
    }
}


// Several parameter points on one placement (the columns of a Hessian by
// differences).  Each point differs from a base in its cells, zero-part inputs
// and a few loading rows: per site the node cell tables are built once at the
// base loadings, and a point recomputes only the outcomes whose loading row
// differs from the base.
struct BatchSet {
  std::vector<const double*> logP;
  const double* zpar = nullptr;
  const double* Psi = nullptr;
  const double* Rho = nullptr;
  std::vector<int> moved;  // outcomes whose loading row differs from the base
};

struct BatchWork {
  SiteWork s;
  std::vector<double> W0, dW0;
  std::vector<std::vector<double>> gPsi, gRho;  // per point
};

void batch_site(const SiteInput& in, const std::vector<BatchSet>& sets, int i, BatchWork& bw,
                const std::vector<fit_grid::Output>& outs) {
  SiteWork& s = bw.s;
  const size_t J = sets.size();
  if (in.order[i] <= 0) {
    for (size_t j = 0; j < J; ++j) outs[j].logLi[i] = NA_REAL;
    return;
  }
  const fit_grid::Input si = site_input(in, i, s);
  fit_grid::node_cells(si, bw.W0, bw.dW0, s.sc);
  const size_t KGd = static_cast<size_t>(si.K) * si.G * si.d;
  for (size_t j = 0; j < J; ++j) {
    const BatchSet& set = sets[j];
    fit_grid::Input sj = si;
    sj.logP = set.logP.data();
    sj.logP0 = set.logP.data();
    sj.zpar = set.zpar;
    sj.Psi = set.Psi;
    sj.Rho = set.Rho;
    const std::vector<double>* W = &bw.W0;
    const std::vector<double>* dW = &bw.dW0;
    if (!set.moved.empty()) {
      s.W = bw.W0;
      s.dW = bw.dW0;
      for (int k : set.moved) fit_grid::node_cells(sj, s.W, s.dW, s.sc, k, k + 1);
      W = &s.W;
      dW = &s.dW;
    }
    std::fill(s.w.M.begin(), s.w.M.begin() + KGd, 0.0);
    std::swap(s.w.gRho, bw.gRho[j]);
    fit_grid::observation(sj, *W, i, s.w, outs[j]);
    std::swap(s.w.gRho, bw.gRho[j]);
    if (std::isfinite(outs[j].logLi[i])) add_psi_gradient(sj, s.w.M, *dW, bw.gPsi[j]);
  }
}

// A real matrix of the given size whose rows have squared norm below 1.
const double* batch_matrix(SEXP e, int rows, int cols, bool ball, int j, const char* name) {
  if (!Rf_isReal(e) || !Rf_isMatrix(e) || Rf_nrows(e) != rows || Rf_ncols(e) != cols)
    Rcpp::stop("'sets'[[%d]]$%s must be a numeric %d x %d matrix.", j + 1, name, rows, cols);
  const double* x = REAL(e);
  if (ball)
    for (int a = 0; a < rows; ++a) {
      double r2 = 0.0;
      for (int b = 0; b < cols; ++b) r2 += x[a + static_cast<size_t>(b) * rows] * x[a + static_cast<size_t>(b) * rows];
      if (!(r2 < 1.0))
        Rcpp::stop("Every row of 'sets'[[%d]]$%s must have norm below 1.", j + 1, name);
    }
  return x;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List fit_adaptive_eval_cpp(Rcpp::List logP, Rcpp::IntegerMatrix Y, Rcpp::IntegerVector slot,
                                 int zero_kind, Rcpp::NumericMatrix zpar, Rcpp::NumericMatrix Psi,
                                 Rcpp::NumericMatrix Rho, Rcpp::NumericMatrix center,
                                 Rcpp::NumericMatrix scale, Rcpp::NumericMatrix zcenter,
                                 Rcpp::NumericMatrix zscale, Rcpp::IntegerVector order,
                                 Rcpp::List rules, Rcpp::List zrules, Rcpp::NumericVector t_inner,
                                 int d, bool grad, int threads, bool node_weights = false) {
  const fit_boundary::Sizes dims = fit_boundary::check_head(Y, t_inner, d, zero_kind, slot, Psi);
  const int n = dims.n, K = dims.K, p = dims.p;
  if (p > kMaxPlacementDim) Rcpp::stop("'Psi' must have at most %d columns.", kMaxPlacementDim);
  fit_boundary::check_rows_below_one(Psi, "Every row of 'Psi' must have norm below 1.");
  const int m = Rho.nrow(), L = zero_kind == 2 ? Rho.ncol() : 0;
  if (zero_kind == 2) {
    if (L > kMaxPlacementDim) Rcpp::stop("'Rho' must have at most %d columns.", kMaxPlacementDim);
    fit_boundary::check_rows_below_one(Rho, "Every row of 'Rho' must have norm below 1.");
  }
  const std::vector<bool> all(K, true);
  fit_boundary::check_outcomes(Y, slot, zero_kind, m, zpar);
  std::vector<const double*> lp = fit_boundary::matrix_views(logP, "logP", K, n, d, all);
  check_placement(center, scale, n, p, "center", "scale");
  if (zero_kind == 2) check_placement(zcenter, zscale, n, L, "zcenter", "zscale");
  SiteInput in;
  in.rules = rule_views(rules, p, "rules");
  if (zero_kind == 2) {
    in.zrules = rule_views(zrules, L, "zrules");
    if (in.zrules.size() != in.rules.size())
      Rcpp::stop("'zrules' must have as many rules as 'rules'.");
  }
  if (order.size() != n) Rcpp::stop("'order' must have n entries.");
  for (int i = 0; i < n; ++i)
    if (order[i] == NA_INTEGER || order[i] < 0 || order[i] > static_cast<int>(in.rules.size()))
      Rcpp::stop("'order' must hold rule indices (0 to skip a site).");
  int Gmax = 1, Bmax = 1;
  for (const auto& r : in.rules) Gmax = std::max(Gmax, r.G);
  for (const auto& r : in.zrules) Bmax = std::max(Bmax, r.G);

  Rcpp::NumericVector logLi(n);
  Rcpp::NumericMatrix scores(n, p), zscores(n, L), cov(n, p * p), zcov(n, L * L);
  Rcpp::NumericMatrix gPsi(K, p), gzero(n, K), gRho(m, L);
  Rcpp::List adj(K);
  std::vector<double*> adjp(K, nullptr);
  if (grad)
    for (int k = 0; k < K; ++k) {
      Rcpp::NumericMatrix a(n, d);
      adj[k] = a;
      adjp[k] = REAL(adj[k]);
    }

  fit_grid::Input& b = in.base;
  b.n = n;
  b.K = K;
  b.d = d;
  b.p = p;
  b.L = L;
  b.B = 1;
  b.m = m;
  b.zero = static_cast<fit_grid::ZeroKind>(zero_kind);
  // a zero count's cells are its row's count cells: the zero part reads the
  // same matrices on the rows with a zero count
  b.logP = lp.data();
  b.logP0 = lp.data();
  b.y = INTEGER(Y);
  b.slot = INTEGER(slot);
  b.zpar = zero_kind != 0 ? REAL(zpar) : nullptr;
  b.Psi = REAL(Psi);
  b.Rho = zero_kind == 2 ? REAL(Rho) : nullptr;
  static const double one = 1.0;
  static const double none = 0.0;
  b.v = &none;
  b.u = &one;
  b.t = REAL(t_inner);
  b.grad = grad;
  in.center = REAL(center);
  in.scale = REAL(scale);
  in.zcenter = zero_kind == 2 ? REAL(zcenter) : nullptr;
  in.zscale = zero_kind == 2 ? REAL(zscale) : nullptr;
  in.order = INTEGER(order);

  SiteOutput out;
  out.base.logLi = REAL(logLi);
  // each row of an outcome is written once: by the count part, or by the zero
  // part on the zero rows of a zero-inflated outcome
  out.base.adj = adjp.data();
  out.base.adj0 = adjp.data();
  out.base.gzero = REAL(gzero);
  out.base.scores = REAL(scores);
  out.base.zscores = REAL(zscores);
  out.cov = REAL(cov);
  out.zcov = REAL(zcov);

  // posterior node weights of the count rules (0 where a site is skipped or
  // its likelihood is not finite), site after site
  std::vector<R_xlen_t> post_at(n, 0);
  R_xlen_t post_size = 0;
  for (int i = 0; i < n; ++i) {
    post_at[i] = post_size;
    if (order[i] > 0) post_size += in.rules[order[i] - 1].G;
  }
  Rcpp::NumericVector post(node_weights ? post_size : 0);
  if (node_weights) {
    out.post = REAL(post);
    out.post_at = post_at.data();
  }

  const int T = vorn_parallel::worker_count(n, threads);
  std::vector<SiteWork> work(T);
  fit_grid::Input sz = b;
  sz.G = Gmax;
  sz.B = zero_kind == 2 ? Bmax : 1;
  for (auto& s : work) {
    s.w.size(sz);
    s.sc.size(d);
    s.W.reserve(static_cast<size_t>(K) * Gmax * d);
    if (grad) s.dW.reserve(static_cast<size_t>(K) * Gmax * d * std::max(p, 1));
    s.x.assign(static_cast<size_t>(Gmax) * std::max(p, 1), 0.0);
    s.wx.assign(Gmax, 0.0);
    s.v.assign(static_cast<size_t>(Bmax) * std::max(L, 1), 0.0);
    s.wv.assign(Bmax, 0.0);
    s.gPsi.assign(static_cast<size_t>(K) * p, 0.0);
  }
  vorn_parallel::parallel_chunks(n, T, [&](int b0, int e0, int wk) {
    for (int i = b0; i < e0; ++i) site(in, i, work[wk], out);
  });
  if (grad) {
    // combined in increasing worker order
    for (int wk = 0; wk < T; ++wk) {
      for (size_t j = 0; j < work[wk].gPsi.size(); ++j) gPsi[j] += work[wk].gPsi[j];
      for (size_t j = 0; j < work[wk].w.gRho.size(); ++j) gRho[j] += work[wk].w.gRho[j];
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("logLi") = logLi, Rcpp::Named("scores") = scores,
      Rcpp::Named("scores_cov") = cov, Rcpp::Named("zero_scores") = zscores,
      Rcpp::Named("zero_scores_cov") = zcov,
      Rcpp::Named("grad_Psi") = grad ? Rcpp::RObject(gPsi) : Rcpp::RObject(),
      Rcpp::Named("grad_Rho") = grad && zero_kind == 2 ? Rcpp::RObject(gRho) : Rcpp::RObject(),
      Rcpp::Named("grad_zero") = grad && zero_kind != 0 ? Rcpp::RObject(gzero) : Rcpp::RObject(),
      Rcpp::Named("adj_logP") = grad ? Rcpp::RObject(adj) : Rcpp::RObject(),
      Rcpp::Named("node_post") = node_weights ? Rcpp::RObject(post) : Rcpp::RObject());
}


// [[Rcpp::export]]
Rcpp::List fit_adaptive_batch_cpp(Rcpp::List sets, Rcpp::NumericMatrix Psi, Rcpp::IntegerMatrix Y,
                                  Rcpp::IntegerVector slot, int zero_kind,
                                  Rcpp::NumericMatrix center, Rcpp::NumericMatrix scale,
                                  Rcpp::NumericMatrix zcenter, Rcpp::NumericMatrix zscale,
                                  Rcpp::IntegerVector order, Rcpp::List rules, Rcpp::List zrules,
                                  Rcpp::NumericVector t_inner, int d, int threads) {
  const fit_boundary::Sizes dims = fit_boundary::check_head(Y, t_inner, d, zero_kind, slot, Psi);
  const int n = dims.n, K = dims.K, p = dims.p;
  if (p > kMaxPlacementDim) Rcpp::stop("'Psi' must have at most %d columns.", kMaxPlacementDim);
  fit_boundary::check_rows_below_one(Psi, "Every row of 'Psi' must have norm below 1.");
  const R_xlen_t J = sets.size();
  if (J < 1) Rcpp::stop("'sets' must hold at least one parameter point.");
  // zero loadings: their size from the first point
  int m = 0, L = 0;
  for (R_xlen_t j = 0; j < J; ++j) {
    SEXP e = sets[j];
    if (!Rf_isNewList(e) || Rf_length(e) != 4)
      Rcpp::stop("'sets'[[%d]] must be a list(logP, zpar, Psi, Rho).", static_cast<int>(j + 1));
    SEXP rho = VECTOR_ELT(e, 3);
    if (j == 0) {
      if (!Rf_isReal(rho) || !Rf_isMatrix(rho))
        Rcpp::stop("'sets'[[1]]$Rho must be a numeric matrix.");
      m = Rf_nrows(rho);
      L = zero_kind == 2 ? Rf_ncols(rho) : 0;
    }
  }
  if (zero_kind == 2 && L > kMaxPlacementDim)
    Rcpp::stop("'Rho' must have at most %d columns.", kMaxPlacementDim);
  // slot and counts, as the single evaluator checks them (zpar per point below)
  Rcpp::NumericMatrix zpar0(zero_kind != 0 ? n : 0, zero_kind != 0 ? K : 0);
  fit_boundary::check_outcomes(Y, slot, zero_kind, m, zpar0);
  const std::vector<bool> all(K, true);
  std::vector<BatchSet> bs(J);
  for (R_xlen_t j = 0; j < J; ++j) {
    SEXP e = sets[j];
    const int jj = static_cast<int>(j);
    if (!Rf_isNewList(VECTOR_ELT(e, 0)))
      Rcpp::stop("'sets'[[%d]]$logP must be a list of K matrices.", jj + 1);
    bs[j].logP = fit_boundary::matrix_views(Rcpp::List(VECTOR_ELT(e, 0)), "logP", K, n, d, all);
    if (zero_kind != 0) bs[j].zpar = batch_matrix(VECTOR_ELT(e, 1), n, K, false, jj, "zpar");
    bs[j].Psi = batch_matrix(VECTOR_ELT(e, 2), K, p, true, jj, "Psi");
    if (zero_kind == 2) bs[j].Rho = batch_matrix(VECTOR_ELT(e, 3), m, L, true, jj, "Rho");
    for (int k = 0; k < K; ++k)
      for (int a = 0; a < p; ++a)
        if (bs[j].Psi[k + static_cast<size_t>(a) * K] != Psi(k, a)) {
          bs[j].moved.push_back(k);
          break;
        }
  }
  check_placement(center, scale, n, p, "center", "scale");
  if (zero_kind == 2) check_placement(zcenter, zscale, n, L, "zcenter", "zscale");
  SiteInput in;
  in.rules = rule_views(rules, p, "rules");
  if (zero_kind == 2) {
    in.zrules = rule_views(zrules, L, "zrules");
    if (in.zrules.size() != in.rules.size())
      Rcpp::stop("'zrules' must have as many rules as 'rules'.");
  }
  if (order.size() != n) Rcpp::stop("'order' must have n entries.");
  for (int i = 0; i < n; ++i)
    if (order[i] == NA_INTEGER || order[i] < 0 || order[i] > static_cast<int>(in.rules.size()))
      Rcpp::stop("'order' must hold rule indices (0 to skip a site).");
  int Gmax = 1, Bmax = 1;
  for (const auto& r : in.rules) Gmax = std::max(Gmax, r.G);
  for (const auto& r : in.zrules) Bmax = std::max(Bmax, r.G);

  fit_grid::Input& b = in.base;
  b.n = n;
  b.K = K;
  b.d = d;
  b.p = p;
  b.L = L;
  b.B = 1;
  b.m = m;
  b.zero = static_cast<fit_grid::ZeroKind>(zero_kind);
  b.y = INTEGER(Y);
  b.slot = INTEGER(slot);
  b.Psi = REAL(Psi);
  static const double one = 1.0;
  static const double none = 0.0;
  b.v = &none;
  b.u = &one;
  b.t = REAL(t_inner);
  b.grad = true;
  in.center = REAL(center);
  in.scale = REAL(scale);
  in.zcenter = zero_kind == 2 ? REAL(zcenter) : nullptr;
  in.zscale = zero_kind == 2 ? REAL(zscale) : nullptr;
  in.order = INTEGER(order);

  // results of every point; the posterior means are not returned
  Rcpp::NumericMatrix logLi(n, J);
  Rcpp::List adj(J), gzero(J), gPsi(J), gRho(J);
  std::vector<std::vector<double*>> adjp(J, std::vector<double*>(K, nullptr));
  std::vector<double> scores(static_cast<size_t>(n) * std::max(p, 1)),
      zscores(static_cast<size_t>(n) * std::max(L, 1));
  std::vector<fit_grid::Output> outs(J);
  for (R_xlen_t j = 0; j < J; ++j) {
    Rcpp::List aj(K);
    for (int k = 0; k < K; ++k) {
      Rcpp::NumericMatrix a(n, d);
      aj[k] = a;
      adjp[j][k] = REAL(aj[k]);
    }
    adj[j] = aj;
    Rcpp::NumericMatrix gz(n, K);
    gzero[j] = gz;
    gPsi[j] = Rcpp::NumericMatrix(K, p);
    gRho[j] = Rcpp::NumericMatrix(m, L);
    fit_grid::Output& o = outs[j];
    o.logLi = &logLi[static_cast<size_t>(j) * n];
    o.adj = adjp[j].data();
    o.adj0 = adjp[j].data();
    o.gzero = REAL(gzero[j]);
    o.scores = scores.data();
    o.zscores = zscores.data();
  }

  const int T = vorn_parallel::worker_count(n, threads);
  std::vector<BatchWork> work(T);
  fit_grid::Input sz = b;
  sz.G = Gmax;
  sz.B = zero_kind == 2 ? Bmax : 1;
  for (auto& bw : work) {
    SiteWork& s = bw.s;
    s.w.size(sz);
    s.sc.size(d);
    s.W.reserve(static_cast<size_t>(K) * Gmax * d);
    s.dW.reserve(static_cast<size_t>(K) * Gmax * d * std::max(p, 1));
    bw.W0.reserve(s.W.capacity());
    bw.dW0.reserve(s.dW.capacity());
    s.x.assign(static_cast<size_t>(Gmax) * std::max(p, 1), 0.0);
    s.wx.assign(Gmax, 0.0);
    s.v.assign(static_cast<size_t>(Bmax) * std::max(L, 1), 0.0);
    s.wv.assign(Bmax, 0.0);
    bw.gPsi.assign(J, std::vector<double>(static_cast<size_t>(K) * p, 0.0));
    bw.gRho.assign(J, std::vector<double>(static_cast<size_t>(m) * L, 0.0));
  }
  vorn_parallel::parallel_chunks(n, T, [&](int b0, int e0, int wk) {
    for (int i = b0; i < e0; ++i) batch_site(in, bs, i, work[wk], outs);
  });
  // combined in increasing worker order
  for (R_xlen_t j = 0; j < J; ++j) {
    double* gp = REAL(gPsi[j]);
    double* gr = REAL(gRho[j]);
    for (int wk = 0; wk < T; ++wk) {
      for (size_t a = 0; a < work[wk].gPsi[j].size(); ++a) gp[a] += work[wk].gPsi[j][a];
      for (size_t a = 0; a < work[wk].gRho[j].size(); ++a) gr[a] += work[wk].gRho[j][a];
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("logLi") = logLi, Rcpp::Named("grad_Psi") = gPsi,
      Rcpp::Named("grad_Rho") = zero_kind == 2 ? Rcpp::RObject(gRho) : Rcpp::RObject(),
      Rcpp::Named("grad_zero") = zero_kind != 0 ? Rcpp::RObject(gzero) : Rcpp::RObject(),
      Rcpp::Named("adj_logP") = adj);
}
