# Checked data and structure of a fit: counts, design matrices, families and
# the zero part.  Everything the objective needs that does not change with the
# parameters.

# Counts as an integer matrix with outcome names; rows with NA reported.
fit_counts <- function(Y) {
  if (is.logical(Y) || (is.data.frame(Y) && length(Y) && any(vapply(Y, is.logical, TRUE))))
    stop(paste("'Y' holds TRUE/FALSE values, but travo fits counts. Presence/absence data",
               "need a binary model, which travo does not fit; give 'Y' as 0/1 counts",
               "(e.g. Y * 1) only if a count model of them is meant."), call. = FALSE)
  if (is.data.frame(Y)) {
    ok <- vapply(Y, is.numeric, TRUE)
    if (!all(ok)) stop("'Y' must hold counts only (numeric columns).", call. = FALSE)
    Y <- as.matrix(Y)
  }
  if (!is.matrix(Y) || !is.numeric(Y) || ncol(Y) < 1L || nrow(Y) < 1L)
    stop("'Y' must be a matrix (or data frame) of counts, one column per outcome.",
         call. = FALSE)
  y <- Y[!is.na(Y)]
  if (any(y < 0 | y != round(y) | y > .Machine$integer.max))
    stop("'Y' must hold non-negative whole numbers (below 2^31).", call. = FALSE)
  if (is.null(colnames(Y))) colnames(Y) <- paste0("y", seq_len(ncol(Y)))
  if (anyDuplicated(colnames(Y))) stop("The columns of 'Y' must have distinct names.",
                                       call. = FALSE)
  Y
}

# Design matrix of a one-sided formula on `data` (n rows), NA rows kept.
fit_design <- function(formula, data, n, what) {
  if (!inherits(formula, "formula") || length(formula) != 2L)
    stop(sprintf("'%s' must be a one-sided formula such as ~ x1 + x2.", what), call. = FALSE)
  if (is.null(data)) {
    if (length(all.vars(formula)))
      stop(sprintf("'%s' uses variables; give them in 'data'.", what), call. = FALSE)
    data <- data.frame(row.names = seq_len(n))
  }
  if (!is.data.frame(data)) data <- as.data.frame(data)
  if (nrow(data) != n)
    stop(sprintf("'data' has %d rows but 'Y' has %d.", nrow(data), n), call. = FALSE)
  mf <- stats::model.frame(formula, data, na.action = stats::na.pass)
  X <- stats::model.matrix(formula, mf)
  list(X = X, terms = stats::terms(mf), xlevels = stats::.getXlevels(stats::terms(mf), mf),
       offset = stats::model.offset(mf))
}

# Offsets of the log means as an n x K matrix (NULL when there are none): the
# formula's offset() terms (one per site) plus the `offset` argument, a vector
# per site or an n x K matrix.
fit_offset <- function(formula_offset, offset, n, K) {
  out <- NULL
  if (!is.null(formula_offset)) out <- matrix(as.numeric(formula_offset), n, K)
  if (!is.null(offset)) {
    if (!is.numeric(offset) || !(length(offset) == n || identical(dim(offset), c(n, K))))
      stop(sprintf("'offset' must be a numeric vector of length %d (one per site) or a %d x %d matrix.",
                   n, n, K), call. = FALSE)
    om <- matrix(as.numeric(offset), n, K)
    out <- if (is.null(out)) om else out + om
  }
  if (!is.null(out) && any(is.infinite(out)))
    stop("Offsets must be finite (or NA, which drops the row).", call. = FALSE)
  out
}

# Stop when a design has linearly dependent columns (a constant covariate beside
# the intercept, a duplicated one).
check_rank <- function(X, what) {
  if (!ncol(X)) return(invisible())
  qx <- qr(X)
  if (qx$rank < ncol(X)) {
    bad <- colnames(X)[qx$pivot[(qx$rank + 1):ncol(X)]]
    stop(sprintf(paste("The %s design is rank deficient: %s %s constant or a combination of",
                       "other columns; drop %s from the formula."),
                 what, paste0("'", bad, "'", collapse = ", "),
                 if (length(bad) == 1) "is" else "are",
                 if (length(bad) == 1) "it" else "them"), call. = FALSE)
  }
}

fit_families <- function(family, K) {
  names_text <- paste0("\"", travo_families, "\"", collapse = ", ")
  if (is.function(family) || inherits(family, "family"))
    stop(sprintf(paste("'family' must be the name of a mixing family, not a glm family",
                       "object or function such as poisson(); use one of %s."), names_text),
         call. = FALSE)
  if (!is.character(family) || !(length(family) %in% c(1L, K)))
    stop(sprintf("'family' must be one family name or one per outcome (K = %d).", K),
         call. = FALSE)
  bad <- setdiff(family, travo_families)
  if (length(bad))
    stop(sprintf("Unknown family \"%s\"; use one of %s.", bad[1], names_text), call. = FALSE)
  rep_len(family, K)
}

# Per outcome, the rows of Y with a zero count: where a zero part needs the cell
# probabilities of a zero count.
zero_rows <- function(Y) lapply(seq_len(ncol(Y)), function(k) which(Y[, k] == 0L))

# Build the checked set-up of a fit.
fit_setup <- function(Y, formula, data, family, var_power, d, n_factors, zero, zero_formula,
                     zero_link, n_zero_factors, control, offset = NULL, site_effect = "none") {
  Y <- fit_counts(Y)
  n0 <- nrow(Y)
  row_names <- rownames(Y)
  dm <- fit_design(formula, data, n0, "formula")
  zd <- if (zero != "none") fit_design(zero_formula, data, n0, "zero_formula") else NULL
  off <- fit_offset(dm$offset, offset, n0, ncol(Y))
  keep <- stats::complete.cases(Y) & stats::complete.cases(dm$X)
  if (!is.null(off)) keep <- keep & stats::complete.cases(off)
  if (!is.null(zd)) keep <- keep & stats::complete.cases(zd$X)
  dropped <- which(!keep)
  if (length(dropped)) {
    message(sprintf("travo_fit: dropped %d row%s with missing counts or covariates (%s).",
                    length(dropped), if (length(dropped) == 1) "" else "s",
                    paste(utils::head(dropped, 10), collapse = ", ")))
    Y <- Y[keep, , drop = FALSE]
  }
  X <- dm$X[keep, , drop = FALSE]
  n <- nrow(Y)
  K <- ncol(Y)
  if (n < 2L) stop("Fewer than two complete rows remain.", call. = FALSE)
  check_rank(X, "mean")
  storage.mode(Y) <- "integer"
  allzero <- colSums(Y) == 0
  if (any(allzero))
    stop(sprintf("Outcome%s %s %s zero in every row; remove %s before fitting.",
                 if (sum(allzero) == 1) "" else "s",
                 paste0("\"", colnames(Y)[allzero], "\"", collapse = ", "),
                 if (sum(allzero) == 1) "is" else "are",
                 if (sum(allzero) == 1) "it" else "them"), call. = FALSE)
  family <- fit_families(family, K)
  if (!is.numeric(var_power) || !(length(var_power) %in% c(1L, K)) || any(!is.finite(var_power)))
    stop(sprintf("'var_power' must be numeric of length 1 or K = %d.", K), call. = FALSE)
  var_power <- rep_len(as.numeric(var_power), K)
  check_family_var_powers(family, var_power)
  d <- whole_arg(d, "d", 2)
  p <- whole_arg(n_factors, "n_factors", 0)
  if (p >= K)
    stop(sprintf("'n_factors' = %d is too many for %d outcomes: use at most %d.", p, K, K - 1L),
         call. = FALSE)
  setup <- list(Y = Y, X = X, n = n, K = K, family = family, var_power = var_power, d = d,
               p = p, zero = zero, rows = which(keep), dropped = dropped, n0 = n0,
               row_names = row_names, offset = if (is.null(off)) NULL else off[keep, , drop = FALSE],
               terms = dm$terms, xlevels = dm$xlevels, formula = formula,
               site_effect = site_effect,
               threads = control$threads,
               # the site's own factor of a random site effect is one more dimension
               max_norm = if (!is.null(control$max_norm)) control$max_norm
                          else if (p + identical(site_effect, "random") <= 1L) 0.999 else 0.95,
               site_tol = if (is.null(control$site_tol)) min(1e-4, control$tol / n) else control$site_tol)
  setup$psi_free <- free_loadings(K, p)
  setup$zi <- rep(FALSE, K)
  setup$m <- 0L
  setup$L <- 0L
  setup$y0 <- zero_rows(Y)
  if (zero != "none") {
    Z <- zd$X[keep, , drop = FALSE]
    check_rank(Z, "zero-part")
    # a zero part only where zeros occur: elsewhere its probability would run to 0
    setup$zi <- colSums(Y == 0L) > 0
    if (!any(setup$zi)) stop("No outcome has zeros: use zero = \"none\".", call. = FALSE)
    setup$m <- sum(setup$zi)
    setup$Z <- Z
    setup$zero_terms <- zd$terms
    setup$zero_xlevels <- zd$xlevels
    setup$zero_formula <- zero_formula
    setup$link <- stats::make.link(zero_link)
    setup$zero_link <- zero_link
    if (zero == "factor") {
      L <- whole_arg(n_zero_factors, "n_zero_factors", 1)
      if (setup$m < 2L)
        stop(paste("Zero factors need at least two outcomes with zeros (here one has);",
                   "use zero = \"fixed\"."), call. = FALSE)
      if (L >= setup$m)
        stop(sprintf(paste("'n_zero_factors' = %d is too many for %d zero-inflated outcome%s:",
                           "use at most %d."), L, setup$m, if (setup$m == 1) "" else "s",
                     setup$m - 1L), call. = FALSE)
      setup$L <- L
      setup$rho_free <- free_loadings(setup$m, L)
    }
  }
  setup$layout <- theta_layout(setup)
  setup
}
