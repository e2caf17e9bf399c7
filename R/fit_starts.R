# Starting values of a fit: marginal (independence) starts, loadings from a
# factor analysis of normal scores, and the choice of families by marginal fits.

# Marginal starts per outcome: Poisson log-linear coefficients and a moment
# estimate of the dispersion.
marginal_start <- function(setup) {
  K <- setup$K
  beta <- matrix(0, ncol(setup$X), K)
  logphi <- numeric(K)
  for (k in seq_len(K)) {
    y <- setup$Y[, k]
    off <- if (is.null(setup$offset)) rep(0, setup$n) else setup$offset[, k]
    b <- tryCatch(suppressWarnings(stats::glm.fit(setup$X, y, family = stats::poisson(),
                                                  offset = off)$coefficients),
                  error = function(e) NULL)
    if (is.null(b) || any(!is.finite(b))) {
      b <- numeric(ncol(setup$X))
      b[1] <- log(mean(y) + 0.1) - mean(off)
    }
    beta[, k] <- b
    mu <- pmax(exp(setup$X %*% b + off), 1e-3)
    phi <- sum((y - mu)^2 - mu) / sum(mu^setup$var_power[k])
    logphi[k] <- log(min(max(phi, 0.05), 20))
  }
  list(beta = beta, logphi = logphi)
}

# Loadings from a factor analysis of normal scores: van der Waerden scores of the
# Pearson residuals of the independence fit, the leading eigenvectors of their
# correlation matrix, rotated to the lower-triangular form.
normal_score_loadings <- function(setup, mu, phi, p, cap) {
  R <- (setup$Y - mu) / sqrt(mu + rep(phi, each = setup$n) * mu^rep(setup$var_power, each = setup$n))
  S <- apply(R, 2L, function(r) stats::qnorm((rank(r) - 0.5) / length(r)))
  C <- stats::cor(S)
  C[!is.finite(C)] <- 0
  diag(C) <- 1
  e <- eigen(C, symmetric = TRUE)
  P <- e$vectors[, seq_len(p), drop = FALSE] * rep(sqrt(pmax(e$values[seq_len(p)], 0)), each = setup$K)
  lower_triangular(P, cap)
}

# Rotate loadings to zeros above the diagonal, positive diagonal, and shrink
# rows to norm at most 0.9 cap.
lower_triangular <- function(P, cap) {
  p <- ncol(P)
  if (p > 1L) {
    Q <- qr.Q(qr(t(P[seq_len(p), , drop = FALSE])))
    P <- P %*% Q
  }
  for (j in seq_len(p)) if (P[j, j] < 0) P[, j] <- -P[, j]
  P[!free_loadings(nrow(P), p)] <- 0
  nr <- sqrt(rowSums(P^2))
  s <- pmin(1, 0.9 * cap / pmax(nr, 1e-12))
  P * s
}

# Family of each outcome with the highest marginal log-likelihood: an
# independence fit of the outcome alone under each family.
choose_families <- function(Y, formula, data, var_power, d, control, offset = NULL) {
  Y <- fit_counts(Y)
  K <- ncol(Y)
  vp <- rep_len(var_power, K)
  ll <- matrix(-Inf, K, length(travo_families), dimnames = list(colnames(Y), travo_families))
  quiet <- control
  quiet$verbose <- FALSE
  for (k in seq_len(K)) for (fam in travo_families) {
    if (!family_var_power_ok(fam, vp[k])) next
    s <- suppressMessages(fit_setup(Y[, k, drop = FALSE], formula, data, fam, vp[k], d, 0L,
                                   "none", ~ 1, "logit", 1L, quiet,
                                   if (is.matrix(offset)) offset[, k] else offset))
    ms <- marginal_start(s)
    o <- tryCatch(optimise_stage(pack_theta(s, ms$beta, ms$logphi), make_objective(s), quiet, fam),
                  error = function(e) if (is_map_error(e)) NULL else stop(e))
    if (!is.null(o)) ll[k, fam] <- o$logLik
  }
  if (control$verbose) {
    cat("marginal log-likelihood by family:\n")
    print(round(ll, 2))
  }
  travo_families[max.col(ll, ties.method = "first")]
}
