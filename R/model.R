#' Factor model for zero-inflated multivariate counts
#'
#' Defines a model of K count outcomes. Outcome k of observation i is
#' Poisson(U) given a positive mixing variable U with mean `mu[i, k]` and
#' variance `phi[k] * mu[i, k]^var_power[k]` from one of six families. U is
#' cut into `d` cells of equal probability; the cell is the cell of a latent
#' standard normal \eqn{z_k = \Psi_k f + \sqrt{1 - |\Psi_k|^2} e_k} cut at
#' `qnorm((1:(d-1))/d)`, where f holds the Gaussian count factors.
#'
#' The zero part is one of
#' * none (`zero_prob` and `Rho` both `NULL`);
#' * fixed structural-zero probabilities `zero_prob` per observation and
#'   outcome (an n x K matrix, or one value per outcome; 0 for outcomes without
#'   zero part);
#' * zero factors: a zero-inflated outcome k has the zero latent
#'   \eqn{w_k = \rho_{j} g + \sqrt{1 - |\rho_{j}|^2} e'_k} with g the Gaussian
#'   zero factors and \eqn{j =} `zero_row[k]` its row of `Rho`; the count part
#'   is active when \eqn{w_k <} `zero_threshold` (a probit threshold, so that the
#'   structural-zero probability is `1 - pnorm(zero_threshold)` on average over
#'   the factors).
#'
#' @param family Mixing family of each outcome (one value recycled to K):
#'   `"gamma"`, `"invgauss"` (inverse Gaussian), `"lnorm"` (log-normal),
#'   `"llogis"` (log-logistic), `"weibull"` or `"betaprime"`.
#' @param mu Means of the mixing variables: an n x K matrix, or one value per
#'   outcome.
#' @param phi Dispersion per outcome (one value recycled).
#' @param var_power Variance power per outcome: 1, 2 or 3 (any finite value for
#'   the beta prime).
#' @param d Number of cells (at least 2).
#' @param Psi Count loadings, K x p with row norms below 1 (`p >= 1`).
#' @param zero_prob Fixed structural-zero probabilities (see Details).
#' @param Rho Zero-factor loadings, one row per zero-inflated outcome and one
#'   column per zero factor, row norms below 1.
#' @param zero_row Row of `Rho` of each outcome (0 for outcomes without zero
#'   part); by default the zero-inflated outcomes are the first `nrow(Rho)`.
#' @param zero_threshold Probit thresholds of the zero-inflated outcomes: an
#'   n x K matrix or one value per outcome (entries of other outcomes unused).
#' @param n Number of observations when `mu` is given per outcome (optional).
#' @return An object of class `"travo_model"`.
#' @examples
#' m <- travo_model(family = c("gamma", "lnorm", "weibull"), mu = c(2, 5, 1),
#'                  phi = 0.5, d = 6, Psi = matrix(c(0.6, 0.3, -0.4), 3, 1))
#' m
#' # one zero factor acting on outcomes 1 and 3
#' mz <- travo_model("gamma", mu = c(2, 5, 1), phi = 0.5, d = 6,
#'                   Psi = matrix(c(0.6, 0.3, -0.4), 3, 1),
#'                   Rho = matrix(c(0.5, 0.7), 2, 1), zero_row = c(1, 0, 2),
#'                   zero_threshold = c(1, 0, 0.5))
#' mz
#' @export
travo_model <- function(family, mu, phi, var_power = 2, d = 8L, Psi,
                        zero_prob = NULL, Rho = NULL, zero_row = NULL,
                        zero_threshold = NULL, n = NULL) {
  if (missing(Psi)) stop("'Psi' is required.", call. = FALSE)
  if (!is.matrix(Psi) || !is.numeric(Psi) || nrow(Psi) < 1L || ncol(Psi) < 1L)
    stop("'Psi' must be a numeric matrix with one row per outcome and at least one column.",
         call. = FALSE)
  storage.mode(Psi) <- "double"
  K <- nrow(Psi)
  if (any(!is.finite(Psi))) stop("'Psi' must be finite.", call. = FALSE)
  if (any(rowSums(Psi^2) >= 1))
    stop("Every row of 'Psi' must have norm below 1.", call. = FALSE)

  family <- as.character(family)
  if (length(family) == 1L) family <- rep(family, K)
  if (length(family) != K)
    stop(sprintf("'family' must have length 1 or K = %d.", K), call. = FALSE)
  bad <- setdiff(family, travo_families)
  if (length(bad))
    stop(sprintf("Unknown family \"%s\"; use one of %s.", bad[1],
                 paste0("\"", travo_families, "\"", collapse = ", ")), call. = FALSE)

  per_outcome <- function(x, name) {
    if (!is.numeric(x) || !(length(x) %in% c(1L, K)))
      stop(sprintf("'%s' must be numeric of length 1 or K = %d.", name, K), call. = FALSE)
    rep_len(as.numeric(x), K)
  }
  phi <- per_outcome(phi, "phi")
  if (any(!is.finite(phi) | phi <= 0)) stop("'phi' must be positive and finite.", call. = FALSE)
  var_power <- per_outcome(var_power, "var_power")
  if (any(!is.finite(var_power))) stop("'var_power' must be finite.", call. = FALSE)
  check_family_var_powers(family, var_power)

  if (!is.numeric(d) || length(d) != 1L || !is.finite(d) || d < 2 || d != round(d))
    stop("'d' must be a whole number >= 2.", call. = FALSE)
  d <- as.integer(d)

  if (!is.null(n) && (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n)))
    stop("'n' must be a positive whole number.", call. = FALSE)
  if (is.matrix(mu)) {
    if (!is.numeric(mu) || ncol(mu) != K)
      stop(sprintf("'mu' must be an n x K matrix (K = %d) or have one value per outcome.", K),
           call. = FALSE)
    if (!is.null(n) && nrow(mu) != n) stop("'n' differs from nrow(mu).", call. = FALSE)
    n <- nrow(mu)
  } else {
    if (!is.numeric(mu) || !(length(mu) %in% c(1L, K)))
      stop(sprintf("'mu' must be an n x K matrix (K = %d) or have one value per outcome.", K),
           call. = FALSE)
    mu <- rep_len(as.numeric(mu), K)
  }
  if (any(!is.finite(mu) | mu <= 0)) stop("'mu' must be positive and finite.", call. = FALSE)
  storage.mode(mu) <- "double"
  if (!is.null(n)) n <- as.integer(n)

  # n x K matrix or one value per outcome
  obs_by_outcome <- function(x, name) {
    if (is.matrix(x)) {
      if (!is.numeric(x) || ncol(x) != K || (!is.null(n) && nrow(x) != n))
        stop(sprintf("'%s' must be an n x K matrix or have one value per outcome.", name),
             call. = FALSE)
      storage.mode(x) <- "double"
      return(x)
    }
    if (!is.numeric(x) || !(length(x) %in% c(1L, K)))
      stop(sprintf("'%s' must be an n x K matrix or have one value per outcome.", name),
           call. = FALSE)
    rep_len(as.numeric(x), K)
  }

  zero <- "none"
  zi <- rep(FALSE, K)
  if (!is.null(zero_prob) && !is.null(Rho))
    stop("Give either 'zero_prob' or 'Rho', not both.", call. = FALSE)
  if (!is.null(zero_prob)) {
    zero <- "fixed"
    zero_prob <- obs_by_outcome(zero_prob, "zero_prob")
    if (any(is.na(zero_prob) | zero_prob < 0 | zero_prob >= 1))
      stop("'zero_prob' must lie in [0, 1).", call. = FALSE)
    zi <- if (is.matrix(zero_prob)) colSums(zero_prob > 0) > 0 else zero_prob > 0
    if (is.matrix(zero_prob) && is.null(n)) n <- nrow(zero_prob)
  }
  if (!is.null(Rho)) {
    zero <- "factor"
    if (!is.matrix(Rho) || !is.numeric(Rho) || nrow(Rho) < 1L || ncol(Rho) < 1L)
      stop("'Rho' must be a numeric matrix with one row per zero-inflated outcome.", call. = FALSE)
    storage.mode(Rho) <- "double"
    if (any(!is.finite(Rho))) stop("'Rho' must be finite.", call. = FALSE)
    if (any(rowSums(Rho^2) >= 1))
      stop("Every row of 'Rho' must have norm below 1.", call. = FALSE)
    m <- nrow(Rho)
    if (m > K) stop("'Rho' has more rows than there are outcomes.", call. = FALSE)
    if (is.null(zero_row)) zero_row <- c(seq_len(m), rep(0L, K - m))
    if (!is.numeric(zero_row) || length(zero_row) != K || any(is.na(zero_row)) ||
        any(zero_row != round(zero_row)) || any(zero_row < 0 | zero_row > m))
      stop(sprintf("'zero_row' must give, per outcome, a row of 'Rho' (1..%d) or 0.", m),
           call. = FALSE)
    zero_row <- as.integer(zero_row)
    used <- zero_row[zero_row > 0]
    if (anyDuplicated(used) || length(used) != m)
      stop("'zero_row' must use every row of 'Rho' exactly once.", call. = FALSE)
    if (is.null(zero_threshold))
      stop("'zero_threshold' is required with 'Rho'.", call. = FALSE)
    zero_threshold <- obs_by_outcome(zero_threshold, "zero_threshold")
    thr_zi <- if (is.matrix(zero_threshold)) zero_threshold[, zero_row > 0, drop = FALSE]
              else zero_threshold[zero_row > 0]
    if (any(!is.finite(thr_zi)))
      stop("'zero_threshold' must be finite for the zero-inflated outcomes.", call. = FALSE)
    if (is.matrix(zero_threshold) && is.null(n)) n <- nrow(zero_threshold)
    zi <- zero_row > 0
  } else if (!is.null(zero_row) || !is.null(zero_threshold)) {
    stop("'zero_row' and 'zero_threshold' need 'Rho'.", call. = FALSE)
  }
  structure(list(family = family, mu = mu, phi = phi, var_power = var_power, d = d,
                 Psi = Psi, zero = zero, zero_inflated = zi, zero_prob = zero_prob,
                 Rho = Rho, zero_row = if (zero == "factor") zero_row else NULL,
                 zero_threshold = zero_threshold, n = n, K = K),
            class = "travo_model")
}

#' @export
print.travo_model <- function(x, digits = 3, ...) {
  p <- ncol(x$Psi)
  cat(sprintf("travo model: %d outcomes, %d count factor%s, %d cells", x$K, p,
              if (p == 1) "" else "s", x$d))
  if (!is.null(x$n)) cat(sprintf(", n = %d", x$n))
  cat("\n")
  mu_txt <- if (is.matrix(x$mu)) {
    apply(x$mu, 2L, function(v) sprintf("%s..%s", format(min(v), digits = digits),
                                         format(max(v), digits = digits)))
  } else format(x$mu, digits = digits)
  zero_txt <- switch(x$zero,
    none = rep("-", x$K),
    fixed = {
      zp <- x$zero_prob
      v <- if (is.matrix(zp)) colMeans(zp) else zp
      ifelse(x$zero_inflated, sprintf("p0 %s", format(v, digits = digits)), "-")
    },
    factor = ifelse(x$zero_row > 0, sprintf("row %d", x$zero_row), "-"))
  tab <- data.frame(family = unname(family_labels[x$family]), mu = mu_txt,
                    phi = format(x$phi, digits = digits), var_power = x$var_power,
                    Psi = apply(format(round(x$Psi, digits)), 1L, paste, collapse = " "),
                    zero = zero_txt, stringsAsFactors = FALSE)
  print(tab, right = FALSE, row.names = TRUE)
  cat(sprintf("zero part: %s\n", switch(x$zero,
    none = "none",
    fixed = "fixed structural-zero probabilities",
    factor = sprintf("%d zero factor%s on %d outcome%s", ncol(x$Rho),
                     if (ncol(x$Rho) == 1) "" else "s", nrow(x$Rho),
                     if (nrow(x$Rho) == 1) "" else "s"))))
  if (x$zero == "factor") {
    cat("Rho:\n")
    print(round(x$Rho, digits))
  }
  invisible(x)
}

# Expand a per-outcome vector or n x K matrix to n x K.
as_obs_matrix <- function(x, n, K) {
  if (is.matrix(x)) {
    if (nrow(x) != n) stop(sprintf("The model has %d observations but Y has %d rows.", nrow(x), n),
                           call. = FALSE)
    return(x)
  }
  matrix(rep(x, each = n), n, K)
}

# Check Y against the model and return it as an integer matrix.
check_counts <- function(model, Y) {
  if (!inherits(model, "travo_model")) stop("'model' must come from travo_model().", call. = FALSE)
  if (is.data.frame(Y)) Y <- as.matrix(Y)
  if (!is.matrix(Y) || !is.numeric(Y) || ncol(Y) != model$K)
    stop(sprintf("'Y' must be a count matrix with K = %d columns.", model$K), call. = FALSE)
  if (any(is.na(Y) | Y < 0 | Y != round(Y)))
    stop("'Y' must hold non-negative whole numbers.", call. = FALSE)
  if (nrow(Y) < 1L) stop("'Y' has no rows.", call. = FALSE)
  if (!is.null(model$n) && nrow(Y) != model$n)
    stop(sprintf("The model has %d observations but Y has %d rows.", model$n, nrow(Y)),
         call. = FALSE)
  storage.mode(Y) <- "integer"
  Y
}

# Replace the loadings of a model (used by optimisers), with the model's checks.
set_loadings <- function(model, Psi, Rho = NULL) {
  if (!identical(dim(Psi), dim(model$Psi)))
    stop("'Psi' must keep the shape of the model's loadings.", call. = FALSE)
  if (any(!is.finite(Psi)) || any(rowSums(Psi^2) >= 1))
    stop("Every row of 'Psi' must have norm below 1.", call. = FALSE)
  model$Psi <- Psi
  if (!is.null(Rho)) {
    if (model$zero != "factor" || !identical(dim(Rho), dim(model$Rho)))
      stop("'Rho' must keep the shape of the model's zero loadings.", call. = FALSE)
    if (any(!is.finite(Rho)) || any(rowSums(Rho^2) >= 1))
      stop("Every row of 'Rho' must have norm below 1.", call. = FALSE)
    model$Rho <- Rho
  }
  model
}
