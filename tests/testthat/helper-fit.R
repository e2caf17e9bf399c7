# Shared pieces of the fit tests: small data sets, fit set-ups and random
# parameter vectors, the model at a parameter vector built in plain R, and
# plain-R brute-force references of the fit log-likelihood.

# Counts with zeros in every column (and no column all zero), plus covariates.
fit_test_data <- function(n, K, seed, mu = 2) {
  set.seed(seed)
  Y <- matrix(stats::rnbinom(n * K, size = 1.2, mu = mu), n, K)
  Y[1, ] <- 0L
  Y[2, ] <- pmax(Y[2, ], 1L)
  colnames(Y) <- paste0("y", seq_len(K))
  list(Y = Y, data = data.frame(x = stats::rnorm(n), z = stats::runif(n)))
}

# Checked set-up with defaults of the fit tests.
fit_test_setup <- function(Y, data = NULL, family = "gamma", d = 4L, p = 1L, zero = "none",
                          link = "logit", L = 1L, formula = ~ 1, zero_formula = ~ 1,
                          var_power = 2, threads = 1L, site_effect = "none") {
  travo:::fit_setup(Y, formula, data, family, var_power, d, p, zero, zero_formula, link, L,
                   travo_fit_control(threads = threads), site_effect = site_effect)
}

fit_test_theta <- function(setup, seed, sd = 0.3) {
  set.seed(seed)
  stats::rnorm(max(unlist(setup$layout)), sd = sd)
}

# Row-wise ball map c v / sqrt(1 + |v|^2), written out here.
plain_ball <- function(V, cap) V * cap / sqrt(1 + rowSums(V^2))

# The travo_model of a parameter vector, assembled from the documented layout of
# theta (beta, log phi, free loadings by rows' lower triangle, gamma, Rho).
plain_fit_model <- function(theta, setup) {
  K <- setup$K
  q <- ncol(setup$X)
  pos <- 0L
  take <- function(m) {
    out <- theta[pos + seq_len(m)]
    pos <<- pos + m
    out
  }
  beta <- matrix(take(q * K), q, K)
  phi <- exp(take(K))
  V <- matrix(0, K, setup$p)
  V[lower.tri(V, diag = TRUE)] <- take(sum(lower.tri(V, diag = TRUE)))
  Psi <- plain_ball(V, setup$max_norm)
  mu <- exp(setup$X %*% beta)
  args <- list(family = setup$family, mu = mu, phi = phi, var_power = setup$var_power,
               d = setup$d, Psi = Psi)
  if (setup$zero != "none") {
    zi <- setup$zi
    gam <- matrix(take(ncol(setup$Z) * sum(zi)), ncol(setup$Z))
    eta <- matrix(0, setup$n, K)
    eta[, zi] <- setup$Z %*% gam
    if (setup$zero == "fixed") {
      pr <- if (setup$zero_link == "logit") stats::plogis(eta) else stats::pnorm(eta)
      pr[, !zi] <- 0
      args$zero_prob <- pr
    } else {
      VR <- matrix(0, sum(zi), setup$L)
      VR[lower.tri(VR, diag = TRUE)] <- take(sum(lower.tri(VR, diag = TRUE)))
      args$Rho <- plain_ball(VR, setup$max_norm)
      args$zero_row <- ifelse(zi, cumsum(zi), 0L)
      args$zero_threshold <- eta
    }
  }
  stopifnot(pos == length(theta))
  do.call(travo_model, args)
}

# Gamma cell probabilities P(y, cell c) = int_cell dpois(y, u) dgamma(u) du by
# integrate() (n x d).
plain_gamma_cells_integrate <- function(y, mu, phi, d) {
  a <- 1 / phi
  rate <- 1 / (phi * mu)
  t(vapply(seq_along(y), function(i) {
    bnd <- c(0, stats::qgamma(seq_len(d - 1) / d, a, rate = rate[i]), Inf)
    vapply(seq_len(d), function(c)
      stats::integrate(function(u) stats::dpois(y[i], u) * stats::dgamma(u, a, rate = rate[i]),
                       bnd[c], bnd[c + 1], rel.tol = 1e-12, abs.tol = 0)$value, 0)
  }, numeric(d)))
}

# Log gamma cell probabilities (var_power 2) by the negative-binomial identity
# dpois(y, u) dgamma(u; a, b) = dnbinom(y; a, mu) dgamma(u; y + a, 1 + b), the cell
# mass of the second gamma taken from its smaller tail in log space (n x d).
plain_gamma_cells_log <- function(y, mu, phi, d) {
  a <- 1 / phi
  t(vapply(seq_along(y), function(i) {
    b <- 1 / (phi * mu[i])
    bnd <- c(0, stats::qgamma(seq_len(d - 1) / d, a, rate = b), Inf)
    lF <- stats::pgamma(bnd, y[i] + a, rate = 1 + b, log.p = TRUE)
    lS <- stats::pgamma(bnd, y[i] + a, rate = 1 + b, lower.tail = FALSE, log.p = TRUE)
    lo <- lF[-1] + log1p(-exp(lF[-(d + 1)] - lF[-1]))
    up <- lS[-(d + 1)] + log1p(-exp(lS[-1] - lS[-(d + 1)]))
    stats::dnbinom(y[i], size = a, mu = mu[i], log = TRUE) + ifelse(lF[-1] < log(0.5), lo, up)
  }, numeric(d)))
}

plain_lse <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}

# Brute-force log-likelihood per observation, one observation and node at a time,
# p = 1 count factor and at most one zero factor, in log space.  `lcells[[k]]`
# and `lcells0[[k]]` (zero counts) are n x d log cell probabilities; `zi` flags the
# outcomes with a zero part; `pb` the n x K probabilities of an active count
# part (fixed zero part), or `rho` (one zero loading per outcome) and probit
# thresholds `q` (n x K) for one zero factor.
plain_fit_loglik <- function(Y, lcells, lcells0, Psi, d, nodes, zi = rep(FALSE, ncol(Y)),
                             pb = NULL, rho = NULL, q = NULL) {
  gh <- statmod::gauss.quad.prob(nodes, "normal")
  n <- nrow(Y)
  K <- ncol(Y)
  tin <- c(-Inf, stats::qnorm(seq_len(d - 1) / d), Inf)
  cellw <- function(k, f) {
    s <- sqrt(1 - Psi[k]^2)
    diff(stats::pnorm((tin - Psi[k] * f) / s))
  }
  gz <- if (is.null(rho)) list(nodes = 0, weights = 1) else gh
  vapply(seq_len(n), function(i) {
    terms <- c()
    for (a in seq_along(gh$nodes)) for (b in seq_along(gz$nodes)) {
      lt <- log(gh$weights[a]) + log(gz$weights[b])
      for (k in seq_len(K)) {
        W <- cellw(k, gh$nodes[a])
        lc <- log(d) + plain_lse(lcells[[k]][i, ] + log(W))
        if (!zi[k]) {
          lt <- lt + lc
          next
        }
        act <- if (is.null(rho)) pb[i, k]
               else stats::pnorm((q[i, k] - rho[k] * gz$nodes[b]) / sqrt(1 - rho[k]^2))
        if (Y[i, k] > 0) lt <- lt + log(act) + lc
        else lt <- lt + log(1 - act + act * d * sum(exp(lcells0[[k]][i, ]) * W))
      }
      terms <- c(terms, lt)
    }
    plain_lse(terms)
  }, 0)
}

# True models of the recovery tests (gamma, K = 5, p = 1, d = 5) and their
# coefficients in the order and scale of coef().
fit_true_model <- function(zero) {
  Psi <- matrix(c(0.6, 0.5, -0.5, 0.4, 0.55), 5, 1)
  mu <- c(4, 6, 3, 5, 8)
  phi <- c(1, 0.8, 1.2, 0.7, 1)
  rho <- c(0.6, 0.5, 0.4, -0.5, 0.3)
  switch(zero,
    none = list(model = travo_model("gamma", mu, phi, 2, 5, Psi),
                coef = c(log(mu), log(phi), Psi)),
    fixed = list(model = travo_model("gamma", mu, phi, 2, 5, Psi, zero_prob = 0.2),
                 coef = c(log(mu), log(phi), Psi, rep(stats::qlogis(0.2), 5))),
    factor = list(model = travo_model("gamma", mu, phi, 2, 5, Psi, Rho = matrix(rho, 5, 1),
                                      zero_threshold = stats::qnorm(0.8)),
                  coef = c(log(mu), log(phi), Psi, rep(stats::qnorm(0.8), 5), rho)))
}

fit_recovery <- function(zero, seed, n = 200L, check_qmc = FALSE) {
  tm <- fit_true_model(zero)
  Y <- simulate(tm$model, n = n, seed = seed)$Y
  colnames(Y) <- paste0("s", 1:5)
  fit <- travo_fit(Y, d = 5, n_factors = 1, zero = zero,
                   control = travo_fit_control(n_init = 1, seed = 1, check_qmc = check_qmc))
  list(fit = fit, Y = Y, truth = tm$coef)
}

# A placement of every site at the prior (centre 0, unit scale) with `nodes`
# Gauss-Hermite nodes per dimension: the adaptive evaluator then integrates on
# the plain product rule, which independent references can reproduce.
fit_prior_place <- function(setup, nodes) {
  rl <- travo:::adaptive_rules(setup$p, setup$L)
  j <- match(nodes, rl$orders)
  stopifnot(!is.na(j))
  eye <- function(dim) matrix(rep(c(diag(dim)), each = setup$n), setup$n, dim * dim)
  list(center = matrix(0, setup$n, setup$p), scale = eye(setup$p),
       zcenter = matrix(0, setup$n, setup$L), zscale = eye(setup$L),
       order = rep(j, setup$n))
}

# Per-site log-likelihood of the gamma factor model with p = 1 or 2 count
# factors (no zero part) by nested integrate(), each dimension split at the
# points where some outcome's latent projection Psi_k f crosses a cell
# threshold: between those points every soft step is smooth, however near 1 a
# row norm is.  lcells[[k]] are n x d log cell probabilities.
plain_adaptive_reference <- function(Y, lcells, Psi, d, rows = seq_len(nrow(Y))) {
  K <- ncol(Y)
  p <- ncol(Psi)
  tin <- stats::qnorm(seq_len(d - 1) / d)
  s <- sqrt(1 - rowSums(Psi^2))
  # log of prod_k d sum_c P_kc W_k(u_k, c) at projections U (G x K)
  logcond <- function(i, U) {
    out <- numeric(nrow(U))
    for (k in seq_len(K)) {
      lo <- stats::pnorm(outer(U[, k], c(-Inf, tin), function(u, t) (t - u) / s[k]),
                         lower.tail = FALSE)
      W <- -t(apply(cbind(lo, 0), 1, diff))
      out <- out + log(d) + log(W %*% exp(lcells[[k]][i, ]))
    }
    out
  }
  pieces <- function(br, lo, hi) {
    br <- sort(unique(br[br > lo & br < hi]))
    c(lo, br, hi)
  }
  int1 <- function(f, a) {   # sum of integrate() over the pieces a
    sum(vapply(seq_len(length(a) - 1), function(j)
      stats::integrate(f, a[j], a[j + 1], rel.tol = 1e-10, abs.tol = 0,
                       subdivisions = 1000L)$value, 0))
  }
  vapply(rows, function(i) {
    if (p == 1L) {
      # the integrand scaled by its value at the best of a coarse grid
      g <- seq(-8, 8, by = 0.01)
      lv <- logcond(i, matrix(g, ncol = 1) %*% t(Psi)) + stats::dnorm(g, log = TRUE)
      m <- max(lv)
      f <- function(x) exp(logcond(i, matrix(x, ncol = 1) %*% t(Psi)) +
                             stats::dnorm(x, log = TRUE) - m)
      a <- pieces(as.vector(outer(tin, Psi[, 1], `/`)), -8.5, 8.5)
      return(m + log(int1(f, a)))
    }
    g <- as.matrix(expand.grid(seq(-6, 6, by = 0.05), seq(-6, 6, by = 0.05)))
    lv <- logcond(i, g %*% t(Psi)) + rowSums(stats::dnorm(g, log = TRUE))
    m <- max(lv)
    inner <- function(x1) {
      vapply(x1, function(a1) {
        f <- function(x2) exp(logcond(i, cbind(a1, x2) %*% t(Psi)) + stats::dnorm(a1, log = TRUE) +
                                stats::dnorm(x2, log = TRUE) - m)
        nz <- abs(Psi[, 2]) > 1e-12
        br <- as.vector(outer(tin, seq_len(K)[nz], function(t, k) (t - Psi[k, 1] * a1) / Psi[k, 2]))
        int1(f, pieces(br, -6.5, 6.5))
      }, 0)
    }
    flat <- abs(Psi[, 2]) <= 1e-12
    a <- pieces(as.vector(outer(tin, Psi[flat, 1], `/`)), -6.5, 6.5)
    m + log(int1(inner, a))
  }, 0)
}
