# The model layer: simulate a zero-inflated factor model over all six mixing
# families, evaluate its log-likelihood by every method that can, and recover
# the loadings by maximum likelihood with the analytic gradient.
threads <- 1L
cat("== Factor model over the six mixing families: simulate, evaluate, fit ==\n")
K <- 8L
Psi <- cbind(c(0.70, 0.60, 0.50, 0.40, 0.20, 0.10, 0.55, -0.30),
             c(0.00, 0.30, -0.40, 0.50, 0.60, -0.55, 0.25, 0.45))
Rho <- matrix(c(0.70, 0.50, -0.60), 3, 1)
model <- travo_model(
  family = c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime", "gamma", "lnorm"),
  mu = c(2, 3, 1.5, 2.5, 1.2, 4, 5, 0.8), phi = c(0.5, 0.4, 0.6, 0.3, 0.5, 0.4, 0.3, 0.5),
  var_power = 2, d = 6L, Psi = Psi, Rho = Rho, zero_row = c(1L, 0L, 2L, 0L, 0L, 3L, 0L, 0L),
  zero_threshold = c(0.8, 0, 1.0, 0, 0, 0.6, 0, 0))
print(model)
sim <- simulate(model, n = 2000L, seed = 2026)
Y <- sim$Y
cat(sprintf("n = %d, share of zeros per outcome: %s\n", nrow(Y),
            paste(sprintf("%.2f", colMeans(Y == 0)), collapse = " ")))

cells <- travo_cells(model, Y)
ref <- travo_loglik(model, Y, "ghq", cells = cells,
                    control = travo_control(grid_nodes = 16L, threads = threads))
sup <- travo_methods(model)
rows <- list()
for (meth in c("hermite", "ghq", "joint", "qmc")) {
  if (nzchar(sup[[meth]])) {
    rows[[meth]] <- data.frame(method = meth, logLik = NA, max_obs_diff = NA, seconds = NA,
                               threads = threads, note = "cannot (see below)")
    next
  }
  ctrl <- travo_control(threads = threads, seed = 1)
  r <- travo_loglik(model, Y, meth, cells = cells, control = ctrl)
  note <- if (meth == "qmc") sprintf("se %.3f", r$se)
          else if (meth == "ghq") sprintf("%d-node grid", r$diagnostics$grid)
          else sprintf("mass err %.1e", r$diagnostics$mass_max_error)
  rows[[meth]] <- data.frame(method = meth, logLik = round(r$logLik, 3),
                             max_obs_diff = signif(max(abs(r$logLi - ref$logLi)), 3),
                             seconds = round(r$time, 3), threads = threads, note = note)
}
cat(sprintf("reference: ghq on a %d-node grid, logLik %.4f\n", ref$diagnostics$grid, ref$logLik))
print(do.call(rbind, rows), row.names = FALSE)
for (meth in names(sup)[nzchar(sup)]) cat(sprintf("method \"%s\" cannot evaluate this model: %s\n", meth, sup[[meth]]))

# The whole model by maximum likelihood: means, dispersions, count loadings and
# the zero factor, from the counts alone (the families as simulated).
cat("\nFitting means, dispersions, Psi and Rho with travo_fit():\n")
t0 <- proc.time()[["elapsed"]]
fit <- travo_fit(Y, family = model$family, d = model$d, n_factors = ncol(Psi), zero = "factor",
                 n_zero_factors = 1L, control = travo_fit_control(threads = threads, seed = 1))
cat(sprintf("%.1f s; log-likelihood %.3f (%d parameters)\n", proc.time()[["elapsed"]] - t0,
            as.numeric(logLik(fit)), attr(logLik(fit), "df")))
Psi_hat <- fit$Psi
# loadings are identified up to rotation: compare Psi Psi', and the estimate
# rotated onto the truth (orthogonal Procrustes)
sv <- svd(t(Psi_hat) %*% Psi)
Psi_rot <- Psi_hat %*% sv$u %*% t(sv$v)
tab <- data.frame(outcome = seq_len(K), family = model$family,
                  Psi1_true = Psi[, 1], Psi1_est = round(Psi_rot[, 1], 3),
                  Psi2_true = Psi[, 2], Psi2_est = round(Psi_rot[, 2], 3))
print(tab, row.names = FALSE)
cat(sprintf("largest |Psi Psi' error| %.3f\n", max(abs(tcrossprod(Psi_hat) - tcrossprod(Psi)))))
