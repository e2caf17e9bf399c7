# Plain-R references for the conditional Hermite pipeline.

# Standard-normal Gauss-Hermite rule (probabilists' weights summing to 1).
gh_rule <- function(G) {
  r <- statmod::gauss.quad.prob(G, "normal")
  list(x = r$nodes, w = r$weights)
}

# Cell probabilities of a latent r x + s e, s = sqrt(1 - r^2), cut at t_inner,
# given the node x: a d0 x length(x) matrix.
ref_interval <- function(r, x, t_inner) {
  s <- sqrt(max(1 - r^2, 1e-14))
  tt <- c(-Inf, t_inner, Inf)
  vapply(x, function(xx) diff(pnorm((tt - xx * r) / s)), numeric(length(tt) - 1))
}

# log P(a < Z <= b) taken on the side of zero where both tails are small.
ref_log_interval <- function(a, b) {
  ifelse(b <= 0, {
    lb <- pnorm(b, log.p = TRUE)
    lb + log1p(-exp(pnorm(a, log.p = TRUE) - lb))
  }, ifelse(a >= 0, {
    qa <- pnorm(a, lower.tail = FALSE, log.p = TRUE)
    qa + log1p(-exp(pnorm(b, lower.tail = FALSE, log.p = TRUE) - qa))
  }, log(pnorm(b) - pnorm(a))))
}

# log of ref_interval, accurate in both tails.
ref_log_interval_table <- function(r, x, t_inner) {
  s <- sqrt(max(1 - r^2, 1e-14))
  tt <- c(-Inf, t_inner, Inf)
  d0 <- length(tt) - 1
  vapply(x, function(xx) {
    z <- (tt - xx * r) / s
    suppressWarnings(ref_log_interval(z[1:d0], z[2:(d0 + 1)]))
  }, numeric(d0))
}

# Per-node log mixture log(scale * sum_k B[k, j] X[b, k]) + offset, floored.
ref_log_mixture <- function(X, B, rows, offset, scale, eps) {
  S <- scale * (X[rows, , drop = FALSE] %*% B)
  out <- log(S) + offset[rows]
  bad <- !(is.finite(S) & S > 0)
  out[bad] <- (offset[rows] + log(eps))[row(S)[bad]]
  out
}

# Derivative of the same log with respect to whatever B depends on (dB given).
ref_dlog_mixture <- function(X, B, dB, rows, scale) {
  S <- scale * (X[rows, , drop = FALSE] %*% B)
  D <- scale * (X[rows, , drop = FALSE] %*% dB) / S
  D[!(is.finite(S) & S > 0)] <- 0
  D
}

# Per-node log-likelihood of the L0 grid for one outcome (plain R).
ref_grid_LH <- function(Iy, I0, cy, c0, B, dB, pb, y0, zi, rows, scale, eps) {
  l <- ref_log_mixture(Iy, B, rows, cy, scale, eps)
  dl <- ref_dlog_mixture(Iy, B, dB, rows, scale)
  if (zi) {
    q <- pb[rows]
    q[is.na(q) | q >= 0.999999999999] <- 0.999999999999
    q[q <= 1e-12] <- 1e-12
    l0 <- ref_log_mixture(I0, B, rows, c0, scale, eps)
    dl0 <- ref_dlog_mixture(I0, B, dB, rows, scale)
    z <- y0[rows]
    lz <- log1p(q * expm1(l0))  # log(q P0 + 1 - q)
    l[!z, ] <- l[!z, ] + log(q[!z])
    l[z, ] <- lz[z, ]
    dl[z, ] <- (q * exp(l0) / exp(lz) * dl0)[z, ]
  }
  list(l = l, dl = dl)
}

# log of E exp(sum_k C0_k + C1_k x_k + C2_k (x_k^2 - 1)), x_k = u_k' f, f ~ N(0, I),
# by product Gauss-Hermite over the L factors.
ref_logbase <- function(Psi, c0, c1, c2, Q = 60) {
  L <- ncol(Psi)
  g <- gh_rule(Q)
  grid <- as.matrix(expand.grid(rep(list(g$x), L)))
  wt <- Reduce(`*`, expand.grid(rep(list(g$w), L)))
  U <- Psi / sqrt(rowSums(Psi^2))
  X <- grid %*% t(U)
  e <- sweep(X, 2, c1, `*`) + sweep(X^2 - 1, 2, c2, `*`)
  log(sum(wt * exp(rowSums(e) + sum(c0))))
}

# A small count model: K outcomes with gamma mixing cut into d equal-probability
# cells, the last outcome zero-inflated with branch probability pb.
make_hermite_model <- function(n = 6, K = 3, d = 4, phi = 0.7, pb = 0.75, seed = 1) {
  set.seed(seed)
  mu <- matrix(exp(rnorm(n * K, 0.3, 0.5)), n, K)
  y <- matrix(rpois(n * K, mu), n, K)
  y[1, K] <- 0L
  I_y <- lapply(seq_len(K), function(k) tv("I_gamma_mu_phi_cpp")(y[, k], mu[, k], phi, d, 2L, FALSE))
  I_0 <- lapply(seq_len(K), function(k) tv("I_gamma_mu_phi_cpp")(integer(n), mu[, k], phi, d, 2L, FALSE))
  zi <- c(rep(FALSE, K - 1), TRUE)
  list(n = n, K = K, d = d, y = y, I_y = I_y, I_0 = I_0, zi = zi,
       pb = rep(list(rep(pb, n)), K), y0 = lapply(seq_len(K), function(k) y[, k] == 0),
       off = rep(list(numeric(n)), K), t_inner = qnorm((1:(d - 1)) / d))
}

# The six stages chained as the package's R code drives them.
run_hermite_pipeline <- function(Psi, mod, G = 24, threads = 1L, grad = TRUE) {
  g <- gh_rule(G)
  d <- mod$d
  ik <- tv("hermite_interval_kernel_cpp")(Psi, g$x, mod$t_inner, d, threads)
  NW <- cbind(g$w, g$w * g$x, g$w * (g$x^2 - 1) / 2)
  gr <- tv("hermite_grid_L0_cpp")(mod$I_y, mod$off, mod$I_0, mod$off, ik$OmegaT_list,
                                  ik$dOmegaT_dr_list, mod$pb, mod$y0, mod$zi, seq_len(mod$n),
                                  NW, d, grad, 1e-300, threads)
  st <- tv("hermite_state_cpp")(Psi, gr$C0, gr$C1, gr$C2, 1e-8, threads)
  rw <- tv("hermite_reweight_cpp")(gr$LH, if (grad) gr$dLH else list(), list(), st$mux, st$varx,
                                   st$logbase, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2,
                                   g$x, g$w, grad, FALSE, 1e-12, threads)
  fin <- tv("hermite_finish_cpp")(Psi, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, st$logbase,
                                  st$mux, st$varx, st$mu, st$Vpack, rw$CORR, rw$CORR_MU,
                                  rw$CORR_VAR, rw$CORR_R, numeric(0), grad, 1e-8, threads)
  list(grid = gr, state = st, reweight = rw, finish = fin)
}

# Brute-force log-likelihood of the same model: product Gauss-Hermite over the
# factors of the product over outcomes of the cell mixtures.
ref_model_loglik <- function(Psi, mod, Q = 40) {
  L <- ncol(Psi)
  g <- gh_rule(Q)
  grid <- as.matrix(expand.grid(rep(list(g$x), L)))
  wt <- Reduce(`*`, expand.grid(rep(list(g$w), L)))
  tt <- c(-Inf, mod$t_inner, Inf)
  lik <- matrix(1, mod$n, nrow(grid))
  for (k in seq_len(mod$K)) {
    s <- sqrt(1 - sum(Psi[k, ]^2))
    eta <- drop(grid %*% Psi[k, ])
    Om <- vapply(eta, function(e) diff(pnorm((tt - e) / s)), numeric(mod$d))  # d x nodes
    pk <- mod$d * mod$I_y[[k]] %*% Om
    if (mod$zi[k]) {
      q <- mod$pb[[k]]
      p0 <- mod$d * mod$I_0[[k]] %*% Om
      z <- mod$y0[[k]]
      pk <- q * pk
      pk[z, ] <- (q * p0 + (1 - q))[z, ]
    }
    lik <- lik * pk
  }
  log(drop(lik %*% wt))
}
