# Gamma value kernel against the special-function calls it cannot avoid and
# against a vectorised plain-R implementation of the same cells.
# Usage: Rscript bench/gamma.R [n]   (default n = 1e5, d = 8)
suppressPackageStartupMessages({ library(travo); library(bench) })
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 100000L
d <- 8L
set.seed(1)
mu <- rgamma(n, 2, 0.5)
z <- rnbinom(n, size = 2, mu = mu)
phi <- 0.7; vp <- 2L
alpha <- mu^(2 - vp) / phi; beta <- mu^(1 - vp) / phi
p <- (1:(d - 1)) / d

kernel <- function() travo:::I_gamma_mu_phi_cpp(z, mu, phi, d, vp, FALSE)

# the d - 1 quantiles and d incomplete-gamma values per observation
bare <- function() {
  q <- qgamma(rep(p, each = n), rep(alpha, d - 1), rep(beta, d - 1))
  m <- rep(z + alpha, d - 1)
  a <- pgamma(q * rep(1 + beta, d - 1), m, log.p = TRUE)
  b <- pgamma(q[seq_len(n)] * (1 + beta), z + alpha, lower.tail = FALSE, log.p = TRUE)
  invisible(list(a, b))
}

plain_r <- function() {
  ell <- dnbinom(z, size = alpha, mu = mu, log = TRUE)
  cb <- cbind(0, matrix(qgamma(rep(p, each = n), rep(alpha, d - 1), rep(beta, d - 1)), n),
              Inf) * (1 + beta)
  lp <- pgamma(cb, z + alpha, log.p = TRUE)
  up <- pgamma(cb, z + alpha, lower.tail = FALSE, log.p = TRUE)
  out <- matrix(0, n, d)
  for (k in 1:d) {
    A <- lp[, k + 1]; B <- lp[, k]
    v <- if (k == 1) A else if (k == d) up[, k] else A + log1p(-exp(B - A))
    out[, k] <- exp(v + ell)
  }
  out
}

stopifnot(isTRUE(all.equal(kernel(), plain_r(), tolerance = 1e-10)))
res <- bench::mark(kernel = kernel(), bare_calls = bare(), plain_R = plain_r(),
                   check = FALSE, min_iterations = 3, max_iterations = 10, filter_gc = FALSE)
med <- as.numeric(res$median)
tab <- data.frame(expression = c("I_gamma_mu_phi_cpp", "bare qgamma + pgamma calls",
                                 "vectorised plain R"),
                  median_s = signif(med, 4),
                  ratio_to_bare = round(med / med[2], 3),
                  mem_alloc = format(res$mem_alloc))
cat(sprintf("gamma value kernel, n = %d, d = %d\n", n, d))
print(tab, row.names = FALSE)
