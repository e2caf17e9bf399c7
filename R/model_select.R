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
#'   factors are not nested, nor are the logit and probit links.
#'
#' Tests of the number of factors or of a zero part put parameters on the
#' boundary of their space, so the chi-squared reference is conservative there.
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
