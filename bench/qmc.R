# Sequential conditional QMC (genz_conditional_vorn_qmc_cpp): 1 thread against 2,
# and the cost per observation x point x outcome against the bare normal-distribution
# calls the method cannot avoid (d + 1 erfc and one normal quantile), in one run.
#
#   Rscript bench/qmc.R [n] [Q]     defaults n = 5000, Q = 512 (k = 10, m = 2, d = 8)
#
# Targets: at least 1.85 times faster on 2 threads; within 1.5 times of the bare calls.
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1 && !is.na(args[1])) args[1] else 5000L
Q <- if (length(args) >= 2 && !is.na(args[2])) args[2] else 512L
k <- 10L; m <- 2L; d <- 8L
units <- as.numeric(n) * Q * k

set.seed(1)
zi <- rep(c(TRUE, FALSE, FALSE), length.out = k)
Psi <- matrix(runif(k * m, -0.6, 0.6), k, m)
Rho <- matrix(0, 1, 0)  # no zero factor: zero inflation through pb_list
cellmat <- function() matrix(runif(n * d, 0.02, 0.95) / d, n, d)
I_y <- replicate(k, cellmat(), simplify = FALSE)
I_0 <- lapply(zi, function(z) if (z) cellmat() else NULL)
y0 <- lapply(zi, function(z) if (z) runif(n) < 0.5 else NULL)
pb <- lapply(zi, function(z) if (z) runif(n, 0.3, 0.9) else NULL)
qpb <- vector("list", k)
zi_position <- integer(k)
t_inner <- qnorm(seq_len(d - 1) / d)
shift <- runif(2 * k)
z <- Reduce(function(a, b) (a * 76) %% Q, seq_len(2 * k - 1), 1, accumulate = TRUE)
P <- (outer(0:(Q - 1), z) / Q + rep(shift, each = Q)) %% 1
U_count <- P[, 1:k]
U_zero <- P[, k + 1:k]

qmc <- function(threads) {
  travo:::genz_conditional_vorn_qmc_cpp(U_count, U_zero, Psi, Rho, zi_position, t_inner, I_y,
                                        I_0, zi, pb, qpb, y0, 0, threads)
}

# The bare calls: per unit, d + 1 values of erfc and one normal quantile at
# arguments that change from unit to unit, summed so nothing is optimised away.
Rcpp::cppFunction(includes = "#include <cmath>", code = '
double bare_normal_calls(double units, int d) {
  double acc = 0.0, u = 0.318309886183791;
  const double step = 0.618033988749895;
  for (double i = 0; i < units; i += 1.0) {
    for (int c = 0; c <= d; ++c) {
      u += step; if (u >= 1.0) u -= 1.0;
      acc += std::erfc((u - 0.5) * 6.0);
    }
    acc += R::qnorm(0.001 + 0.998 * u, 0.1, 1.2, 1, 0);
  }
  return acc;
}')

stopifnot(identical(qmc(1L), qmc(2L)))
cat(sprintf("n = %d, Q = %d, k = %d, m = %d, d = %d: %.3g observation x point x outcome units\n",
            n, Q, k, m, d, units))
res <- bench::mark(
  threads_1 = qmc(1L),
  threads_2 = qmc(2L),
  bare_calls = bare_normal_calls(units, d),
  check = FALSE, min_iterations = 3, max_iterations = 5, filter_gc = FALSE
)
med <- as.numeric(res$median)
tab <- data.frame(
  expression = as.character(res$expression),
  median_s = signif(med, 4),
  ns_per_unit = signif(med / units * 1e9, 4),
  speedup_vs_1_thread = round(med[1] / med, 2),
  ratio_to_bare = round(med / med[3], 2)
)
print(tab, row.names = FALSE)
cat(sprintf("\n2 threads: %.2f x faster (target >= 1.85); 1 thread: %.2f x the bare calls (target <= 1.5)\n",
            med[1] / med[2], med[1] / med[3]))
