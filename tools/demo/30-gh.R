# Cached Gauss-Hermite evaluators on a small two-factor problem: the L0 and L1
# negative log-likelihoods by each schedule, and the ZIP block on the same nodes.
cat("== Gauss-Hermite evaluators (n = 400, K = 4, d0 = 5, p = 2 on 7 x 7 nodes, 9 zero nodes) ==\n")
set.seed(30)
n <- 400L; K <- 4L; d0 <- 5L
g <- statmod::gauss.quad.prob(7, "normal")
ix <- as.matrix(expand.grid(1:7, 1:7))
Z <- matrix(g$nodes[ix], ncol = 2)
W <- g$weights[ix[, 1]] * g$weights[ix[, 2]]
gb <- statmod::gauss.quad.prob(9, "normal")
t_inner <- qnorm(seq_len(d0 - 1) / d0)
Psi <- matrix(c(0.5, 0.3, -0.2, 0.4, 0.1, -0.3, 0.6, 0.2), K, 2)
cells <- function() matrix(runif(n * d0, 0.01, 0.15), n, d0)
I_y <- replicate(K, cells(), simplify = FALSE)
zi_pos <- c(1L, 0L, 2L, 0L)
I_0 <- lapply(zi_pos, function(z) if (z > 0) cells() else NULL)
qpb <- replicate(2, rnorm(n, 1, 0.4), simplify = FALSE)
y0 <- replicate(K, runif(n) < 0.3, simplify = FALSE)
Rho <- c(0.4, -0.3)

L0 <- function(fun, threads, block)
  fun(I_y, Psi, Z, W, t_inner, d0, block, TRUE, 1e-300, threads, 64, 2L)
L1 <- function(threads, block)
  travo:::gh_L1_eval_cpp_cached(I_y, I_0, qpb, y0, zi_pos, Psi, Rho, Z, W, gb$nodes, gb$weights,
                                t_inner, d0, block, TRUE, 1e-300, threads, 64)
runs <- list(
  list("L0 legacy", L0(travo:::gh_pm_L0_eval_cpp_cached, 1L, 64L)),
  list("L0 obsblock", L0(travo:::gh_pm_L0_eval_cpp_cached, 2L, 64L)),
  list("L0 obsblock", L0(travo:::gh_pm_L0_eval_cpp_cached_obsblock, 2L, 7L)),
  list("L1 obsblock", L1(1L, 64L)),
  list("L1 obsblock", L1(2L, 7L)))
tab <- do.call(rbind, lapply(runs, function(x) {
  r <- x[[2]]
  data.frame(evaluator = x[[1]], threads = r$threads, block = r$effective_block_size,
             n_blocks = if (is.null(r$n_blocks)) NA_integer_ else r$n_blocks,
             nll = sprintf("%.10f", r$nll), grad_norm = sprintf("%.8f", sqrt(sum(r$grad_Psi^2))))
}))
print(tab, row.names = FALSE)
cat("per-observation logLi identical across schedules:",
    identical(runs[[1]][[2]]$logLi, runs[[3]][[2]]$logLi) &&
      identical(runs[[4]][[2]]$logLi, runs[[5]][[2]]$logLi), "\n")

# The ZIP block on the same count nodes: conditional probabilities supplied per node.
A <- lapply(1:K, function(j) {
  s <- sqrt(1 - sum(Psi[j, ]^2))
  F <- pnorm(outer(c(t_inner, Inf), drop(Z %*% Psi[j, ]), "-") / s)
  I_y[[j]] %*% rbind(F[1, ], F[-1, ] - F[-nrow(F), ])
})
zb <- travo:::gh_L0_ZIP_block_cpp(A, list(), list(), list(), list(), list(), rep(FALSE, K), W,
                                  2L, FALSE, 1e-300, 2L)
cat(sprintf("ZIP block without zero inflation: nll = %.10f (threads_used %d), L0 nll = %.10f\n",
            zb$nll, zb$threads_used, runs[[1]][[2]]$nll))
