# References for the sequential conditional QMC estimator.

# Calls the routine with a model list (see qmc_model) and a point set.
qmc_call <- function(M, U, threads = 1L, prob_floor = 0) {
  tv("genz_conditional_vorn_qmc_cpp")(U$count, U$zero, M$Psi, M$Rho, M$zi_position, M$t_inner,
                                      M$I_y, M$I_0, M$zi, M$pb, M$qpb, M$y0, prob_floor,
                                      as.integer(threads))
}

# A small model: k outcomes, m count factors, L zero factors (0 or 1), d cells with
# equal-probability thresholds.  Cell weights are arbitrary non-negative numbers
# (the sequential estimator is unbiased for any), zero-inflated outcomes in `zi`.
qmc_model <- function(n, k, m, L, d, zi = rep(c(TRUE, FALSE), length.out = k), seed = 1) {
  set.seed(seed)
  Psi <- matrix(runif(k * m, -0.9, 0.9) / sqrt(max(m, 1)), k, m)
  W <- 2L
  Rho <- matrix(c(0.7, -0.5)[seq_len(W * L)], W, L)
  cellmat <- function() matrix(runif(n * d, 0.02, 0.95) / d, n, d)
  I_y <- replicate(k, cellmat(), simplify = FALSE)
  I_0 <- lapply(seq_len(k), function(kk) if (zi[kk]) cellmat() else NULL)
  y0 <- lapply(seq_len(k), function(kk) if (zi[kk]) runif(n) < 0.5 else NULL)
  pb <- lapply(seq_len(k), function(kk) if (zi[kk]) runif(n, 0.3, 0.9) else NULL)
  qpb <- lapply(seq_len(k), function(kk) if (zi[kk]) qnorm(runif(n, 0.3, 0.9)) else NULL)
  zi_position <- ifelse(zi, rep_len(1:2, k), 0L)
  list(Psi = Psi, Rho = Rho, zi_position = as.integer(zi_position),
       t_inner = qnorm(seq_len(d - 1) / d), I_y = I_y, I_0 = I_0, zi = zi, pb = pb,
       qpb = qpb, y0 = y0, n = n, k = k, m = m, L = L, d = d)
}

# Randomly shifted rank-1 (Korobov) lattice with Q points in 2k dimensions, split
# into the count and zero uniforms.
qmc_lattice <- function(Q, k, a = 76, shift = runif(2 * k)) {
  z <- numeric(2 * k)
  z[1] <- 1
  for (s in seq_len(2 * k)[-1]) z[s] <- (z[s - 1] * a) %% Q
  P <- (outer(0:(Q - 1), z) / Q + rep(shift, each = Q)) %% 1
  list(count = P[, 1:k, drop = FALSE], zero = P[, k + 1:k, drop = FALSE])
}

# The estimator written out in plain R, step by step, one observation and one
# point at a time (pnorm and qnorm for the normal distribution).
qmc_reference <- function(M, U, prob_floor = 0) {
  clamp <- function(x, lo, hi) if (is.na(x) || x <= lo) lo else if (x >= hi) hi else x
  lo15 <- 1e-15; hi15 <- 0.999999999999999
  k <- ncol(U$count); Q <- nrow(U$count); m <- ncol(M$Psi); L <- ncol(M$Rho)
  n <- nrow(M$I_y[[1]]); d <- ncol(M$I_y[[1]])
  tau <- c(-Inf, M$t_inner, Inf)
  fl <- max(prob_floor, 2.2250738585072014e-308)
  s2 <- pmax(1 - rowSums(M$Psi^2), 1e-12)
  ruleR <- function(r, v) {
    if (is.na(r) || r <= lo15) lo15 else if (r < hi15) max(r * v, lo15) else min(v * hi15, hi15)
  }
  out <- numeric(n)
  for (i in seq_len(n)) {
    A <- -Inf
    for (j in seq_len(Q)) {
      mu <- numeric(m); C <- diag(1, m); muz <- 0; Vz <- 1; S <- 0; ok <- TRUE
      for (kk in seq_len(k)) {
        psi <- M$Psi[kk, ]
        zi <- isTRUE(M$zi[kk])
        v <- 1; h <- 0; mz <- 0; tz <- 1; gam <- 0
        if (zi && L == 0) v <- clamp(M$pb[[kk]][i], 1e-14, 0.99999999999999)
        if (zi && L == 1) {
          h <- M$Rho[M$zi_position[kk], 1]
          Kz <- max(1 - h^2, 1e-12) + h^2 * Vz
          tz <- sqrt(max(Kz, 1e-12)); mz <- h * muz; gam <- h * Vz / Kz
          v <- clamp(pnorm((M$qpb[[kk]][i] - mz) / tz), 1e-14, 0.99999999999999)
        }
        g <- drop(C %*% psi)
        a <- sum(psi * mu)
        V <- max(s2[kk] + sum(psi * g), 1e-12); sd <- sqrt(V)
        cdf <- pnorm((tau - a) / sd)
        p <- pmax(0, diff(cdf))
        zero <- zi && isTRUE(M$y0[[kk]][i])
        I <- if (zero) M$I_0[[kk]][i, ] else M$I_y[[kk]][i, ]
        b <- pmax(I, 0) * d * p
        B <- sum(b)
        if (zero) { O <- v * B; N <- (1 - v) + O } else N <- v * B
        if (!is.finite(N) || N <= fl) { ok <- FALSE; break }
        S <- S + log(N)
        if (zi) {
          omega <- NA
          if (zero) {
            q <- clamp(U$zero[j, kk], lo15, hi15) * N; P <- 1 - v
            if (q <= P) {
              if (L == 1) {
                r <- q / max(fl, P)
                omega <- if (r > lo15 && r < hi15) v + P * r else if (r >= hi15) v + P * hi15 else v + P * lo15
                zlat <- qnorm(min(omega, hi15), mz, tz)
                muz <- muz + (zlat - mz) * gam; Vz <- max(Vz - h * Vz * gam, 1e-12)
              }
              next
            }
            if (L == 1) omega <- ruleR((q - P) / max(fl, O), v)
          } else if (L == 1) omega <- ruleR(U$zero[j, kk], v)
          if (L == 1) {
            zlat <- qnorm(omega, mz, tz)
            muz <- muz + (zlat - mz) * gam; Vz <- max(Vz - h * Vz * gam, 1e-12)
          }
        }
        if (B <= fl) { ok <- FALSE; break }
        t <- clamp(U$count[j, kk], lo15, hi15) * B
        cs <- cumsum(b)
        cell <- which(cs >= t)[1]
        tr <- if (is.na(cell)) { cell <- d; t - B } else t - c(0, cs)[cell]
        f <- clamp(tr / max(fl, b[cell]), lo15, hi15)
        omega <- if (d == 1) f else clamp(cdf[cell] + f * (cdf[cell + 1] - cdf[cell]), lo15, hi15)
        x <- qnorm(omega, a, sd)
        if (m >= 1) { mu <- mu + g * (x - a) / V; C <- C - outer(g, g) / V }
      }
      if (ok && is.finite(S)) A <- if (!is.finite(A)) S else max(A, S) + log(exp(S - max(A, S)) + exp(A - max(A, S)))
    }
    out[i] <- A - log(Q)
  }
  out
}

# Log joint probability by brute force: product Gauss-Hermite over the m count
# factors and the L zero factors, the counts independent given the factors.
qmc_bruteforce <- function(M, nodes = 24) {
  gh <- statmod::gauss.quad.prob(nodes, "normal")
  m <- M$m; L <- M$L; k <- M$k; d <- M$d
  dims <- m + L
  G <- as.matrix(expand.grid(rep(list(gh$nodes), dims)))
  w <- Reduce(`*`, expand.grid(rep(list(gh$weights), dims)))
  tau <- c(-Inf, M$t_inner, Inf)
  s2 <- 1 - rowSums(M$Psi^2)
  vapply(seq_len(M$n), function(i) {
    f <- rep(1, nrow(G))
    for (kk in seq_len(k)) {
      eta <- if (m > 0) drop(G[, seq_len(m), drop = FALSE] %*% M$Psi[kk, ]) else rep(0, nrow(G))
      pc <- sapply(seq_len(d), function(c) pnorm((tau[c + 1] - eta) / sqrt(s2[kk])) -
                                            pnorm((tau[c] - eta) / sqrt(s2[kk])))
      pc <- matrix(pc, nrow(G))
      zero <- isTRUE(M$zi[kk]) && isTRUE(M$y0[[kk]][i])
      I <- if (zero) M$I_0[[kk]][i, ] else M$I_y[[kk]][i, ]
      cnt <- drop(pc %*% (I * d))
      if (!isTRUE(M$zi[kk])) { f <- f * cnt; next }
      v <- if (L == 0) rep(M$pb[[kk]][i], nrow(G)) else {
        h <- M$Rho[M$zi_position[kk], 1]
        pnorm((M$qpb[[kk]][i] - h * G[, m + 1]) / sqrt(1 - h^2))
      }
      f <- f * if (zero) (1 - v) + v * cnt else v * cnt
    }
    log(sum(w * f))
  }, numeric(1))
}
