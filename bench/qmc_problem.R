# The benchmark problem of bench/qmc.R and bench/qmc_callgrind.sh: k = 10 outcomes,
# every third zero-inflated, m = 2 count factors, d = 8 cells, a shifted Korobov
# lattice of Q points.  L = 0 carries zero inflation through activity
# probabilities (pb_list), L = 1 through one zero factor (qpb_list, Rho).
qmc_problem <- function(n, Q, L = 0L, k = 10L, m = 2L, d = 8L, seed = 1) {
  set.seed(seed)
  zi <- rep(c(TRUE, FALSE, FALSE), length.out = k)
  Psi <- matrix(runif(k * m, -0.6, 0.6), k, m)
  cellmat <- function() matrix(runif(n * d, 0.02, 0.95) / d, n, d)
  I_y <- replicate(k, cellmat(), simplify = FALSE)
  I_0 <- lapply(zi, function(z) if (z) cellmat() else NULL)
  y0 <- lapply(zi, function(z) if (z) runif(n) < 0.5 else NULL)
  pb <- lapply(zi, function(z) if (z) runif(n, 0.3, 0.9) else NULL)
  if (L == 0L) {
    Rho <- matrix(0, 1, 0)
    qpb <- vector("list", k)
    zi_position <- integer(k)
  } else {
    Rho <- matrix(c(0.7, -0.5), 2, 1)
    qpb <- lapply(pb, function(p) if (is.null(p)) NULL else qnorm(p))
    zi_position <- as.integer(ifelse(zi, rep_len(1:2, k), 0L))
  }
  t_inner <- qnorm(seq_len(d - 1) / d)
  shift <- runif(2 * k)
  z <- Reduce(function(a, b) (a * 76) %% Q, seq_len(2 * k - 1), 1, accumulate = TRUE)
  P <- (outer(0:(Q - 1), z) / Q + rep(shift, each = Q)) %% 1
  list(U_count = P[, 1:k], U_zero = P[, k + 1:k], Psi = Psi, Rho = Rho,
       zi_position = zi_position, t_inner = t_inner, I_y = I_y, I_0 = I_0, zi = zi, pb = pb,
       qpb = qpb, y0 = y0, n = n, Q = Q, k = k, m = m, d = d, L = L)
}

# Calls a QMC routine (the package's or a reference build's) on such a problem.
qmc_run <- function(f, A, threads = 1L, prob_floor = 0) {
  f(A$U_count, A$U_zero, A$Psi, A$Rho, A$zi_position, A$t_inner, A$I_y, A$I_0, A$zi, A$pb,
    A$qpb, A$y0, prob_floor, as.integer(threads))
}
