# Choosing between travo fits: likelihood-ratio tests of nested fits (with the
# checks that make them valid), update() of a fit with a new formula or
# settings, and the formula of a fit.

# ---------------------------------------------------------------------------
# Nesting

# Whether the columns of design `Xs` lie in the column space of design `Xb`
# (the same rows): then every mean (or zero part) the smaller design gives, the
# larger gives too, whatever the coding of factors. The residuals of the
# projection are compared with the columns' own size.
design_within <- function(Xs, Xb) {
  if (!ncol(Xs)) return(TRUE)
  if (!ncol(Xb)) return(FALSE)
  r <- qr.resid(qr(Xb), Xs)
  all(sqrt(colSums(r^2)) <= 1e-8 * pmax(sqrt(colSums(Xs^2)), 1))
}

formula_text <- function(f) paste(deparse(f, width.cutoff = 500L), collapse = " ")

# The zero part of a fit in words.
zero_part_text <- function(f) {
  switch(f$zero,
    none = "no zero part",
    fixed = sprintf("a fixed zero part (%s link)", f$zero_link),
    factor = sprintf("%d zero factor%s", f$n_zero_factors,
                     if (f$n_zero_factors == 1) "" else "s"))
}

# Why the fits `a` and `b` cannot be compared by a likelihood ratio whatever
# their order (different counts, families or cells), or NULL.
comparable_problem <- function(a, b, la, lb) {
  if (!identical(unname(a$Y), unname(b$Y)) || !identical(a$setup$rows, b$setup$rows))
    return(sprintf(paste("%s and %s are fits of different counts (outcomes or rows kept);",
                         "likelihood-ratio tests need the same counts."), la, lb))
  if (!identical(unname(a$family), unname(b$family)) ||
      !identical(unname(a$var_power), unname(b$var_power)))
    return(sprintf(paste("%s and %s have different mixing families or variance powers;",
                         "likelihood-ratio tests need the same families."), la, lb))
  if (!identical(a$d, b$d))
    return(sprintf(paste("%s and %s have different numbers of cells (d = %d and %d);",
                         "likelihood-ratio tests need the same d."), la, lb, a$d, b$d))
  NULL
}

# Why fit `s` (fewer parameters) is not nested in fit `b`, or NULL: every
# part of `s` must be a special case of the same part of `b`.
nesting_problem <- function(s, b, ls, lb) {
  zero_ok <- s$zero == "none" ||
    (s$zero == "fixed" && b$zero == "fixed" && identical(s$zero_link, b$zero_link)) ||
    (s$zero == "factor" && b$zero == "factor" && s$n_zero_factors <= b$n_zero_factors)
  if (!zero_ok)
    return(sprintf("The fits are not nested: %s has %s, %s has %s.", ls, zero_part_text(s), lb,
                   zero_part_text(b)))
  # no site effect is a random site effect with lambda = 0 (on the edge of its
  # range), but fixed and random site effects are not special cases of each other
  s_site <- if (is.null(s$site_effect)) "none" else s$site_effect
  b_site <- if (is.null(b$site_effect)) "none" else b$site_effect
  if (s_site != "none" && s_site != b_site)
    return(sprintf("The fits are not nested: %s has %s site effects, %s has %s.", ls, s_site, lb,
                   if (b_site == "none") "none" else paste(b_site, "ones")))
  if (s$n_factors > b$n_factors)
    return(sprintf(paste("The fits are not nested: %s has more count factors (%d) than %s (%d),",
                         "which has more parameters."), ls, s$n_factors, lb, b$n_factors))
  if (!design_within(s$setup$X, b$setup$X))
    return(sprintf("The fits are not nested: the mean formula of %s (%s) is not within that of %s (%s).",
                   ls, formula_text(formula(s)), lb, formula_text(formula(b))))
  if (s$zero != "none" && !design_within(s$setup$Z, b$setup$Z))
    return(sprintf("The fits are not nested: the zero formula of %s (%s) is not within that of %s (%s).",
                   ls, formula_text(s$setup$zero_formula), lb, formula_text(b$setup$zero_formula)))
  NULL
}

# ---------------------------------------------------------------------------
# Likelihood-ratio tests

#' Likelihood-ratio tests of nested travo fits
#'
#' Orders the fits by their number of parameters and compares each with the
#' one before by the likelihood-ratio statistic
#' \eqn{2(\ell_j - \ell_{j-1})} on the difference in parameters, referred to
#' a chi-squared distribution.
#'
#' The test is valid only between nested fits of the same data, and `anova()`
#' refuses any other pair, with a message naming the two fits and what differs:
#' * all fits must be of the same counts (the same outcomes and the same rows
#'   kept after dropping missing values), with the same mixing families and
#'   variance powers and the same number of cells `d`;
#' * each fit must be nested in the next (in the order of their numbers of
#'   parameters): no more count factors, a mean design whose columns lie in
#'   the column space of the next one's (so `~ x` is within `~ x + g`, and a
#'   recoded factor is recognised), and a zero part that is absent or of the
#'   same kind (a fixed zero part with the same link, or no more zero factors)
#'   with a zero design within the next one's. A fixed zero part and zero
#'   factors are not nested, nor are the logit and probit links. A fit
#'   without site effect is nested in one with fixed site effects and in one
#'   with a random site effect (\eqn{\lambda = 0}); fixed and random site
#'   effects are not nested.
#'
#' Tests of the number of factors, of a zero part or of a random site effect
#' put parameters on the boundary of their space, so the chi-squared reference
#' is conservative there.
#' To compare fits that are not nested (say, different families), use
#' [stats::AIC()] or [stats::BIC()].
#'
#' @param object A `travo_fit` object.
#' @param ... Further `travo_fit` objects.
#' @return A data frame of class `"anova"`, one row per fit (named by the
#'   arguments, in increasing number of parameters), with columns
#'   * `Df`: number of parameters;
#'   * `logLik`, `AIC`, `BIC`: log-likelihood and information criteria;
#'   * `Chisq`: likelihood-ratio statistic against the row before;
#'   * `Chi Df`: difference in parameters;
#'   * `Pr(>Chisq)`: chi-squared p-value.
#'
#'   Its `"heading"` attribute lists the calls of the fits.
#' @seealso [update.travo_fit()], [stats::AIC()].
#' @examples
#' data(hspider)
#' ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE,
#'                          check_qmc = FALSE)
#' f0 <- travo_fit(hspider$abund[, 1:5], ~ WaterCon, hspider$x, d = 4,
#'                 n_factors = 0, control = ctl)
#' f1 <- update(f0, n_factors = 1)
#' anova(f0, f1)
#' @importFrom stats anova
#' @export
anova.travo_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), "")
  if (!all(vapply(fits, inherits, TRUE, what = "travo_fit")))
    stop("Every argument must be a travo_fit object.", call. = FALSE)
  for (j in seq_along(fits)[-1L]) {
    msg <- comparable_problem(object, fits[[j]], labels[1L], labels[j])
    if (!is.null(msg)) stop(msg, call. = FALSE)
  }
  df <- vapply(fits, function(f) as.numeric(f$df), 0)
  o <- order(df)
  for (j in seq_along(o)[-1L]) {
    msg <- nesting_problem(fits[[o[j - 1L]]], fits[[o[j]]], labels[o[j - 1L]], labels[o[j]])
    if (!is.null(msg)) stop(msg, call. = FALSE)
  }
  ll <- vapply(fits, function(f) f$logLik, 0)
  n <- object$nobs
  df <- df[o]
  ll <- ll[o]
  chisq <- c(NA, 2 * diff(ll))
  cdf <- c(NA, diff(df))
  p <- stats::pchisq(pmax(chisq, 0), cdf, lower.tail = FALSE)
  p[!is.na(cdf) & cdf <= 0] <- NA
  tab <- data.frame(Df = df, logLik = ll, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(n) * df,
                    Chisq = chisq, `Chi Df` = cdf, `Pr(>Chisq)` = p,
                    check.names = FALSE, row.names = labels[o])
  heading <- c("Likelihood-ratio tests of travo fits\n",
               paste0(labels[o], ": ", vapply(fits[o], function(f)
                 paste(deparse(f$call, width.cutoff = 500L), collapse = " "), ""),
                 collapse = "\n"))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

# ---------------------------------------------------------------------------
# Updating a fit

#' Refit a travo model with changes
#'
#' `update()` changes the call of a fit and evaluates it again, as
#' [stats::update()] does for `lm` fits: `formula.` (also given as
#' `formula`) is combined with the fit's mean formula by
#' [stats::update.formula()], so `~ . + x` adds a term and `~ x` replaces the
#' formula, whether or not the first call gave one; a `zero_formula` is
#' combined with the fit's zero formula (`~ 1` when it had no zero part) in the
#' same way. Every other argument replaces (or adds) the argument of that name
#' of [travo_fit()]; the call is evaluated in the caller's environment, so the
#' data it names must still be there.
#'
#' `formula()` gives the mean formula of a fit (`~ 1` by default).
#'
#' @param object,x A `travo_fit` object.
#' @param formula. Changes to the mean formula (a one-sided formula, where `.`
#'   stands for the current one).
#' @param ... Arguments of [travo_fit()] to change, such as `data`,
#'   `n_factors`, `zero`, `zero_formula` or `control`.
#' @param evaluate If `FALSE`, the new call is returned unevaluated.
#' @return `update()`: the new `travo_fit` object (or, with
#'   `evaluate = FALSE`, its call); `formula()`: a one-sided formula.
#' @seealso [anova.travo_fit()]
#' @examples
#' data(hspider)
#' ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE,
#'                          check_qmc = FALSE)
#' fit <- travo_fit(hspider$abund[, 1:5], d = 4, n_factors = 1, control = ctl)
#' formula(fit)
#' fit_w <- update(fit, formula = ~ WaterCon, data = hspider$x)
#' formula(fit_w)
#' update(fit_w, ~ . + BareSand, evaluate = FALSE)
#' @importFrom stats update
#' @export
update.travo_fit <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  if (is.null(call)) stop("The fit has no call to update.", call. = FALSE)
  extras <- match.call(expand.dots = FALSE)$...
  # a formula the first call left at its default is taken as written here
  if (!missing(formula.)) {
    old <- formula(object)
    if (is.null(call$formula)) environment(old) <- parent.frame()
    call$formula <- stats::update.formula(old, formula.)
  }
  if (!is.null(extras$zero_formula)) {
    old <- object$setup$zero_formula
    if (is.null(old) || is.null(call$zero_formula)) {
      old <- ~ 1
      environment(old) <- parent.frame()
    }
    extras$zero_formula <- stats::update.formula(old, eval(extras$zero_formula, parent.frame()))
  }
  # list assignment keeps an argument given as NULL (say start = NULL)
  if (length(extras)) call[names(extras)] <- extras
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname update.travo_fit
#' @importFrom stats formula
#' @export
formula.travo_fit <- function(x, ...) {
  f <- x$setup$formula
  if (is.null(f)) ~ 1 else f
}

# ---------------------------------------------------------------------------
# Choosing the number of factors, the cells and the family

#' Choose the number of factors, the cells and the family by AIC or BIC
#'
#' Fits [travo_fit()] for every combination of `n_factors`, `d` and `family`
#' given, and tabulates their log-likelihoods, numbers of parameters and
#' information criteria. The number of cells `d` is part of the model (more
#' cells give a more flexible dependence between outcomes), and so is the
#' family, so fits with different `d` or families are compared by their
#' information criteria, not by likelihood-ratio tests.
#'
#' The fits are evaluated in the caller's environment from a call built like
#' the call of `travo_select()`, so the best fit keeps an ordinary
#' `travo_fit()` call that [update.travo_fit()] can change.
#'
#' @param Y Counts, as for [travo_fit()].
#' @param ... Further arguments of [travo_fit()] (`formula`, `data`, `zero`,
#'   `control`, ...), the same for every fit.
#' @param n_factors Numbers of count factors to try.
#' @param d Numbers of cells to try (`NULL`: the default of [travo_fit()]).
#' @param family Families to try (`NULL`: the default of [travo_fit()]): a
#'   character vector of family names (or `"auto"`), each used for all
#'   outcomes, or a list whose elements are each a `family` argument of
#'   [travo_fit()] (one family per outcome, say).
#' @param criterion `"AIC"` or `"BIC"`: the criterion that picks the best fit.
#' @return An object of class `"travo_select"`: a list with
#'   * `table`: a data frame with one row per fit, in the order tried, with
#'     columns `n_factors`, `d`, `family`, `logLik`, `df`, `AIC`, `BIC` and
#'     `delta` (the criterion minus its smallest value);
#'   * `best`: the fit with the smallest criterion (the first of equals);
#'   * `criterion`.
#' @seealso [anova.travo_fit()] for likelihood-ratio tests of nested fits.
#' @examples
#' data(hspider)
#' ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE,
#'                          check_qmc = FALSE)
#' sel <- travo_select(hspider$abund[, 1:4], formula = ~ WaterCon,
#'                     data = hspider$x, n_factors = 0:1, d = 4, control = ctl)
#' sel
#' sel$best$n_factors
#' \donttest{
#' travo_select(hspider$abund[, 1:6], n_factors = 1, d = c(4, 8),
#'              family = c("gamma", "lnorm"), control = ctl, criterion = "BIC")
#' }
#' @export
travo_select <- function(Y, ..., n_factors = 0:2, d = NULL, family = NULL,
                         criterion = c("AIC", "BIC")) {
  criterion <- match.arg(criterion)
  if (!is.numeric(n_factors) || !length(n_factors) || anyNA(n_factors) ||
      any(!is.finite(n_factors) | n_factors < 0 | n_factors != round(n_factors)) ||
      anyDuplicated(n_factors))
    stop("'n_factors' must hold different whole numbers >= 0.", call. = FALSE)
  if (!is.null(d) && (!is.numeric(d) || !length(d) || anyNA(d) ||
                      any(!is.finite(d) | d < 2 | d != round(d)) || anyDuplicated(d)))
    stop("'d' must be NULL or hold different whole numbers >= 2.", call. = FALSE)
  if (!is.null(family)) {
    if (is.character(family) && length(family) && !anyNA(family)) family <- as.list(family)
    ok <- is.list(family) && length(family) &&
      all(vapply(family, function(f) is.character(f) && length(f) > 0L && !anyNA(f), TRUE))
    if (!ok)
      stop("'family' must be NULL, a character vector of families, or a list of family arguments.",
           call. = FALSE)
  }
  mc <- match.call(expand.dots = TRUE)
  base <- mc
  base[[1L]] <- quote(travo::travo_fit)
  base$criterion <- base$n_factors <- base$d <- base$family <- NULL
  grid <- expand.grid(f = seq_along(if (is.null(family)) 1L else family),
                      d = if (is.null(d)) NA else d, p = n_factors)
  env <- parent.frame()
  fits <- vector("list", nrow(grid))
  for (j in seq_len(nrow(grid))) {
    cl <- base
    cl$n_factors <- as.integer(grid$p[j])
    if (!is.na(grid$d[j])) cl$d <- as.integer(grid$d[j])
    if (!is.null(family)) cl$family <- family[[grid$f[j]]]
    what <- select_label(grid$p[j], grid$d[j], if (is.null(family)) NULL else family[[grid$f[j]]])
    fits[[j]] <- tryCatch(eval(cl, env), error = function(e)
      stop(sprintf("The fit with %s failed: %s", what, conditionMessage(e)), call. = FALSE))
  }
  ll <- vapply(fits, function(f) f$logLik, 0)
  df <- vapply(fits, function(f) as.numeric(f$df), 0)
  n <- fits[[1L]]$nobs
  tab <- data.frame(
    n_factors = vapply(fits, function(f) f$n_factors, 0L),
    d = vapply(fits, function(f) f$d, 0L),
    family = vapply(seq_along(fits), function(j)
      if (is.null(family)) family_short(fits[[j]]$family)
      else paste(family[[grid$f[j]]], collapse = ","), ""),
    logLik = ll, df = df, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(n) * df,
    stringsAsFactors = FALSE)
  tab$delta <- tab[[criterion]] - min(tab[[criterion]])
  best <- which.min(tab[[criterion]])
  structure(list(table = tab, best = fits[[best]], criterion = criterion),
            class = "travo_select")
}

# The settings of one fit of travo_select(), as text.
select_label <- function(p, d, family) {
  out <- sprintf("n_factors = %d", as.integer(p))
  if (!is.na(d)) out <- paste0(out, sprintf(", d = %d", as.integer(d)))
  if (!is.null(family)) out <- paste0(out, sprintf(", family = %s",
                                                   paste0("\"", family, "\"", collapse = ",")))
  out
}

# Families of a fit's outcomes, compactly.
family_short <- function(family) {
  u <- unique(unname(family))
  if (length(u) == 1L) u else paste(family, collapse = ",")
}

#' @rdname travo_select
#' @param x A `travo_select` object.
#' @param digits Significant digits of the table.
#' @export
print.travo_select <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tab <- x$table
  cat(sprintf("travo fits compared by %s (%d fits, n = %d sites)\n\n", x$criterion, nrow(tab),
              x$best$nobs))
  out <- tab
  for (nm in c("logLik", "AIC", "BIC", "delta"))
    out[[nm]] <- format(round(tab[[nm]], 2), nsmall = 2)
  out$best <- ifelse(seq_len(nrow(tab)) == which.min(tab[[x$criterion]]), "*", "")
  print(out, row.names = FALSE, digits = digits)
  b <- x$best
  cat(sprintf("\nBest by %s: n_factors = %d, d = %d, family %s\n", x$criterion, b$n_factors, b$d,
              family_short(b$family)))
  invisible(x)
}
