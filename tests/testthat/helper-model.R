# Plain-R references for the model layer.

# Gamma cell probabilities from the negative-binomial identity
# Pois(z|u) Gamma(u|a, b) = NB(z) Gamma(u|z + a, 1 + b), by pgamma differences.
# With log = TRUE their logs, each difference taken from the smaller tail with
# log.p so that cells deep in a tail (huge counts) keep their digits.
ref_gamma_cells <- function(z, mu, phi, d, var_power = 2, log = FALSE) {
  a <- mu^(2 - var_power) / phi
  b <- mu^(1 - var_power) / phi
  t(vapply(seq_along(z), function(i) {
    bnd <- c(0, stats::qgamma(seq_len(d - 1) / d, a[i], rate = b[i]), Inf)
    if (!log) {
      G <- stats::pgamma(bnd, z[i] + a[i], rate = 1 + b[i])
      return(stats::dnbinom(z[i], size = a[i], mu = mu[i]) * diff(G))
    }
    lF <- stats::pgamma(bnd, z[i] + a[i], rate = 1 + b[i], log.p = TRUE)
    lS <- stats::pgamma(bnd, z[i] + a[i], rate = 1 + b[i], lower.tail = FALSE, log.p = TRUE)
    lo <- seq_len(d)
    up <- lo + 1L
    ldiff <- ifelse(lF[up] < log(0.5), lF[up] + log1p(-exp(lF[lo] - lF[up])),
                    lS[lo] + log1p(-exp(lS[up] - lS[lo])))
    stats::dnbinom(z[i], size = a[i], mu = mu[i], log = TRUE) + ldiff
  }, numeric(d)))
}

# Density of the mixing variable of each family (mean mu, variance phi mu^vp).
ref_mixing_density <- function(family, mu, phi, vp) {
  switch(family,
    gamma = function(u) stats::dgamma(u, mu^(2 - vp) / phi, rate = mu^(1 - vp) / phi),
    invgauss = function(u) statmod::dinvgauss(u, mean = mu, shape = mu^(3 - vp) / phi),
    lnorm = {
      s2 <- log1p(mu^(vp - 2) * phi)
      function(u) stats::dlnorm(u, log(mu) - s2 / 2, sqrt(s2))
    },
    llogis = {
      pr <- travo:::loglogistic_mu_phi_parameters_cpp(mu, phi, as.integer(vp))
      k <- pr[, "kappa"]; b <- pr[, "beta"]
      function(u) (k / b) * (u / b)^(k - 1) / (1 + (u / b)^k)^2
    },
    weibull = {
      pr <- travo:::weibull_mu_phi_parameters_cpp(mu, phi, as.integer(vp))
      function(u) stats::dweibull(u, shape = pr[, "shape"], scale = pr[, "scale"])
    },
    betaprime = {
      pr <- travo:::betaprime_mu_phi_parameters_cpp(mu, phi, vp)
      a <- pr[, "a"]; b <- pr[, "beta"]
      function(u) exp((a - 1) * log(u / b) - 2 * a * log1p(u / b) - log(b) - lbeta(a, a))
    })
}

# Mixed-Poisson probability P(Y = z) by adaptive integration.
ref_marginal <- function(family, z, mu, phi, vp) {
  f <- ref_mixing_density(family, mu, phi, vp)
  stats::integrate(function(u) stats::dpois(z, u) * f(u), 0, Inf,
                   rel.tol = 1e-11, abs.tol = 0, subdivisions = 1000L)$value
}

# log(sum_c exp(lc[i, c] + lP[c, q])) for every i and q (n x Q), with a
# maximum shift per element.
log_cell_sum <- function(lc, lP) {
  terms <- lapply(seq_len(ncol(lc)), function(c) outer(lc[, c], lP[c, ], "+"))
  M <- Reduce(pmax, terms)
  M0 <- ifelse(is.finite(M), M, 0)
  log(Reduce(`+`, lapply(terms, function(t) exp(t - M0)))) + M0
}

# Brute-force log-likelihood per observation on a product Gauss-Hermite grid
# over all count and zero factors, in log space throughout (any count, however
# improbable); log cell probabilities from `cells_fun(k, z)` (default: the
# package's kernels; the gamma reference above for gamma).
ref_loglik <- function(model, Y, nodes, cells_fun = NULL) {
  n <- nrow(Y); K <- ncol(Y); d <- model$d
  Psi <- model$Psi; p <- ncol(Psi)
  L <- if (model$zero == "factor") ncol(model$Rho) else 0L
  r <- statmod::gauss.quad.prob(nodes, "normal")
  idx <- as.matrix(expand.grid(rep(list(seq_len(nodes)), p + L)))
  Z <- matrix(r$nodes[idx], nrow(idx))
  lw <- rowSums(matrix(log(r$weights[idx]), nrow(idx)))
  mu <- if (is.matrix(model$mu)) model$mu else matrix(model$mu, n, K, byrow = TRUE)
  tin <- stats::qnorm(seq_len(d - 1) / d)
  logcells <- function(k, z) {
    if (is.null(cells_fun)) {
      if (model$family[k] == "gamma")
        ref_gamma_cells(z, mu[, k], model$phi[k], d, model$var_power[k], log = TRUE)
      else cell_probs(model$family[k], z, mu[, k], model$phi[k], model$var_power[k], d, log = TRUE)
    } else cells_fun(k, z)
  }
  total <- matrix(lw, n, nrow(Z), byrow = TRUE)
  for (k in seq_len(K)) {
    s <- sqrt(1 - sum(Psi[k, ]^2))
    m <- drop(Z[, seq_len(p), drop = FALSE] %*% Psi[k, ])
    Fb <- rbind(0, stats::pnorm(outer(tin, m, "-") / s), 1)
    lP <- log(Fb[-1, , drop = FALSE] - Fb[-(d + 1), , drop = FALSE])
    logA <- log(d) + log_cell_sum(logcells(k, Y[, k]), lP)
    if (!model$zero_inflated[k]) { total <- total + logA; next }
    A0 <- exp(log(d) + log_cell_sum(logcells(k, integer(n)), lP))
    if (model$zero == "fixed") {
      zp <- if (is.matrix(model$zero_prob)) model$zero_prob[, k] else rep(model$zero_prob[k], n)
      pb <- matrix(1 - zp, n, nrow(Z))
    } else {
      rho <- model$Rho[model$zero_row[k], ]
      thr <- if (is.matrix(model$zero_threshold)) model$zero_threshold[, k]
             else rep(model$zero_threshold[k], n)
      g <- drop(Z[, p + seq_len(L), drop = FALSE] %*% rho)
      pb <- stats::pnorm(outer(thr, g, "-") / sqrt(1 - sum(rho^2)))
    }
    lf <- log(pb) + logA
    y0 <- Y[, k] == 0
    lf[y0, ] <- log(1 - pb + pb * A0)[y0, ]
    total <- total + lf
  }
  mx <- apply(total, 1, max)
  log(rowSums(exp(total - mx))) + mx
}

# Small models used across the loglik tests.
fixture_model <- function(zero = c("none", "fixed", "factor", "factor2"), p = 2L,
                          family = "gamma", d = 5L) {
  zero <- match.arg(zero)
  K <- 4L
  Psi <- matrix(c(0.5, -0.3, 0.4, 0.2, 0.2, 0.4, -0.3, 0.35, 0.1, 0.2, 0.3, -0.2), K, 3)[, seq_len(p), drop = FALSE]
  mu <- c(1.5, 3, 0.8, 5)
  phi <- c(0.4, 0.7, 0.5, 0.3)
  switch(zero,
    none = travo_model(family, mu, phi, 2, d, Psi),
    fixed = travo_model(family, mu, phi, 2, d, Psi, zero_prob = c(0.25, 0, 0.15, 0)),
    factor = travo_model(family, mu, phi, 2, d, Psi, Rho = matrix(c(0.5, -0.4), 2, 1),
                         zero_row = c(1, 0, 2, 0), zero_threshold = c(0.8, 0, 1.1, 0)),
    factor2 = travo_model(family, mu, phi, 2, d, Psi,
                          Rho = matrix(c(0.5, -0.3, 0.2, 0.4), 2, 2),
                          zero_row = c(1, 0, 2, 0), zero_threshold = c(0.8, 0, 1.1, 0)))
}

# Model with loadings taken from a parameter vector (Psi first, then Rho).
set_loadings_test <- function(m, th, nP) {
  Rho <- if (m$zero == "factor") matrix(th[-seq_len(nP)], nrow(m$Rho)) else NULL
  travo:::set_loadings(m, matrix(th[seq_len(nP)], nrow(m$Psi)), Rho)
}
