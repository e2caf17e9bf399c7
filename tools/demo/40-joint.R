# Joint Hermite evaluator: a small zero-inflated factor model (K = 3 outcomes,
# Q = 2 count factors, L = 1 zero factor) against a brute-force product grid.
cat("== Joint Hermite evaluator (K = 3, Q = 2, L = 1) vs a 20^3 product grid ==\n")

# Gauss-Hermite rule for the standard normal (Golub-Welsch).
gh_rule <- function(m) {
  J <- matrix(0, m, m)
  J[cbind(1:(m - 1), 2:m)] <- J[cbind(2:m, 1:(m - 1))] <- sqrt(1:(m - 1))
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = e$vectors[1, ]^2)
}
gh <- gh_rule(20)

# Outcome k: latent a_k u + sqrt(1 - a_k^2) eps cut into 4 equal-probability cells,
# P(y | cell c) Poisson with cell means lam; outcome 1 zero-inflated.
d <- 4
lam <- c(0.4, 1.1, 2.1, 4.2)
tt <- c(-Inf, qnorm(1:3 / 4), Inf)
Psi <- rbind(c(0.35, 0.2), c(-0.25, 0.3), c(0.3, -0.3))
Rho <- matrix(0.45, 1, 1)
y <- rbind(c(0, 2, 1), c(3, 1, 0), c(0, 0, 4), c(1, 5, 2), c(0, 1, 1))
qpb <- c(0.9, 1.2, 0.5, 1.0, 0.7)
n <- nrow(y)
a <- sqrt(rowSums(Psi^2))
logp <- function(yk, ak, u) {
  P <- pnorm(outer(-ak * u, tt, "+") / sqrt(1 - ak^2))
  log(outer(yk, lam, dpois) %*% t(P[, -1] - P[, -(d + 1)]))
}
lp <- lapply(1:3, function(k) logp(y[, k], a[k], gh$x))
lp0 <- list(logp(rep(0, n), a[1], gh$x), NULL, NULL)
r <- travo:::joint_hermite_cpp(lp, list(), list(), lp0, list(), list(),
                               list(y[, 1] == 0, NULL, NULL), list(qpb, NULL, NULL),
                               Psi, Rho, c(1L, 0L, 0L), gh$x, gh$w, FALSE, 1e-300, 2L)

# Product grid over (Z1, Z2, Zz).
idx <- as.matrix(expand.grid(1:20, 1:20, 1:20))
Z <- matrix(gh$x[idx], ncol = 3)
lw <- rowSums(log(matrix(gh$w[idx], ncol = 3)))
tot <- matrix(lw, n, nrow(Z), byrow = TRUE)
for (k in 1:3) tot <- tot + logp(y[, k], a[k], drop(Z[, 1:2] %*% Psi[k, ]) / a[k])
Pa <- pnorm(outer(qpb, 0.45 * Z[, 3], "-") / sqrt(1 - 0.45^2))
l1 <- logp(y[, 1], a[1], drop(Z[, 1:2] %*% Psi[1, ]) / a[1])
l0 <- logp(rep(0, n), a[1], drop(Z[, 1:2] %*% Psi[1, ]) / a[1])
zi_term <- ifelse(matrix(y[, 1] == 0, n, nrow(Z)), log(Pa * exp(l0) + 1 - Pa) - l1, log(Pa))
tot <- tot + zi_term
mx <- apply(tot, 1, max)
grid <- mx + log(rowSums(exp(tot - mx)))

print(data.frame(y1 = y[, 1], y2 = y[, 2], y3 = y[, 3], joint = round(r$log_value, 6),
                 product_grid = round(grid, 6), difference = signif(r$log_value - grid, 3)),
      row.names = FALSE)
cat(sprintf("posterior mass error: max %.2g, mean %.2g\n", r$mass_max_error, r$mass_mean_error))
