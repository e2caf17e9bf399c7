# Conditional Hermite pipeline on simulated data: the six stages chained, with the
# log-likelihood checked against a product Gauss-Hermite integral over the factors.
cat("== Conditional Hermite pipeline (n = 400, K = 3 outcomes, L = 2 factors, d = 6) ==\n")
set.seed(7)
n <- 400L; K <- 3L; L <- 2L; d <- 6L; G <- 20L
Psi <- matrix(c(0.5, -0.3, 0.4, 0.2, 0.45, -0.35), K, L)
f <- matrix(rnorm(n * L), n, L)
mu <- exp(0.4 + f %*% t(Psi) * 0.8)
y <- matrix(rpois(n * K, mu * rgamma(n * K, 1 / 0.6, 1 / 0.6)), n, K)
mu_fit <- matrix(colMeans(y), n, K, byrow = TRUE)
I_y <- lapply(1:K, function(k) travo:::I_gamma_mu_phi_cpp(y[, k], mu_fit[, k], 0.6, d, 2L, FALSE))
off <- rep(list(numeric(n)), K)
t_inner <- qnorm((1:(d - 1)) / d)
gh <- statmod::gauss.quad.prob(G, "normal")
x <- gh$nodes; w <- gh$weights

ik <- travo:::hermite_interval_kernel_cpp(Psi, x, t_inner, d, 2L)
gr <- travo:::hermite_grid_L0_cpp(I_y, off, list(), list(), ik$OmegaT_list, ik$dOmegaT_dr_list,
                                  list(), list(), rep(FALSE, K), seq_len(n),
                                  cbind(w, w * x, w * (x^2 - 1) / 2), d, TRUE, 1e-300, 2L)
st <- travo:::hermite_state_cpp(Psi, gr$C0, gr$C1, gr$C2, 1e-8, 2L)
rw <- travo:::hermite_reweight_cpp(gr$LH, gr$dLH, list(), st$mux, st$varx, st$logbase, gr$C0,
                                   gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, x, w, TRUE, FALSE, 1e-12, 2L)
fin <- travo:::hermite_finish_cpp(Psi, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, st$logbase,
                                  st$mux, st$varx, st$mu, st$Vpack, rw$CORR, rw$CORR_MU,
                                  rw$CORR_VAR, rw$CORR_R, numeric(0), TRUE, 1e-8, 2L)

# product Gauss-Hermite over both factors (20 x 20 nodes), plain R
grid <- as.matrix(expand.grid(x, x))
wt <- Reduce(`*`, expand.grid(w, w))
lik <- matrix(1, n, nrow(grid))
for (k in 1:K) {
  Om <- diff(pnorm(outer(c(-Inf, t_inner, Inf), drop(grid %*% Psi[k, ]), "-") /
                     sqrt(1 - sum(Psi[k, ]^2))))
  lik <- lik * (d * I_y[[k]] %*% Om)
}
brute <- log(drop(lik %*% wt))
tab <- data.frame(obs = 1:6, y1 = y[1:6, 1], y2 = y[1:6, 2], y3 = y[1:6, 3],
                  logbase = round(c(st$logbase)[1:6], 5),
                  log_value = round(c(fin$log_value)[1:6], 5), product_grid = round(brute[1:6], 5))
print(tab, row.names = FALSE)
cat(sprintf("summed log-likelihood: pipeline %.4f, product grid %.4f; largest |difference| %.2e\n",
            sum(fin$log_value), sum(brute), max(abs(c(fin$log_value) - brute))))
cat("grad_Psi of the summed log-likelihood:\n")
print(round(fin$grad_Psi, 4))
