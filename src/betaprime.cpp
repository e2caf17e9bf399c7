// Beta-prime mixing: parameter table, distribution routines and cell kernels.
#include <Rcpp.h>

#include <vector>

#include "cell_boundary.h"
#include "mixing_params.h"
#include "small_numerics.h"

// [[Rcpp::export]]
Rcpp::NumericMatrix betaprime_mu_phi_parameters_cpp(Rcpp::NumericVector mu, double phi,
                                                    double var_power) {
  const R_xlen_t n = mu.size();
  Rcpp::NumericMatrix out(n, 13);
  for (R_xlen_t i = 0; i < n; ++i) {
    double cv2, a, beta, log_beta, da_dmu, da_dphi, dbeta_dmu, dbeta_dphi;
    // The mapping helper fills its references for one mu, and a failed check stops the whole call,
    // so a bad mu leaves no partial table.
    travo_cells::raise_if(travo::betaprime_mu_phi_parameters(
        mu[i], phi, var_power, cv2, a, beta, log_beta, da_dmu, da_dphi, dbeta_dmu, dbeta_dphi));
    // The entries must stay in the order of the column names below. The second entry is the
    // requested variance mu^var_power * phi, and the eleventh and twelfth recompute mean and
    // variance from a and beta, to be compared with the first two. With a = 3 and beta = 2 they
    // are 2 * 3 / 2 = 3 and 4 * 3 * 5 / (1 * 4) = 15. The last repeats a because the density of U
    // falls off like x^(-a-1).
    const double row[13] = {mu[i],
                            std::pow(mu[i], var_power) * phi,
                            cv2,
                            a,
                            beta,
                            log_beta,
                            da_dmu,
                            da_dphi,
                            dbeta_dmu,
                            dbeta_dphi,
                            beta * a / (a - 1.0),
                            beta * beta * a * (2.0 * a - 1.0) / ((a - 2.0) * (a - 1.0) * (a - 1.0)),
                            a};
    for (int j = 0; j < 13; ++j) out(i, j) = row[j];
  }
  Rcpp::colnames(out) = Rcpp::CharacterVector::create(
      "mu", "variance", "cv2", "a", "beta", "log_beta", "da_dmu", "da_dphi", "dbeta_dmu",
      "dbeta_dphi", "mean_check", "variance_check", "tail_index");
  return out;
}

// ---------------------------------------------------------------------------
// Distribution routines of the symmetric beta prime in its mean-dispersion form:
// U = beta B / (1 - B), B ~ Beta(a, a).

namespace {

// A scalar mu serves every element (including none); otherwise one mu per element.
Rcpp::NumericVector recycle_mu(const Rcpp::NumericVector& mu, R_xlen_t N, const char* msg) {
  // N = 1 falls through to the last return, which hands back a handle to the caller's own vector,
  // so the result must only be read.
  if (mu.size() == 1 && N != 1) return Rcpp::NumericVector(N, mu[0]);
  if (mu.size() != N) Rcpp::stop(msg);
  return mu;
}

// Solved parameters of one (mu, phi, var_power), with their mu- and phi-derivatives. The
// constructor fills all fields or raises the helper's message, so code holding an object need not
// test for failure.
struct BetaprimeMap {
  double cv2, a, beta, log_beta, da_dmu, da_dphi, dbeta_dmu, dbeta_dphi;
  BetaprimeMap(double mu, double phi, double var_power) {
    travo_cells::raise_if(travo::betaprime_mu_phi_parameters(
        mu, phi, var_power, cv2, a, beta, log_beta, da_dmu, da_dphi, dbeta_dmu, dbeta_dphi));
  }
};

// The strict upper limit keeps [eps_u, 1 - eps_u] a real interval around the median 1/2, and the
// strict lower one keeps log(b) finite at the floor. NaN fails the isfinite test.
void check_eps_u(double eps_u) {
  if (!std::isfinite(eps_u) || eps_u <= 0.0 || eps_u >= 0.5)
    Rcpp::stop("eps_u must lie in (0,0.5).");
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector dbetaprime_mu_phi_cpp(Rcpp::NumericVector x, Rcpp::NumericVector mu,
                                          double phi, double var_power, bool log) {
  const R_xlen_t N = x.size();
  const Rcpp::NumericVector m =
      recycle_mu(mu, N, "length(mu) must equal length(x), or mu must be scalar.");
  Rcpp::NumericVector out(N);
  for (R_xlen_t i = 0; i < N; ++i) {
    const double xi = x[i];
    double v;
    // NaN must be tested first: it fails every comparison below and would reach the density
    // formula.
    if (std::isnan(xi)) {
      v = NA_REAL;
    } else if (xi == R_NegInf) {
      v = NA_REAL;
    } else if (xi <= 0.0 || xi == R_PosInf) {
      // No parameters are mapped for points outside the support, so an invalid mu or phi is
      // reported only when some x is positive and finite.
      v = log ? R_NegInf : 0.0;
    } else {
      const BetaprimeMap p(m[i], phi, var_power);
      // Log of x^(a-1) / (beta^a B(a,a) (1 + x/beta)^(2a)), summed as logs so that large a does
      // not overflow the powers. For a = 3, beta = 2, x = 2, B(3,3) = 1/30 and the density is 4 *
      // 30 / (8 * 64) = 0.234.
      const double lv = (p.a - 1.0) * std::log(xi) - p.log_beta * p.a - R::lbeta(p.a, p.a) -
                        2.0 * p.a * std::log1p(xi / p.beta);
      v = log ? lv : std::exp(lv);
    }
    out[i] = v;
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector pbetaprime_mu_phi_cpp(Rcpp::NumericVector q, Rcpp::NumericVector mu,
                                          double phi, double var_power, bool lower_tail,
                                          bool log_p) {
  const R_xlen_t N = q.size();
  const Rcpp::NumericVector m =
      recycle_mu(mu, N, "length(mu) must equal length(q), or mu must be scalar.");
  Rcpp::NumericVector out(N);
  // Probabilities 0 and 1 on the scale asked for; swapping them gives the upper tail at both ends
  // of the support.
  const double lo = log_p ? R_NegInf : 0.0, hi = log_p ? 0.0 : 1.0;
  for (R_xlen_t i = 0; i < N; ++i) {
    const double qi = q[i];
    double v;
    if (std::isnan(qi)) {
      v = NA_REAL;
    } else if (qi <= 0.0) {
      v = lower_tail ? lo : hi;
    } else if (qi == R_PosInf) {
      v = lower_tail ? hi : lo;
    } else {
      const BetaprimeMap p(m[i], phi, var_power);
      // U <= q exactly when B <= q / (q + beta), so the beta distribution function gives the
      // answer for either tail and scale. At q = beta the argument is 1/2, which makes beta the
      // median of U.
      v = R::pbeta(qi / (qi + p.beta), p.a, p.a, lower_tail, log_p);
    }
    out[i] = v;
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector qbetaprime_mu_phi_cpp(Rcpp::NumericVector p, Rcpp::NumericVector mu,
                                          double phi, double var_power, bool lower_tail,
                                          bool log_p, double eps_u) {
  const R_xlen_t N = p.size();
  const Rcpp::NumericVector m =
      recycle_mu(mu, N, "length(mu) must equal length(p), or mu must be scalar.");
  // Checked ahead of the loop, so a bad eps_u is an error even when p is empty or holds only NA.
  check_eps_u(eps_u);
  Rcpp::NumericVector out(N);
  for (R_xlen_t i = 0; i < N; ++i) {
    const double pi = p[i];
    if (std::isnan(pi)) {
      out[i] = NA_REAL;
      continue;
    }
    double g;
    if (log_p) {
      if (pi > 0.0) Rcpp::stop("When log_p=TRUE, all probabilities must be <= 0.");
      g = std::exp(pi);
    } else {
      g = pi;
    }
    // From here g is a lower-tail probability on the natural scale, whatever the input form. The
    // complement keeps out-of-range input out of range (1.2 becomes -0.2), so one test below
    // covers both tails.
    if (!lower_tail) g = 1.0 - g;
    if (g < 0.0 || g > 1.0) Rcpp::stop("Probabilities must lie in [0,1].");
    // The end points are returned exactly and bypass the clamp; interior probabilities are limited
    // by eps_u instead.
    if (g == 0.0) {
      out[i] = 0.0;
    } else if (g == 1.0) {
      out[i] = R_PosInf;
    } else {
      const BetaprimeMap bp(m[i], phi, var_power);
      const double b = travo_num::clamp_unit(R::qbeta(g, bp.a, bp.a, 1, 0), eps_u);
      // Computes beta b / (1 - b) through logs, the inverse of the map in pbetaprime_mu_phi_cpp.
      // With beta = 2, b = 0.75 gives 6, and 6 / (6 + 2) is 0.75 again.
      out[i] = std::exp(std::log(b) - std::log1p(-b) + bp.log_beta);
    }
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector rbetaprime_mu_phi_cpp(int n, Rcpp::NumericVector mu, double phi,
                                          double var_power, double eps_u) {
  if (n < 1) Rcpp::stop("n must be a positive integer.");
  const Rcpp::NumericVector m = recycle_mu(mu, n, "length(mu) must equal n, or mu must be scalar.");
  check_eps_u(eps_u);
  Rcpp::NumericVector out(n);
  for (int i = 0; i < n; ++i) {
    const BetaprimeMap bp(m[i], phi, var_power);
    // draws continue R's random stream (the call frame holds the RNG scope open)
    const double b = travo_num::clamp_unit(R::rbeta(bp.a, bp.a), eps_u);
    // Holding b in [eps_u, 1 - eps_u] bounds the draws: with beta = 2 and eps_u = 0.01 the largest
    // possible value is 2 * 0.99 / 0.01 = 198.
    out[i] = std::exp(std::log(b) - std::log1p(-b) + bp.log_beta);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cell kernels.  The equal-probability cells of U are the images of those of
// B ~ Beta(a, a), with boundaries q_j = qbeta(j/d, a, a) held in [eps_u, 1 - eps_u].
// Each cell is integrated over B with the library's own 32-point Gauss-Legendre
// rule:  int_{q_j}^{q_j+1} Beta(b | a, a) Pois(z | beta b / (1 - b)) db.

namespace {

// Positive nodes of the 32-point Gauss-Legendre rule on [-1, 1] and their weights.
constexpr double kGl32X[16] = {
    0.048307665687738317, 0.14447196158279649, 0.23928736225213706, 0.33186860228212767,
    0.42135127613063533,  0.50689990893222936, 0.5877157572407623,  0.66304426693021523,
    0.73218211874028971,  0.79448379596794239, 0.84936761373256997, 0.89632115576605209,
    0.93490607593773967,  0.96476225558750639, 0.98561151154526838, 0.99726386184948157};
// Entry i belongs to node i above. These 16 weights sum to 1, so the mirrored rule sums to 2, the
// length of [-1, 1]; the factor half in the kernels rescales that to the cell width.
constexpr double kGl32W[16] = {
    0.096540088514727798, 0.095638720079274861, 0.093844399080804566, 0.091173878695763891,
    0.087652093004403811, 0.083311924226946749, 0.078193895787070311, 0.072345794108848505,
    0.065822222776361849, 0.058684093478535544, 0.050998059262376175, 0.042835898022226683,
    0.034273862913021431, 0.025392065309262059, 0.01627439473090567,  0.0070186100094700964};

// The full rule in ascending node order, mirrored from the positive half.
struct GaussLegendre32 {
  double node[32], w[32], lw[32];
};

GaussLegendre32 gauss_legendre_32_betaprime() {
  GaussLegendre32 r;
  for (int i = 0; i < 16; ++i) {
    // The halves grow outwards from the centre: i = 0 fills slots 15 and 16, i = 15 fills slots 0
    // and 31.
    r.node[15 - i] = -kGl32X[i];
    r.node[16 + i] = kGl32X[i];
    r.w[15 - i] = r.w[16 + i] = kGl32W[i];
    r.lw[15 - i] = r.lw[16 + i] = std::log(kGl32W[i]);
  }
  return r;
}

// Cell boundaries q[0..d] on the B scale and, if dq is given, their a-derivatives
// (lb = lbeta(a, a)).  Beta(a, a) is symmetric, qbeta(1 - p) = 1 - qbeta(p), so
// only the lower half is solved (the median is 1/2), and dq/da comes from
// implicit differentiation of the distribution function (travo::dqbeta_sym_da);
// a boundary held at eps_u does not move.
void betaprime_boundaries(double a, double lb, int d, double eps_u, const GaussLegendre32& gl,
                          double* q, double* dq) {
  // The outer boundaries are exactly 0 and 1, not eps_u and 1 - eps_u, so the cells cover the
  // whole unit interval. With d = 1 the loop does not run and these two are all there is.
  q[0] = 0.0;
  q[d] = 1.0;
  if (dq) dq[0] = dq[d] = 0.0;
  // Each pass fills j and its mirror d - j. For d = 4, j = 1 solves p = 0.25 and sets q[1] and
  // q[3], then j = 2 is the median.
  for (int j = 1; 2 * j <= d; ++j) {
    if (2 * j == d) {
      q[j] = 0.5;
      if (dq) dq[j] = 0.0;
      continue;
    }
    const double pj = static_cast<double>(j) / d;
    const double b = R::qbeta(pj, a, a, 1, 0);
    q[j] = travo_num::clamp_unit(b, eps_u);
    q[d - j] = travo_num::clamp_unit(1.0 - b, eps_u);
    if (dq) {
      const double g =
          (b > eps_u && b < 0.5) ? travo::dqbeta_sym_da(pj, b, a, lb, gl.node, gl.w, 32) : 0.0;
      // Since q[d-j] = 1 - q[j], the mirrored boundary moves by the same amount in the opposite
      // direction.
      dq[j] = g;
      dq[d - j] = -g;
    }
  }
}

void check_betaprime_call(const Rcpp::IntegerVector& z, const Rcpp::NumericVector& mu, int d,
                          double eps_u) {
  // The length check comes first because the kernels index mu by the length of z.
  travo_cells::check_mu_z_lengths(mu.size(), z.size());
  if (d < 1) Rcpp::stop("d must be a positive integer.");
  check_eps_u(eps_u);
}

void check_cell_width(double ql, double qu) {
  // The width is 0 when neighbouring boundaries are held at the same limit, for example when q_1
  // and q_2 both fall below eps_u. Stopping here keeps log(half) finite; the negated comparison
  // also catches NaN.
  const double w = qu - ql;
  if (!(w > 0.0) || !std::isfinite(w)) Rcpp::stop("Invalid beta-prime cell width.");
}

// a does not depend on mu when var_power is 2, so the boundaries are shared.
bool betaprime_boundaries_shared(double var_power) { return std::fabs(var_power - 2.0) < 1e-14; }

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix I_betaprime_mu_phi_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu,
                                           double phi, int d, Rcpp::NumericVector unused_1,
                                           Rcpp::NumericVector unused_2, double var_power,
                                           bool log, double eps_u) {
  (void)unused_1;
  (void)unused_2;
  check_betaprime_call(z, mu, d, eps_u);
  const R_xlen_t n = z.size();
  const GaussLegendre32 gl = gauss_legendre_32_betaprime();
  Rcpp::NumericMatrix out(n, d);
  double* po = out.begin();
  std::vector<double> q(static_cast<size_t>(d) + 1);
  double tk[32];
  // With var_power 2 the variance is phi mu^2, so the squared coefficient of variation is phi for
  // every mu, and that alone fixes a: phi = 5/3 gives a = 3. Only beta then differs between rows.
  const bool shared = betaprime_boundaries_shared(var_power);
  if (shared && n >= 1) {
    const BetaprimeMap p0(mu[0], phi, var_power);
    // lb is read only for the derivatives, so 0.0 is enough when dq is null.
    betaprime_boundaries(p0.a, 0.0, d, eps_u, gl, q.data(), nullptr);
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    travo_cells::check_count_obs(z[i], mu[i]);
    const BetaprimeMap p(mu[i], phi, var_power);
    if (!shared) betaprime_boundaries(p.a, 0.0, d, eps_u, gl, q.data(), nullptr);
    const int zi = z[i];
    const double lz = R::lgammafn(zi + 1.0);
    const double lb = R::lbeta(p.a, p.a);
    for (int j = 0; j < d; ++j) {
      const double ql = q[j], qu = q[j + 1];
      check_cell_width(ql, qu);
      // Maps the rule from [-1, 1] to the cell: [0.25, 0.5] has half 0.125 and mid 0.375. lh is
      // the log of the change-of-variable factor.
      const double half = (qu - ql) * 0.5, mid = (ql + qu) * 0.5, lh = std::log(half);
      for (int k = 0; k < 32; ++k) {
        // Nodes of the first and last cell can lie closer to 0 or 1 than the boundaries' own
        // limit; the clamp keeps both logs below finite.
        const double e = travo_num::clamp_unit(gl.node[k] * half + mid, eps_u);
        const double F = std::log(e), G = std::log1p(-e);
        const double H = p.log_beta + F - G;  // log Poisson rate beta e / (1 - e)
        // A node whose rate would exceed e^700 keeps log value -Inf and adds nothing: a Poisson
        // probability of any int count is 0 there, and exp(H) would soon overflow.
        double I = R_NegInf;
        if (std::isfinite(H) && H <= 700.0)
          I = (F + G) * (p.a - 1.0) - lb + travo_cells::log_pois(zi, H, lz);
        tk[k] = gl.lw[k] + lh + I;
      }
      // The sum is the joint probability of the count and cell j, not divided by the cell's mass
      // 1/d, so a row adds up to about the marginal probability of z.
      const double v = travo_cells::log_sum_exp(tk, 32);
      po[i + j * n] = log ? v : std::exp(v);
    }
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::List I_betaprime_mu_phi_grad_cpp(Rcpp::IntegerVector z, Rcpp::NumericVector mu, double phi,
                                       int d, Rcpp::NumericVector unused_1,
                                       Rcpp::NumericVector unused_2, double var_power,
                                       double eps_u, double fd_rel_step) {
  (void)unused_1;
  (void)unused_2;
  check_betaprime_call(z, mu, d, eps_u);
  // fd_rel_step is checked but not used: the boundary derivatives are analytic
  if (!std::isfinite(fd_rel_step) || fd_rel_step <= 0.0)
    Rcpp::stop("fd_rel_step must be positive and finite.");
  const R_xlen_t n = z.size();
  const GaussLegendre32 gl = gauss_legendre_32_betaprime();
  Rcpp::NumericMatrix prob(n, d), d_mu(n, d), d_phi(n, d);
  double *pp = prob.begin(), *pm = d_mu.begin(), *pf = d_phi.begin();
  std::vector<double> q(static_cast<size_t>(d) + 1), dq(static_cast<size_t>(d) + 1);
  double tk[32], gmu[32], gphi[32];
  const bool shared = betaprime_boundaries_shared(var_power);
  if (shared && n >= 1) {
    const BetaprimeMap p0(mu[0], phi, var_power);
    // Unlike the probability kernel, this one needs dq, so the true lbeta must be passed.
    betaprime_boundaries(p0.a, R::lbeta(p0.a, p0.a), d, eps_u, gl, q.data(), dq.data());
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    travo_cells::check_count_obs(z[i], mu[i]);
    const BetaprimeMap p(mu[i], phi, var_power);
    const int zi = z[i];
    const double a = p.a;
    const double lb = R::lbeta(a, a);
    if (!shared) betaprime_boundaries(a, lb, d, eps_u, gl, q.data(), dq.data());
    // Derivatives of log beta, which is how beta enters the log rate H.
    const double lam_mu = p.dbeta_dmu / p.beta, lam_phi = p.dbeta_dphi / p.beta;
    const double lz = R::lgammafn(zi + 1.0);
    const double psi_a = 2.0 * R::digamma(2.0 * a) - 2.0 * R::digamma(a);  // d(-lbeta(a, a))/da
    for (int j = 0; j < d; ++j) {
      const double ql = q[j], qu = q[j + 1], dql = dq[j], dqu = dq[j + 1];
      check_cell_width(ql, qu);
      const double half = (qu - ql) * 0.5, mid = (ql + qu) * 0.5, lh = std::log(half);
      // A node is e = node * half + mid, so it moves with a by node * dhalf + dmid, and log(half)
      // moves by dlh. For the cell [0.25, 0.5] with dql = -0.02 and dqu = 0: dmid = -0.01, dhalf =
      // 0.01, dlh = 0.08.
      const double dmid = (dql + dqu) * 0.5, dhalf = 0.5 * (dqu - dql);
      const double dlh = (dqu - dql) / (qu - ql);
      for (int k = 0; k < 32; ++k) {
        const double e = travo_num::clamp_unit(gl.node[k] * half + mid, eps_u);
        const double F = std::log(e), G = std::log1p(-e);
        const double H = p.log_beta + F - G;
        double I = R_NegInf, lam = R_PosInf;
        if (std::isfinite(H) && H <= 700.0) {
          lam = std::exp(H);
          I = (F + G) * (a - 1.0) - lb + ((zi != 0 ? zi * H : 0.0) - lam - lz);
        }
        tk[k] = gl.lw[k] + lh + I;
        // Skipped nodes need zero gradients: their weight is 0, and 0 times an infinite term would
        // turn the whole cell into NaN.
        gmu[k] = gphi[k] = 0.0;
        if (std::isfinite(I) && std::isfinite(lam)) {
          // derivative of the log integrand in a, the node's movement included
          const double r = 1.0 / ((1.0 - e) * e), s = zi - lam;
          // F + G + psi_a + dlh is the change at a fixed node; the product adds the node's
          // movement. There r is the derivative of log(e / (1 - e)) and s that of the log Poisson
          // term in H, while (1 - 2e) r is the derivative of F + G: at e = 0.25 it is 8/3 = 4 -
          // 4/3.
          const double d_a = F + G + psi_a + dlh +
                             (r * s + (1.0 - 2.0 * e) * (a - 1.0) * r) * (gl.node[k] * dhalf + dmid);
          // Chain rule over both routes by which mu acts: through a, and through log beta, which
          // shifts H directly. phi follows the same pattern.
          gmu[k] = p.da_dmu * d_a + lam_mu * s;
          gphi[k] = p.da_dphi * d_a + lam_phi * s;
        }
      }
      const R_xlen_t ij = i + j * n;
      // The derivative of each term is the term times the derivative of its log, so one pass gives
      // the probability and both gradients, on the natural scale rather than the log scale.
      travo_cells::exp_weighted_sums(tk, gmu, gphi, 32, pp[ij], pm[ij], pf[ij]);
    }
  }
  return Rcpp::List::create(Rcpp::Named("I") = prob, Rcpp::Named("value") = prob,
                            Rcpp::Named("d_mu") = d_mu, Rcpp::Named("d_phi") = d_phi);
}
