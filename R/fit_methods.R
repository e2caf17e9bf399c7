# Methods of fitted travo models: printing and summaries, coefficients and
# their covariance, fitted values and predictions, randomised quantile
# residuals and simulation, all with the sites' names and (under na.exclude)
# their positions among the rows given to the fit.  Likelihood-ratio tests and
# update() are in model_select.R, plots in plots.R.

# ---------------------------------------------------------------------------
# Small helpers

# log(exp(a) + exp(b)), elementwise, with -Inf handled.
log_add <- function(a, b) {
  m <- pmax(a, b)
  out <- m + log1p(exp(-abs(a - b)))
  out[m == -Inf] <- -Inf
  out
}

# log(rowSums(exp(L))) without apply(): the row maxima come from max.col().
row_log_sum <- function(L) {
  if (ncol(L) == 1L) return(L[, 1L])
  m <- L[cbind(seq_len(nrow(L)), max.col(L, ties.method = "first"))]
  m0 <- ifelse(is.finite(m), m, 0)
  log(rowSums(exp(L - m0))) + m0
}

# log(cumsum(exp(lp))). One pass of cumsum() relative to the largest term;
# the leading terms whose partial sums fall below 1e-250 of it (where the
# scaled sum would lose digits or underflow) are accumulated on the log scale.
cum_log_sum <- function(lp) {
  M <- max(lp)
  if (!is.finite(M)) return(rep(M, length(lp)))
  cs <- cumsum(exp(lp - M))
  out <- log(cs) + M
  small <- which(cs < 1e-250)
  if (length(small)) {
    acc <- -Inf
    for (j in seq_len(max(small))) {
      acc <- log_add(acc, lp[j])
      out[j] <- acc
    }
  }
  out
}

# Marginal distribution function of a mixed-Poisson count (no structural
# zeros): log P(Y <= y), log P(Y <= y - 1) and log P(Y = y) for counts y with
# means mu. The probabilities P(Y = j), j = 0..y, are the row sums of the exact
# cell probabilities, summed in order. Rows sharing a mean share one sequence
# 0..max(y); the kernel is called in chunks to bound memory.
mixed_poisson_log_cdf <- function(family, y, mu, phi, var_power, d, chunk = 1e5) {
  n <- length(y)
  mu <- rep_len(as.numeric(mu), n)
  y <- as.numeric(y)
  out <- list(logF = numeric(n), logF_prev = numeric(n), logP = numeric(n))
  if (!n) return(out)
  um <- unique(mu)
  key <- match(mu, um)
  groups <- split(seq_len(n), key)
  gmu <- um[as.integer(names(groups))]
  len <- vapply(groups, function(ix) max(y[ix]), 0) + 1
  gy <- sequence(len) - 1
  gm <- rep(gmu, len)
  lp <- numeric(length(gy))
  starts <- seq(1, length(gy), by = chunk)
  for (s in starts) {
    ix <- s:min(length(gy), s + chunk - 1)
    lp[ix] <- row_log_sum(cell_probs(family, gy[ix], gm[ix], phi, var_power, d, log = TRUE))
  }
  off <- c(0, cumsum(len))
  for (g in seq_along(groups)) {
    seg <- lp[off[g] + seq_len(len[g])]
    lF <- cum_log_sum(seg)
    ix <- groups[[g]]
    yy <- y[ix]
    out$logF[ix] <- lF[yy + 1]
    out$logP[ix] <- seg[yy + 1]
    out$logF_prev[ix] <- ifelse(yy > 0, lF[pmax(yy, 1)], -Inf)
  }
  out
}

# Randomised quantile residuals (Dunn and Smyth) of counts Y (n x K) under
# their marginal distributions: mixed Poisson with means mu, structural zeros
# with probabilities zero_prob, F(y) = pi + (1 - pi) Fc(y). A uniform draw
# between F(y - 1) and F(y) is mapped through qnorm(); everything is carried on
# the log scale, so far lower tails keep their digits. In the upper tail the
# residuals are limited by double precision of F near 1 (to about 8).
quantile_residuals <- function(Y, mu, zero_prob, family, phi, var_power, d, seed = NULL) {
  n <- nrow(Y)
  K <- ncol(Y)
  v <- with_seed(seed, matrix(stats::runif(n * K), n, K))
  R <- matrix(NA_real_, n, K, dimnames = dimnames(Y))
  for (k in seq_len(K)) {
    ok <- !is.na(Y[, k])
    y <- Y[ok, k]
    cd <- mixed_poisson_log_cdf(family[k], y, mu[ok, k], phi[k], var_power[k], d)
    pz <- zero_prob[ok, k]
    lpz <- log(pz)
    lqz <- log1p(-pz)
    logF_prev <- ifelse(y > 0, log_add(lpz, lqz + cd$logF_prev), -Inf)
    logP <- lqz + cd$logP
    logP[y == 0] <- log_add(lpz[y == 0], logP[y == 0])
    logu <- log_add(logF_prev, log(v[ok, k]) + logP)
    R[ok, k] <- stats::qnorm(pmin(logu, 0), log.p = TRUE)
  }
  R
}

# ---------------------------------------------------------------------------
# Sites: their names, and the rows dropped for missing values

# Number of rows given to the fit, before rows with missing values were dropped.
n_rows_given <- function(object) {
  s <- object$setup
  if (!is.null(s$n0)) s$n0 else length(s$rows) + length(s$dropped)
}

# Names of all rows given to the fit: the row names of Y, else the row numbers.
# Without a record of them, the dropped rows' names are those of the fit's
# na.action (named by the rows, as stats::na.omit() names them), if any.
given_row_names <- function(object) {
  s <- object$setup
  if (!is.null(s$row_names)) return(as.character(s$row_names))
  out <- as.character(seq_len(n_rows_given(object)))
  if (!is.null(rownames(s$Y))) out[s$rows] <- rownames(s$Y)
  na <- object$na.action
  if (!is.null(names(na)) && length(na) == length(s$dropped)) out[s$dropped] <- names(na)
  out
}

# Labels of the sites of the fit (the rows kept): their names or row numbers.
site_labels <- function(object) given_row_names(object)[object$setup$rows]

# Row names of per-site results: the sites' names; when Y had none, their row
# numbers among the rows given, except when no row was dropped (the positions
# are then the row numbers, and the results stay unnamed like Y).
site_names <- function(object) {
  s <- object$setup
  named <- !is.null(s$row_names) || !is.null(rownames(s$Y))
  if (!named && !length(s$dropped)) return(NULL)
  site_labels(object)
}

# A per-site matrix (one row per site of the fit) named by the sites and, when
# the fit's na.action is of class "exclude", padded with NA rows where rows were
# dropped, by stats::napredict() or (for residuals) stats::naresid().
site_rows <- function(object, M, residuals = FALSE) {
  rownames(M) <- site_names(object)
  dropped <- object$setup$dropped
  if (!inherits(object$na.action, "exclude") || !length(dropped)) return(M)
  all_names <- given_row_names(object)
  rownames(M) <- all_names[object$setup$rows]
  omit <- structure(as.integer(dropped), names = all_names[dropped], class = "exclude")
  if (residuals) stats::naresid(omit, M) else stats::napredict(omit, M)
}

# Outcome names with their families, compactly.
family_text <- function(x) {
  lab <- sprintf("%s (var_power %s)", family_labels[x$family], format(x$var_power))
  if (length(unique(lab)) == 1L) return(lab[1])
  paste(sprintf("%s: %s", names(x$family), lab), collapse = ", ")
}

zero_text <- function(x) {
  nz <- length(x$zero_outcomes)
  on <- sprintf("%d outcome%s", nz, if (nz == 1) "" else "s")
  switch(x$zero,
    none = "none",
    fixed = sprintf("fixed structural-zero probabilities (%s link) on %s", x$zero_link, on),
    factor = sprintf("%d zero factor%s (probit thresholds) on %s", x$n_zero_factors,
                     if (x$n_zero_factors == 1) "" else "s", on))
}

# How accurate the reported log-likelihood is: the grid, the finer grid, the
# quasi-Monte-Carlo check.
accuracy_text <- function(x, digits) {
  acc <- x$accuracy
  if (fit_latent_dims(x) == 0L && x$zero != "factor") return("exact (no factors to integrate)")
  out <- sprintf(paste("adaptive quadrature per site, %.0f nodes per site on average;",
                       "error estimate %s in total (at most %s per site)"),
                 acc$nodes, format(signif(acc$err, 2)), format(signif(acc$max_err, 2)))
  if (acc$unsettled > 0)
    out <- c(out, sprintf("%d site%s did not settle on the largest rule", acc$unsettled,
                          if (acc$unsettled == 1) "" else "s"))
  if (!is.null(x$qmc))
    out <- c(out, sprintf("quasi-Monte-Carlo check on %d sites: %s (se %s) against %s",
                          x$qmc$sites, format(x$qmc$logLik, digits = digits + 4),
                          format(signif(x$qmc$se, 2)),
                          format(x$qmc$quadrature, digits = digits + 4)))
  out
}

# ---------------------------------------------------------------------------
# Printing and summaries

#' Methods for fitted travo models
#'
#' Print and summarise a fit of [travo_fit()], and extract its coefficients,
#' covariance, confidence intervals and log-likelihood.
#'
#' The coefficients are on their natural scales: log-mean coefficients
#' `"<outcome>:<column>"`, log dispersions `"log_phi:<outcome>"`, free
#' loadings `"Psi[<outcome>,j]"`, zero-part coefficients
#' `"zero:<outcome>:<column>"` (on the `zero_link` scale of the
#' structural-zero probability for `zero = "fixed"`; probit thresholds of the
#' count part for `zero = "factor"`, where the structural-zero probability is
#' \eqn{1 - \Phi(z^\top\gamma)}) and zero loadings `"Rho[<outcome>,l]"`.
#' Standard errors come from the inverse Hessian of the log-likelihood
#' (`NA` when it was not negative definite). Loadings whose row sits at the
#' norm cap `max_norm` are on the boundary of the parameter space: their Wald
#' standard errors and intervals are not meaningful.
#'
#' `logLik()` returns the reported log-likelihood (checked on a finer grid)
#' with `df` the number of parameters and `nobs` the number of sites, so
#' [stats::AIC()] and [stats::BIC()] apply.
#'
#' @param x,object A `travo_fit` object (for `print.summary.travo_fit`, its
#'   summary).
#' @param digits Significant digits.
#' @param signif.stars Show significance stars.
#' @param parm Coefficients (names or indices) for `confint()`; all by default.
#' @param level Confidence level.
#' @param ... Unused.
#' @return `print` methods return their argument invisibly.
#'
#'   `summary()` returns an object of class `"summary.travo_fit"`, a list
#'   with components
#'   * `call`, `family` (the families as text), `d`, `nobs`, `K` (number of
#'     outcomes), `n_factors`, `zero`, `zero_text`, `zero_link`: the model;
#'   * `coefficients`: the matrix of estimates, standard errors, z values and
#'     p-values of all coefficients, and `groups`, the same rows split into
#'     `mean`, `dispersion`, `loadings`, `zero` and `zero_loadings`;
#'   * `logLik`, `df`, `AIC`, `BIC`;
#'   * `accuracy`, `refined`, `qmc`, `accuracy_text`: how accurate the
#'     log-likelihood is (the grids it was evaluated on, the
#'     quasi-Monte-Carlo check);
#'   * `at_bound`, `max_norm`: loading rows at the norm bound;
#'   * `hessian_ok`, `convergence`: whether standard errors exist, and the
#'     optimiser's report.
#'
#'   `coef()` returns the named coefficient vector; `vcov()` its covariance
#'   matrix (rows and columns named as the coefficients); `confint()` a
#'   matrix of Wald intervals with one row per coefficient and columns named
#'   by the percentages (`"2.5 %"`, `"97.5 %"`); `logLik()` an object of
#'   class `"logLik"` with attributes `df` and `nobs`; `nobs()` the number of
#'   sites.
#' @seealso [anova.travo_fit()], [predict.travo_fit()],
#'   [residuals.travo_fit()], [plot.travo_fit()].
#' @examples
#' m <- travo_model("gamma", mu = c(2, 3, 1.5, 4), phi = 0.5, d = 4,
#'                  Psi = matrix(c(0.6, 0.5, 0.4, 0.3), 4, 1))
#' Y <- simulate(m, n = 60, seed = 1)$Y
#' fit <- travo_fit(Y, d = 4, n_factors = 1,
#'                  control = travo_fit_control(n_init = 1, seed = 1, check_qmc = FALSE))
#' fit
#' summary(fit)
#' coef(fit)
#' confint(fit, "log_phi:y1")
#' logLik(fit)
#' AIC(fit)
#' @name travo_fit_methods
NULL

#' @rdname travo_fit_methods
#' @export
print.travo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n")
  cat(sprintf("Mixing family: %s, %d cells\n", family_text(x), x$d))
  cat(sprintf("Data: n = %d sites, K = %d outcomes%s\n", x$nobs, ncol(x$Y),
              if (length(x$dropped)) sprintf(" (%d rows with missing values dropped)",
                                             length(x$dropped)) else ""))
  cat(sprintf("Count factors: %d\n", x$n_factors))
  cat(sprintf("Zero part: %s\n", zero_text(x)))
  if (identical(x$site_effect, "fixed"))
    cat(sprintf("Site effects: fixed, %d sites (the first at 0); see coef() or $site_effects\n",
                length(x$site_effects)))
  if (identical(x$site_effect, "random"))
    cat(sprintf("Site effect: random, variance %s of each outcome's latent; see $site_effects\n",
                format(x$site_variance, digits = digits)))
  ll <- x$logLik
  cat(sprintf("Log-likelihood: %s  (df = %d)\n", format(ll, digits = digits + 4), as.integer(x$df)))
  acc <- accuracy_text(x, digits)
  if (length(acc)) cat(paste0("  ", acc, "\n"), sep = "")
  cat(sprintf("AIC: %s  BIC: %s\n", format(-2 * ll + 2 * x$df, digits = digits + 4),
              format(-2 * ll + log(x$nobs) * x$df, digits = digits + 4)))
  if (!is.null(x$convergence$message))
    cat(sprintf("Optimiser: %s\n", x$convergence$message))
  if (length(x$at_bound))
    cat(sprintf("Loadings at the norm bound %s: %s\n", format(x$setup$max_norm),
                paste(x$at_bound, collapse = ", ")))
  if (isFALSE(x$hessian_ok)) {
    flat <- names(x$na_reason)[x$na_reason == "flat or curved the wrong way"]
    cat(sprintf("No standard error where the likelihood is flat or curved the wrong way: %s\n",
                paste(flat, collapse = ", ")))
  }
  invisible(x)
}

# Group of each coefficient, from its name.
coef_groups <- function(nm) {
  ifelse(startsWith(nm, "log_phi:"), "dispersion",
         ifelse(startsWith(nm, "Psi["), "loadings",
                ifelse(startsWith(nm, "zero:"), "zero",
                       ifelse(startsWith(nm, "Rho["), "zero_loadings",
                              ifelse(startsWith(nm, "site:"), "site",
                                     ifelse(nm == "site_variance", "site_variance", "mean"))))))
}

#' @rdname travo_fit_methods
#' @export
summary.travo_fit <- function(object, ...) {
  est <- object$coefficients
  se <- sqrt(pmax(diag(object$vcov), 0))
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  rownames(tab) <- names(est)
  grp <- coef_groups(names(est))
  groups <- list()
  for (g in c("mean", "dispersion", "loadings", "zero", "zero_loadings", "site", "site_variance"))
    if (any(grp == g)) groups[[g]] <- tab[grp == g, , drop = FALSE]
  ll <- object$logLik
  structure(list(call = object$call, family = family_text(object), d = object$d,
                 nobs = object$nobs, K = ncol(object$Y), n_factors = object$n_factors,
                 zero = object$zero, zero_text = zero_text(object),
                 zero_link = object$zero_link, coefficients = tab, groups = groups,
                 logLik = ll, df = object$df, AIC = -2 * ll + 2 * object$df,
                 BIC = -2 * ll + log(object$nobs) * object$df,
                 accuracy = object$accuracy, refined = object$refined, qmc = object$qmc,
                 accuracy_text = accuracy_text(object, 3L),
                 at_bound = object$at_bound, max_norm = object$setup$max_norm,
                 hessian_ok = object$hessian_ok, convergence = object$convergence,
                 na_reason = object$na_reason),
            class = "summary.travo_fit")
}

#' @rdname travo_fit_methods
#' @export
print.summary.travo_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    signif.stars = getOption("show.signif.stars"), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nMixing family: %s, %d cells\n", x$family, x$d))
  cat(sprintf("n = %d sites, K = %d outcomes, %d count factor%s\n", x$nobs, x$K, x$n_factors,
              if (x$n_factors == 1) "" else "s"))
  cat(sprintf("Zero part: %s\n", x$zero_text))
  titles <- c(mean = "Mean coefficients (log link)",
              dispersion = "Log dispersions",
              loadings = "Count loadings",
              zero = if (identical(x$zero, "fixed"))
                sprintf("Zero part (%s of the structural-zero probability)", x$zero_link)
              else "Zero part (probit threshold of the count part; P(structural zero) = 1 - Phi)",
              zero_loadings = "Zero loadings",
              site = "Site effects (log scale, against the first site)",
              site_variance = "Random site effect (its share of every outcome's latent variance)")
  for (g in names(x$groups)) {
    cat(sprintf("\n%s:\n", titles[[g]]))
    stats::printCoefmat(x$groups[[g]], digits = digits, signif.stars = signif.stars,
                        signif.legend = FALSE, na.print = "NA")
  }
  if (isTRUE(signif.stars) && any(x$coefficients[, 4] < 0.1, na.rm = TRUE))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  cat(sprintf("\nLog-likelihood: %s on %d df;  AIC: %s;  BIC: %s\n",
              format(x$logLik, digits = digits + 4), as.integer(x$df),
              format(x$AIC, digits = digits + 4), format(x$BIC, digits = digits + 4)))
  if (length(x$accuracy_text))
    cat(paste0("  log-likelihood accuracy: ", x$accuracy_text, "\n"), sep = "")
  if (!is.null(x$convergence$message)) cat(sprintf("Optimiser: %s\n", x$convergence$message))
  if (length(x$at_bound))
    cat(sprintf(paste("Note: the loadings of %s sit at the norm bound %s; they have no",
                      "standard errors or Wald tests.\n"),
                paste(x$at_bound, collapse = ", "), format(x$max_norm)))
  if (isFALSE(x$hessian_ok)) {
    flat <- names(x$na_reason)[x$na_reason == "flat or curved the wrong way"]
    cat(sprintf(paste("Note: no standard error where the likelihood is flat or curved the",
                      "wrong way: %s.\n"), paste(flat, collapse = ", ")))
  }
  invisible(x)
}

# ---------------------------------------------------------------------------
# Extractors

#' @rdname travo_fit_methods
#' @importFrom stats coef
#' @export
coef.travo_fit <- function(object, ...) object$coefficients

#' @rdname travo_fit_methods
#' @importFrom stats vcov
#' @export
vcov.travo_fit <- function(object, ...) object$vcov

#' @rdname travo_fit_methods
#' @importFrom stats confint
#' @export
confint.travo_fit <- function(object, parm, level = 0.95, ...) {
  cf <- object$coefficients
  pnames <- names(cf)
  if (missing(parm)) parm <- pnames
  else if (is.numeric(parm)) parm <- pnames[parm]
  if (anyNA(parm) || !all(parm %in% pnames))
    stop("'parm' must name or index coefficients of the fit.", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a number in (0, 1).", call. = FALSE)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  ses <- sqrt(pmax(diag(object$vcov), 0))[parm]
  ci <- cf[parm] + ses %o% stats::qnorm(a)
  dimnames(ci) <- list(parm, pct)
  ci
}

#' @rdname travo_fit_methods
#' @importFrom stats logLik
#' @export
logLik.travo_fit <- function(object, ...)
  structure(object$logLik, df = object$df, nobs = object$nobs, class = "logLik")

#' @rdname travo_fit_methods
#' @importFrom stats nobs
#' @export
nobs.travo_fit <- function(object, ...) object$nobs

# ---------------------------------------------------------------------------
# Fitted values and predictions

#' Fitted values and predictions of a travo fit
#'
#' `fitted()` gives, per site and outcome, by default the marginal means
#' \eqn{(1 - \pi_{ik})\mu_{ik}} of the counts (structural-zero probability
#' \eqn{\pi}, mixing mean \eqn{\mu}), what the covariates alone predict; with
#' `type = "conditional"`, the means given the site's counts,
#' \eqn{E[Y_{ik} \mid \text{data of site } i]}: the conditional mean given the
#' factors, \eqn{E[Y_k \mid f, h] = a_k(h) \sum_c W_k(f, c)\,E[U \mid U \in
#' \text{cell } c]} (cell probabilities \eqn{W_k} of the latent normal,
#' probability \eqn{a_k} that the count part is active), averaged over the
#' posterior of the site's factors on the nodes of the rule its likelihood
#' was computed on. The conditional means follow the sites' scores: a site
#' high on a factor gets higher means for the outcomes loading positively on
#' it. For a fit without factors the two coincide.
#'
#' `predict()` gives, per site and outcome,
#' * `"response"` (default): the marginal means (as `fitted()`);
#' * `"conditional"`: the conditional means (as `fitted(type =
#'   "conditional")`; sites of the fit only);
#' * `"link"`: the log mixing means \eqn{x^\top\beta_k};
#' * `"zero"`: the structural-zero probabilities (0 for outcomes without a
#'   zero part);
#' * `"scores"`: the posterior means of the count factors at the sites of the
#'   fit (the site scores of the ordination); with `se.fit = TRUE` also their
#'   posterior standard deviations.
#'
#' With `newdata`, the covariates are taken through the terms and factor
#' levels of the fit's formulas, as [stats::predict.lm()] does; rows with
#' missing covariates give `NA`. New sites have no counts to condition on, so
#' only the marginal types (`"response"`, `"link"`, `"zero"`) apply to them.
#' In a fit with fixed site effects, a new site takes the average of the
#' fitted sites' effects. A random site effect moves each outcome's latent,
#' not its marginal mean: the marginal types need no site effect, while
#' `"conditional"` follows each site's posterior of it.
#'
#' Without `newdata` the rows are the sites of the fit, named by the row names
#' of `Y` (when `Y` has none and rows with missing values were dropped, by
#' their row numbers in `Y`, so a site keeps its name after a drop). When the
#' fit's `na.action` is of class `"exclude"` (as from [stats::na.exclude()]),
#' the result has one row per row of `Y`, with `NA` at the dropped rows, by
#' [stats::napredict()]; otherwise it has the sites of the fit only.
#'
#' @param object A `travo_fit` object.
#' @param newdata Optional data frame of site covariates.
#' @param type For `fitted()`, `"marginal"` or `"conditional"`; for
#'   `predict()`, one of `"response"`, `"conditional"`, `"link"`, `"scores"`,
#'   `"zero"`.
#' @param se.fit With `type = "scores"`, also return the posterior standard
#'   deviations of the scores.
#' @param ... Unused.
#' @return A numeric matrix with one row per site (see Details for the rows
#'   dropped for missing values; one row per row of `newdata` when given) and
#'   one column per outcome, named by the outcomes; for `type = "scores"` one
#'   column per count factor (`F1`, `F2`, ...). With `se.fit = TRUE`, a list
#'   of two such matrices: `fit`, the posterior means, and `se.fit`, the
#'   posterior standard deviations (square roots of the diagonal of each
#'   site's posterior covariance, `scores_cov`).
#' @seealso [residuals.travo_fit()], [travo_fit_methods].
#' @examples
#' data(hspider)
#' fit <- travo_fit(hspider$abund[, 1:4], ~ WaterCon, hspider$x, d = 4,
#'                  n_factors = 1,
#'                  control = travo_fit_control(n_init = 1, seed = 1,
#'                                              hessian = FALSE, check_qmc = FALSE))
#' head(fitted(fit))
#' head(fitted(fit, type = "conditional"))
#' predict(fit, newdata = data.frame(WaterCon = c(1, 2, 3)), type = "link")
#' sc <- predict(fit, type = "scores", se.fit = TRUE)
#' head(cbind(score = sc$fit[, 1], se = sc$se.fit[, 1]))
#'
#' # a site with a missing covariate keeps its row number
#' x <- hspider$x
#' x$WaterCon[3] <- NA
#' fit_na <- update(fit, data = x)
#' head(rownames(fitted(fit_na)))
#' @importFrom stats fitted
#' @export
fitted.travo_fit <- function(object, type = c("marginal", "conditional"), ...) {
  type <- match.arg(type)
  site_rows(object, if (type == "marginal") object$fitted.values else conditional_means(object))
}

#' @rdname fitted.travo_fit
#' @importFrom stats predict
#' @export
predict.travo_fit <- function(object, newdata = NULL,
                              type = c("response", "conditional", "link", "scores", "zero"),
                              se.fit = FALSE, ...) {
  type <- match.arg(type)
  if (!isTRUE(se.fit) && !isFALSE(se.fit)) stop("'se.fit' must be TRUE or FALSE.", call. = FALSE)
  if (se.fit && type != "scores")
    stop(paste("Standard errors are given for the site scores only: use type = \"scores\"",
               "with se.fit = TRUE."), call. = FALSE)
  if (type == "scores") {
    if (!is.null(newdata))
      stop("Site scores are posterior means given the counts; they exist only for the sites of the fit.",
           call. = FALSE)
    if (!se.fit) return(site_rows(object, object$scores))
    return(list(fit = site_rows(object, object$scores),
                se.fit = site_rows(object, score_sds(object))))
  }
  if (type == "conditional") {
    if (!is.null(newdata))
      stop(paste("Conditional means are given the sites' counts; they exist only for the sites",
                 "of the fit. For new sites use type = \"response\" (the marginal means)."),
           call. = FALSE)
    return(site_rows(object, conditional_means(object)))
  }
  if (is.null(newdata)) {
    return(site_rows(object, switch(type, response = object$fitted.values, link = log(object$mu),
                                    zero = object$zero_prob)))
  }
  if (!is.data.frame(newdata)) stop("'newdata' must be NULL or a data frame.", call. = FALSE)
  setup <- object$setup
  y <- colnames(object$Y)
  design <- function(terms, xlev, coefs, what) {
    tt <- stats::delete.response(terms)
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = xlev)
    X <- stats::model.matrix(tt, mf)
    if (!identical(colnames(X), rownames(coefs)))
      stop(sprintf("'newdata' gives the %s design columns %s, the fit has %s.", what,
                   paste(colnames(X), collapse = ", "), paste(rownames(coefs), collapse = ", ")),
           call. = FALSE)
    X
  }
  X <- design(setup$terms, setup$xlevels, object$beta, "mean")
  eta <- X %*% object$beta
  # a new site's own effect is unknown: it is taken at the sites' average
  if (identical(object$site_effect, "fixed")) eta <- eta + mean(object$site_effects)
  # automatic row names of newdata are dropped, as the fit drops them
  rn <- if (.row_names_info(newdata) > 0L) rownames(newdata) else NULL
  dimnames(eta) <- list(rn, y)
  if (type == "link") return(eta)
  zp <- matrix(0, nrow(X), length(y), dimnames = dimnames(eta))
  if (object$zero != "none") {
    Z <- design(setup$zero_terms, setup$zero_xlevels, object$gamma, "zero-part")
    etaz <- Z %*% object$gamma
    zp[, setup$zi] <- if (object$zero == "fixed") setup$link$linkinv(etaz)
                     else stats::pnorm(etaz, lower.tail = FALSE)
    zp[is.na(eta)] <- NA
  }
  if (type == "zero") return(zp)
  (1 - zp) * exp(eta)
}

# Posterior standard deviations of the count factors (n x p), from the
# diagonals of the sites' posterior covariances (n x p^2, by columns).
score_sds <- function(object) {
  p <- object$n_factors
  S <- object$scores
  if (!p) return(S)
  V <- object$scores_cov
  out <- sqrt(pmax(V[, (seq_len(p) - 1L) * p + seq_len(p), drop = FALSE], 0))
  dimnames(out) <- dimnames(S)
  out
}

# ---------------------------------------------------------------------------
# Residuals

#' Residuals of a travo fit
#'
#' Randomised quantile residuals (Dunn and Smyth, 1996): for the count
#' \eqn{y} of site i and outcome k with distribution function \eqn{F}, the
#' residual is \eqn{\Phi^{-1}(u)} with \eqn{u} uniform between
#' \eqn{F(y - 1)} and \eqn{F(y)}. The types differ in the distribution
#' \eqn{F}:
#' * `"conditional"` (default): the distribution of \eqn{Y_{ik}} given the
#'   data of site i, that is, given the site's factors integrated over their
#'   posterior. The posterior lives on the nodes of the rule the site's
#'   likelihood was computed on (weight of node g proportional to
#'   \eqn{w_g \prod_j P(y_{ij} \mid x_g)}, zero part included), so
#'   \eqn{F(y) = \sum_g \pi_g P(Y_{ik} \le y \mid x_g)} is exact on that
#'   rule. These residuals take out what the factors explain: they are nearly
#'   uncorrelated between outcomes when the model holds, while the
#'   correlations left in them point to structure the factors miss. Because
#'   \eqn{y_{ik}} itself informs the posterior, they are slightly
#'   conservative: under the true model their spread is a little below 1 (a
#'   standard deviation of about 0.9 with five outcomes loading 0.7 to 0.85 on
#'   one factor, closer to 1 with more outcomes or weaker loadings), and their
#'   correlations lean slightly negative. For a fit without factors they are
#'   the marginal residuals.
#' * `"loo"`: the predictive distribution of \eqn{Y_{ik}} given the site's
#'   other outcomes (node weights proportional to
#'   \eqn{w_g \prod_{j \ne k} P(y_{ij} \mid x_g)}). When the model holds these
#'   are exactly standard normal: a proper predictive check of each count
#'   against what the rest of its site says.
#' * `"marginal"` (`"quantile"` is the same): the marginal distribution of
#'   each count, \eqn{F(y) = \pi + (1 - \pi) F_c(y)}, where \eqn{F_c} is the
#'   mixed-Poisson distribution function of the count part and \eqn{\pi} the
#'   structural-zero probability. Standard normal under the model, but
#'   correlated between outcomes as the factors make them.
#' * `"pearson"`: \eqn{(y - E Y)/\sqrt{\mathrm{Var}\,Y}} with the marginal
#'   mean \eqn{(1 - \pi)\mu} and variance
#'   \eqn{(1 - \pi)(\mu + \phi\mu^{v}) + \pi(1 - \pi)\mu^2}.
#' * `"response"`: \eqn{y - E Y}, with the marginal mean.
#'
#' The distribution functions sum the exact mixed-Poisson cell probabilities of
#' 0, ..., y on the log scale, so lower tails keep their digits; upper tails
#' are limited by double precision (residuals up to about 8).
#'
#' The rows are named and, under an `na.action` of class `"exclude"`, padded
#' with `NA` rows (by [stats::naresid()]) as for [fitted.travo_fit()].
#'
#' @param object A `travo_fit` object.
#' @param type One of `"conditional"`, `"loo"`, `"marginal"` (or its older
#'   name `"quantile"`), `"pearson"`, `"response"`.
#' @param seed Seed of the uniform draws of the quantile residuals (`NULL`:
#'   the current random-number stream; otherwise the global stream is left as
#'   it was). The same seed gives the same draws for every type.
#' @param ... Unused.
#' @return A numeric matrix of residuals, one row per site (see
#'   [fitted.travo_fit()] for the rows dropped for missing values) and one
#'   column per outcome.
#' @references Dunn, P. K. and Smyth, G. K. (1996). Randomized quantile
#'   residuals. *Journal of Computational and Graphical Statistics* 5, 236--244.
#' @seealso [plot.travo_fit()] with `which = "residuals"`,
#'   [fitted.travo_fit()] for the conditional means.
#' @examples
#' data(hspider)
#' fit <- travo_fit(hspider$abund[, 1:4], ~ WaterCon, hspider$x, d = 4,
#'                  n_factors = 1,
#'                  control = travo_fit_control(n_init = 1, seed = 1,
#'                                              hessian = FALSE, check_qmc = FALSE))
#' r <- residuals(fit, seed = 1)
#' round(colMeans(r), 2)
#' qqnorm(r); qqline(r)
#' # the factor leaves the marginal residuals correlated, not the conditional ones
#' round(cor(residuals(fit, "marginal", seed = 1)), 2)
#' round(cor(r), 2)
#' head(residuals(fit, "loo", seed = 1))
#' head(residuals(fit, "pearson"))
#' @importFrom stats residuals
#' @export
residuals.travo_fit <- function(object, type = c("conditional", "loo", "marginal", "quantile",
                                                 "pearson", "response"), seed = NULL, ...) {
  type <- match.arg(type)
  check_seed(seed)
  site_rows(object, fit_residuals(object, type, seed), residuals = TRUE)
}

# A seed for set.seed(): NULL, or one finite number in the integer range.
check_seed <- function(seed) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
                         abs(seed) > .Machine$integer.max))
    stop("'seed' must be NULL or one number.", call. = FALSE)
}

# Residuals at the sites of the fit (no padding), rows as in the fit.  A fit
# without factors has nothing to condition on: its conditional and
# leave-one-out residuals are the marginal ones.
fit_residuals <- function(object, type, seed = NULL) {
  Y <- object$Y
  mu <- object$mu
  pz <- object$zero_prob
  if (type == "quantile") type <- "marginal"
  if (type %in% c("conditional", "loo") && !fit_has_factors(object)) type <- "marginal"
  if (type %in% c("conditional", "loo")) return(conditional_residuals(object, type, seed))
  if (type == "marginal") {
    R <- quantile_residuals(Y, mu, pz, object$family, object$phi, object$var_power, object$d,
                            seed)
    dimnames(R) <- dimnames(object$fitted.values)
    return(R)
  }
  r <- Y - object$fitted.values
  if (type == "response") return(r)
  n <- nrow(Y)
  vmix <- rep(object$phi, each = n) * mu^rep(object$var_power, each = n)
  v <- (1 - pz) * (mu + vmix) + pz * (1 - pz) * mu^2
  r / sqrt(v)
}

# ---------------------------------------------------------------------------
# Simulation

#' Simulate counts from a travo fit
#'
#' Draws new count matrices from the fitted model at the sites of the fit
#' (factors, cells, mixing values, Poisson counts and structural zeros), by
#' [simulate.travo_model()] on the model at the estimate.
#'
#' @param object A `travo_fit` object.
#' @param nsim Number of simulated data sets.
#' @param seed `NULL` or an integer for [set.seed()]; the random-number state
#'   is restored afterwards, as in [stats::simulate()].
#' @param ... Unused.
#' @return For `nsim = 1` an n x K integer matrix of counts with the fit's
#'   outcome names and the sites' names (as [fitted.travo_fit()], without
#'   padding: one row per site of the fit); otherwise a list of `nsim` such
#'   matrices. The attribute `"seed"` records the random-number state.
#' @examples
#' data(hspider)
#' fit <- travo_fit(hspider$abund[, 1:4], d = 4, n_factors = 1,
#'                  control = travo_fit_control(n_init = 1, seed = 1,
#'                                              hessian = FALSE, check_qmc = FALSE))
#' Ysim <- simulate(fit, seed = 2)
#' rbind(observed = colMeans(hspider$abund[, 1:4]), simulated = colMeans(Ysim))
#' @export
simulate.travo_fit <- function(object, nsim = 1, seed = NULL, ...) {
  s <- simulate(object$model, nsim = nsim, seed = seed, n = object$nobs)
  dn <- list(site_names(object), colnames(object$fitted.values))
  name_y <- function(r) {
    Y <- r$Y
    dimnames(Y) <- dn
    Y
  }
  out <- if (nsim == 1) name_y(s) else lapply(s, name_y)
  attr(out, "seed") <- attr(s, "seed")
  out
}
