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

# Maximum likelihood over Psi and Rho. Rows are mapped into the unit ball,
# Psi_k = A_k / sqrt(1 + |A_k|^2), so the optimiser runs unconstrained; the
# gradient follows by the chain rule dPsi_k/dA_k = (I - Psi_k Psi_k') / sqrt(1 + |A_k|^2).
to_ball <- function(A) A / sqrt(1 + rowSums(A^2))
from_ball <- function(P) P / sqrt(1 - rowSums(P^2))
ball_grad <- function(A, G) {
  P <- to_ball(A)
  c1 <- sqrt(1 + rowSums(A^2))
  (G - P * rowSums(P * G)) / c1
}
nP <- length(Psi)
unpack <- function(th) list(A = matrix(th[seq_len(nP)], K), B = matrix(th[-seq_len(nP)], nrow(Rho)))
method_fit <- "ghq"
negll <- function(th) {
  u <- unpack(th)
  m <- travo:::set_loadings(model, to_ball(u$A), to_ball(u$B))
  -travo_loglik(m, Y, method_fit, cells = cells, control = travo_control(threads = threads))$logLik
}
negll_grad <- function(th) {
  u <- unpack(th)
  m <- travo:::set_loadings(model, to_ball(u$A), to_ball(u$B))
  g <- travo_loglik(m, Y, method_fit, grad = TRUE, cells = cells,
                    control = travo_control(threads = threads))$grad
  -c(ball_grad(u$A, g$Psi), ball_grad(u$B, g$Rho))
}
set.seed(7)
Psi0 <- Psi + matrix(rnorm(nP, sd = 0.15), K)
Psi0 <- Psi0 / pmax(1, sqrt(rowSums(Psi0^2)) / 0.9)
Rho0 <- Rho + rnorm(length(Rho), sd = 0.15)
th0 <- c(from_ball(Psi0), from_ball(Rho0))
cat(sprintf("\nFitting Psi (%d x %d) and Rho (%d x 1) by BFGS on method \"%s\" from a perturbed start:\n",
            K, ncol(Psi), nrow(Rho), method_fit))
t0 <- proc.time()[["elapsed"]]
fit <- optim(th0, negll, negll_grad, method = "BFGS",
             control = list(trace = 1, REPORT = 1, maxit = 200))
cat(sprintf("convergence code %d after %d function and %d gradient evaluations, %.1f s\n",
            fit$convergence, fit$counts[1], fit$counts[2], proc.time()[["elapsed"]] - t0))
u <- unpack(fit$par)
Psi_hat <- to_ball(u$A)
Rho_hat <- to_ball(u$B)
cat(sprintf("log-likelihood at the truth %.3f, at the estimate %.3f\n",
            -negll(c(from_ball(Psi), from_ball(Rho))), -fit$value))
# loadings are identified up to rotation (Psi) and sign (Rho): compare Psi Psi'
# and the estimate rotated onto the truth (orthogonal Procrustes)
sv <- svd(t(Psi_hat) %*% Psi)
Psi_rot <- Psi_hat %*% sv$u %*% t(sv$v)
tab <- data.frame(outcome = seq_len(K), family = model$family,
                  Psi1_true = Psi[, 1], Psi1_est = round(Psi_rot[, 1], 3),
                  Psi2_true = Psi[, 2], Psi2_est = round(Psi_rot[, 2], 3))
print(tab, row.names = FALSE)
cat("Rho true:", format(drop(Rho)), " estimated:", format(round(drop(Rho_hat) * sign(sum(Rho_hat * Rho)), 3)), "\n")
cat(sprintf("largest |Psi Psi' error| %.3f, largest |Rho Rho' error| %.3f\n",
            max(abs(tcrossprod(Psi_hat) - tcrossprod(Psi))),
            max(abs(tcrossprod(Rho_hat) - tcrossprod(Rho)))))
