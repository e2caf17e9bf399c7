#' Fit a factor model to multivariate counts
#'
#' Maximum likelihood for K count outcomes observed at n sites (rows of `Y`).
#' Outcome k at site i is Poisson given a mixing variable with mean
#' \eqn{\mu_{ik} = \exp(x_i^\top \beta_k)} (the `formula` on `data`) and
#' variance \eqn{\phi_k \mu_{ik}^{v_k}} from one of six families, cut into `d`
#' cells of equal probability and tied across outcomes by `n_factors` Gaussian
#' count factors with loadings `Psi` (see [travo_model()]). The zero part is
#' * `"none"`;
#' * `"fixed"`: a structural zero with probability \eqn{\pi_{ik}} linear on the
#'   `zero_link` scale in `zero_formula` (per-outcome coefficients);
#' * `"factor"`: structural zeros driven by `n_zero_factors` Gaussian zero
#'   factors with loadings `Rho`; the count part of outcome k is active when its
#'   zero latent falls below the probit threshold \eqn{z_i^\top \gamma_k}, so
#'   that \eqn{1 - \Phi(z_i^\top \gamma_k)} is the marginal structural-zero
#'   probability.
#'
#' Only outcomes with at least one zero get a zero part. The loadings are
#' identified by zeros above the diagonal and a positive diagonal (so the order
#' of the columns of `Y` matters: put a common, well-observed outcome first).
#'
#' Fitting proceeds in stages, each started from the last: the independence
#' model (no factors), the count factors (from a factor analysis of normal
#' scores of the counts, `n_init` starts), then the zero part. The likelihood is
#' integrated on a product Gauss-Hermite grid, with the gradient in every
#' parameter computed analytically (adjoints of the cell probabilities chained
#' through the kernels' derivatives). The reported log-likelihood is backed by
#' its quadrature: the estimate is re-evaluated on a finer grid, and the fit
#' continued there, until the value moves by less than `control$tol`; with
#' `check_qmc` it is also estimated by quasi-Monte-Carlo.
#'
#' Choosing a family: the log-logistic and beta-prime families with
#' `var_power = 2` cannot produce many zeros (at mean 5 the log-logistic
#' probability of a zero stays near 0.1 however large the dispersion), so for
#' data with many zeros prefer the gamma, Weibull, log-normal or inverse
#' Gaussian families, or add a zero part. `family` may name one family per
#' outcome, or be `"auto"`: each outcome then gets the family with the highest
#' marginal likelihood (its own independence fit under each of the six
#' families, with the mean formula), a choice made before the factors enter.
#'
#' Rows of `Y`, `data` with missing values are dropped with a message. An
#' outcome that is zero in every row stops the fit (its mean would run to 0).
#'
#' @param Y Counts: an n x K matrix or data frame, one column per outcome.
#' @param formula One-sided formula of the log means, on `data`.
#' @param data Data frame of site covariates (n rows).
#' @param family Mixing family, one for all outcomes or one per outcome (see
#'   [travo_model()]), or `"auto"` (see Details).
#' @param var_power Variance power(s): 1, 2 or 3 (any value for `"betaprime"`).
#' @param d Number of cells of the mixing distribution.
#' @param n_factors Number of count factors (0 for the independence model).
#' @param zero Zero part: `"none"`, `"fixed"` or `"factor"`.
#' @param zero_formula One-sided formula of the zero part, on `data`.
#' @param zero_link Link of the structural-zero probability for
#'   `zero = "fixed"`: `"logit"` or `"probit"`.
#' @param n_zero_factors Number of zero factors for `zero = "factor"`.
#' @param control Settings from [travo_fit_control()].
#' @param start Optional starting values: a previous `travo_fit` (of the same
#'   data), whose parameters are used where they fit.
#' @param cluster `NULL` (one process), or a cluster from
#'   [parallel::makeCluster()] (possibly spanning several hosts): the rows are
#'   split once into contiguous shards, one per worker, which each worker keeps
#'   for the whole fit; every evaluation of the likelihood sends only the
#'   parameters and receives the shards' log-likelihoods and gradients, and each
#'   worker evaluates its rows with `control$threads` threads. The estimate
#'   equals that of one process up to the optimiser's tolerance (values differ
#'   only in the grouping of sums). The workers load travo from the caller's
#'   library paths and drop their shards at the end of the fit. The choice of
#'   families by `family = "auto"` runs in the calling process.
#' @param offset Offsets of the log means: a vector (one value per row of `Y`)
#'   or a matrix the shape of `Y`, added to any `offset()` terms of `formula`
#'   (sampling effort, for example `log(area)`).
#' @param site_effect `"none"`, `"fixed"` or `"random"`. `"fixed"`: a fixed effect \eqn{a_i} for each
#'   site added to every log mean of the site, \eqn{\log\mu_{ik} = x_i^\top
#'   \beta_k + a_i}{log mu_ik = x_i' beta_k + a_i} (offsets added), with the first site's effect held at 0.
#'   It absorbs differences in total abundance between sites (sampling effort,
#'   productivity), so that the factors describe composition. The estimates are
#'   the coefficients `site:<name>` (with standard errors) and, the first site's
#'   0 included, the component `site_effects`. New sites in [predict()] take the
#'   sites' average.
#'
#'   `"random"`: a latent site intercept shared by all outcomes of a site, with
#'   its own variance. The site gets one more standard normal factor
#'   \eqn{g_i}, loaded by every outcome with one common loading \eqn{\lambda}:
#'   \deqn{z_{ik} = \Psi_k^\top f_i + \lambda g_i + \sqrt{1 - |\Psi_k|^2 -
#'   \lambda^2}\, e_{ik},}
#'   so \eqn{\lambda^2} is the share of every outcome's latent variance that
#'   the site explains (the site effect's variance on the latent scale; it
#'   leaves the marginal means alone). The count loadings `Psi` are the rows
#'   \eqn{\sqrt{1 - \lambda^2} B_k} of free rows \eqn{B_k} of norm below the
#'   cap, so each outcome keeps the room \eqn{|\Psi_k|^2 + \lambda^2 < 1}. The
#'   estimate is the coefficient `site_variance` (\eqn{\lambda^2}, with a
#'   standard error by the delta method; at \eqn{\lambda = 0} it has none
#'   worth the name, and a likelihood-ratio test of it against a fit without
#'   site effect is conservative, the null value lying on the edge), also the
#'   component `site_variance`. The components `site_effects` and
#'   `site_effects_sd` hold each site's posterior mean and standard deviation
#'   of \eqn{\lambda g_i} (on the latent scale). The fit's `model` carries the
#'   loadings with the site column, \eqn{[\Psi, \lambda 1_K]}, so that
#'   [simulate()], the conditional residuals and the count associations include
#'   the site effect; the scores and ordinations are those of the count
#'   factors. `n_factors = 0` gives a model with the site effect alone.
#'
#'   Site effects are not available on a `cluster`.
#' @param na.action What the methods do with the rows dropped for missing
#'   values: `"omit"` (results for the kept rows, named by site) or `"exclude"`
#'   (fitted values, residuals and scores padded with `NA` rows, as
#'   [stats::na.exclude()] does for glm).
#' @return An object of class `"travo_fit"` (see [summary.travo_fit()],
#'   [plot.travo_fit()] and the other methods), a list with, among others:
#'   * `coefficients`, `vcov`: the estimates in the order of the coefficient
#'     names (`<outcome>:<term>` log-mean coefficients, `log_phi:<outcome>`,
#'     `Psi[<outcome>,<factor>]`, `zero:<outcome>:<term>`,
#'     `Rho[<outcome>,<zero factor>]`, `site:<site>`, `site_variance`) and
#'     their covariance,
#'     `NA` for the parameters that have no standard error;
#'   * `na_reason`: why a standard error is missing (`"at bound"`, `"flat or
#'     curved the wrong way"`, or `""`);
#'   * `beta` (terms x outcomes), `phi`, `Psi` (outcomes x factors), `gamma`,
#'     `Rho`, `site_effects`, `site_variance`: the parameters in their natural
#'     shapes (see `site_effect` for the site effects, and `site_effects_sd`);
#'   * `logLik`, `df`, `nobs`, `logLi` (per site): the log-likelihood;
#'   * `mu`, `zero_prob`, `fitted.values` (marginal means): per site and
#'     outcome;
#'   * `scores`, `scores_cov`, `zero_scores`: posterior means (and covariances,
#'     by columns) of the factors at each site;
#'   * `accuracy`: the quadrature's summed error estimate, the sites that did
#'     not settle and the mean nodes per site; `qmc`: the quasi-Monte-Carlo
#'     check;
#'   * `convergence`: the optimiser's code, message, iterations and the Newton
#'     decrement at the estimate; `at_bound`: loading rows at the bound;
#'   * `model`: the [travo_model()] at the estimate; `Y`, `rows`, `dropped`,
#'     `na.action`: the counts fitted and the rows dropped;
#'   * `time`, `cpu_time`: elapsed and CPU seconds.
#' @examples
#' data(hspider)
#' \donttest{
#' fit <- travo_fit(hspider$abund[, 1:6], n_factors = 1, d = 4,
#'                  control = travo_fit_control(n_init = 1, seed = 1))
#' fit
#' }
#' @export
travo_fit <- function(Y, formula = ~ 1, data = NULL, family = "gamma", var_power = 2,
                      d = 8L, n_factors = 2L, zero = c("none", "fixed", "factor"),
                      zero_formula = ~ 1, zero_link = c("logit", "probit"),
                      n_zero_factors = 1L, control = travo_fit_control(), start = NULL,
                      cluster = NULL, offset = NULL, na.action = c("omit", "exclude"),
                      site_effect = c("none", "fixed", "random")) {
  call <- match.call()
  zero <- match.arg(zero)
  site_effect <- match.arg(site_effect)
  na.action <- match.arg(na.action)
  zero_link <- match.arg(zero_link)
  if (!inherits(control, "travo_fit_control"))
    stop("'control' must come from travo_fit_control().", call. = FALSE)
  cluster <- check_cluster(cluster)
  if (!is.null(cluster) && site_effect != "none")
    stop("Site effects are not available on a cluster: fit them in one process.", call. = FALSE)
  if (!is.null(start) && !inherits(start, "travo_fit"))
    stop("'start' must be NULL or a travo_fit object.", call. = FALSE)
  t0 <- proc.time()
  if (identical(family, "auto"))
    family <- choose_families(Y, formula, data, var_power, d, control, offset)
  setup <- fit_setup(Y, formula, data, family, var_power, d, n_factors, zero, zero_formula,
                     zero_link, n_zero_factors, control, offset, site_effect)
  handle <- NULL
  if (!is.null(cluster)) {
    handle <- fit_shards_open(cluster, setup)
    on.exit(shard_close(handle), add = TRUE)
  }
  est <- with_seed(control$seed, fit_stages(setup, control, start, handle))
  out <- finish_fit(setup, est, control, call, handle)
  if (length(setup$dropped)) {
    nm <- if (is.null(setup$row_names)) as.character(setup$dropped) else setup$row_names[setup$dropped]
    out$na.action <- structure(stats::setNames(setup$dropped, nm), class = na.action)
  }
  tm <- proc.time() - t0
  out$time <- tm[["elapsed"]]
  out$cpu_time <- tm[["user.self"]] + tm[["sys.self"]]
  out
}

# Set-up of a sub-model: fewer factors, no zero part and/or another site effect.
sub_setup <- function(setup, p, zero, site_effect = setup$site_effect) {
  s <- setup
  s$p <- p
  s$site_effect <- site_effect
  s$psi_free <- free_loadings(setup$K, p)
  if (zero == "none" && setup$zero != "none") {
    s$zero <- "none"
    s$zi <- rep(FALSE, setup$K)
    s$m <- 0L
    s$L <- 0L
  }
  s$layout <- theta_layout(s)
  s
}

# theta from natural parts (missing parts zero; a missing u of a random site
# effect starts at lambda = 0.3, since at lambda = 0 its gradient vanishes by
# the symmetry lambda -> -lambda).
pack_theta <- function(setup, beta, logphi, V = NULL, gamma = NULL, VR = NULL, site = NULL,
                       u = NULL) {
  th <- numeric(max(unlist(setup$layout), 0L))
  ix <- setup$layout
  th[ix$beta] <- beta
  th[ix$logphi] <- logphi
  if (length(ix$psi)) th[ix$psi] <- V[setup$psi_free]
  if (length(ix$gamma)) th[ix$gamma] <- gamma
  if (length(ix$rho)) th[ix$rho] <- VR[setup$rho_free]
  if (length(ix$site) && !is.null(site)) th[ix$site] <- site[-1L] - site[1L]
  if (length(ix$lambda)) th[ix$lambda] <- if (is.null(u)) atanh(0.3 / setup$max_norm) else u
  th
}

