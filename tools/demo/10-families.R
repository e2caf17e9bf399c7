# One observation's cells under all six mixing families.
cat("== One observation under the six mixing families (z = 3, mu = 2.5, phi = 0.6, var_power = 2) ==\n")
z <- 3L; mu <- 2.5; phi <- 0.6; d <- 5L
leg <- statmod::gauss.quad(40, "legendre")
her <- statmod::gauss.quad(60, "hermite")
lag <- statmod::gauss.quad(80, "laguerre")
kernels <- list(
  gamma = function(d) travo:::I_gamma_mu_phi_cpp(z, mu, phi, d, 2L, FALSE),
  inverse_gaussian = function(d)
    travo:::I_ig_mu_phi_cpp(z, mu, phi, d, 2L, leg$nodes, leg$weights, FALSE, 0, 0, 1e-300),
  log_normal = function(d)
    travo:::I_lnorm_mu_phi_cpp(z, mu, phi, d, 2L, her$nodes, her$weights, FALSE, 1e-12),
  log_logistic = function(d)
    travo:::I_loglogistic_mu_phi_cpp(z, mu, phi, d, 2L, lag$nodes, lag$weights, FALSE, 1e-12),
  weibull = function(d)
    travo:::I_weibull_mu_phi_cpp(z, mu, phi, d, 2L, lag$nodes, lag$weights, FALSE, 1e-12),
  beta_prime = function(d) travo:::I_betaprime_mu_phi_cpp(z, mu, phi, d, 0, 0, 2, FALSE, 1e-12))
cells <- t(vapply(kernels, function(k) k(d)[1, ], numeric(d)))
colnames(cells) <- paste0("cell", seq_len(d))
# d = 1: each family's mixed-Poisson probability P(Y = z) in one cell
one <- vapply(kernels, function(k) k(1L)[1, 1], 0)
print(cbind(round(cells, 6), row_sum = round(rowSums(cells), 6), d1 = round(one, 6)))
g <- travo:::I_ig_mu_phi_grad_cpp(z, mu, phi, d, 2L, leg$nodes, leg$weights, 0, 0, 1e-300)
cat("inverse Gaussian d_mu by cell:", format(signif(g$d_mu[1, ], 5)), "\n")
