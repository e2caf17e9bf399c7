cat("== Sequential conditional QMC (k = 3 outcomes, 1 count factor, d = 4, zero inflation) ==\n")
set.seed(42)
n <- 4L; k <- 3L; d <- 4L; Q <- 1021L
zi <- c(TRUE, FALSE, TRUE)
Psi <- matrix(c(0.7, -0.5, 0.6), k, 1)
cellmat <- function() matrix(runif(n * d, 0.05, 0.9) / d, n, d)
I_y <- replicate(k, cellmat(), simplify = FALSE)
I_0 <- lapply(zi, function(z) if (z) cellmat() else NULL)
y0 <- lapply(zi, function(z) if (z) c(TRUE, FALSE, TRUE, FALSE) else NULL)
pb <- lapply(zi, function(z) if (z) c(0.8, 0.6, 0.4, 0.7) else NULL)
t_inner <- qnorm(1:(d - 1) / d)
tau <- c(-Inf, t_inner, Inf)

# exact log-likelihood by one-dimensional integration over the count factor
exact <- sapply(seq_len(n), function(i) {
  f <- function(eta) {
    out <- rep(1, length(eta))
    for (kk in seq_len(k)) {
      s <- sqrt(1 - Psi[kk, 1]^2)
      pc <- sapply(1:d, function(c) pnorm((tau[c + 1] - Psi[kk, 1] * eta) / s) -
                                    pnorm((tau[c] - Psi[kk, 1] * eta) / s))
      zero <- zi[kk] && y0[[kk]][i]
      cnt <- drop(matrix(pc, length(eta)) %*% (d * if (zero) I_0[[kk]][i, ] else I_y[[kk]][i, ]))
      out <- out * if (!zi[kk]) cnt else if (zero) 1 - pb[[kk]][i] + pb[[kk]][i] * cnt else pb[[kk]][i] * cnt
    }
    out * dnorm(eta)
  }
  log(integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
})

# randomly shifted rank-1 lattices; the spread over shifts gives a standard error
lattice <- function() {
  z <- Reduce(function(a, b) (a * 76) %% Q, seq_len(2 * k - 1), 1, accumulate = TRUE)
  (outer(0:(Q - 1), z) / Q + rep(runif(2 * k), each = Q)) %% 1
}
est <- sapply(1:8, function(r) {
  P <- lattice()
  travo:::genz_conditional_vorn_qmc_cpp(P[, 1:k], P[, k + 1:k], Psi, matrix(0, 1, 0),
                                        integer(k), t_inner, I_y, I_0, zi, pb, vector("list", k),
                                        y0, 0, 2L)
})
p <- exp(est)
tab <- data.frame(obs = seq_len(n), qmc_loglik = log(rowMeans(p)),
                  std_error = apply(p, 1, sd) / sqrt(ncol(p)) / rowMeans(p),
                  integrate_loglik = exact, difference = log(rowMeans(p)) - exact)
print(tab, digits = 6, row.names = FALSE)
