# Conditional Hermite pipeline: each stage at 1 and 2 threads, and the chained
# pipeline against a plain-R product-grid evaluation of the same likelihood.
#   Rscript bench/hermite.R [n]      (default n = 20000; K = 10, G = 20, d = 8, L = 2)
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 20000L
K <- 10L; G <- 20L; d <- 8L; L <- 2L
tv <- function(name) getFromNamespace(name, "travo")

set.seed(42)
Psi <- matrix(runif(K * L, -0.45, 0.45), K, L)
mu <- matrix(exp(rnorm(n * K, 0.5, 0.6)), n, K)
y <- matrix(rpois(n * K, mu), n, K)
I_y <- lapply(1:K, function(k) tv("I_gamma_mu_phi_cpp")(y[, k], mu[, k], 0.6, d, 2L, FALSE))
I_0 <- lapply(1:K, function(k) tv("I_gamma_mu_phi_cpp")(integer(n), mu[, k], 0.6, d, 2L, FALSE))
zi <- rep(c(FALSE, TRUE), length.out = K)
pb <- rep(list(rep(0.8, n)), K)
y0 <- lapply(1:K, function(k) y[, k] == 0)
off <- rep(list(numeric(n)), K)
t_inner <- qnorm((1:(d - 1)) / d)
gh <- statmod::gauss.quad.prob(G, "normal")
x <- gh$nodes; w <- gh$weights
NW <- cbind(w, w * x, w * (x^2 - 1) / 2)

stages <- function(threads) {
  ik <- tv("hermite_interval_kernel_cpp")(Psi, x, t_inner, d, threads)
  gr <- tv("hermite_grid_L0_cpp")(I_y, off, I_0, off, ik$OmegaT_list, ik$dOmegaT_dr_list, pb, y0,
                                  zi, seq_len(n), NW, d, TRUE, 1e-300, threads)
  st <- tv("hermite_state_cpp")(Psi, gr$C0, gr$C1, gr$C2, 1e-8, threads)
  rw <- tv("hermite_reweight_cpp")(gr$LH, gr$dLH, list(), st$mux, st$varx, st$logbase, gr$C0,
                                   gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, x, w, TRUE, FALSE, 1e-12,
                                   threads)
  fin <- tv("hermite_finish_cpp")(Psi, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, st$logbase,
                                  st$mux, st$varx, st$mu, st$Vpack, rw$CORR, rw$CORR_MU,
                                  rw$CORR_VAR, rw$CORR_R, numeric(0), TRUE, 1e-8, threads)
  list(ik = ik, gr = gr, st = st, rw = rw, fin = fin)
}
s <- stages(1L)

# Plain-R product grid over the L factors (G^L nodes), the same model.
product_grid <- function(rows = seq_len(n)) {
  grid <- as.matrix(expand.grid(rep(list(x), L)))
  wt <- Reduce(`*`, expand.grid(rep(list(w), L)))
  tt <- c(-Inf, t_inner, Inf)
  logl <- matrix(0, length(rows), nrow(grid))
  for (k in 1:K) {
    sk <- sqrt(1 - sum(Psi[k, ]^2))
    eta <- drop(grid %*% Psi[k, ])
    Om <- diff(pnorm(outer(tt, eta, "-") / sk))
    pk <- d * I_y[[k]][rows, , drop = FALSE] %*% Om
    if (zi[k]) {
      p0 <- d * I_0[[k]][rows, , drop = FALSE] %*% Om
      z <- y0[[k]][rows]
      pk <- 0.8 * pk
      pk[z, ] <- (0.8 * p0 + 0.2)[z, ]
    }
    logl <- logl + log(pk)
  }
  M <- apply(logl, 1, max)
  M + log(drop(exp(logl - M) %*% wt))
}

# Fastest of several runs: the stages allocate large R results, so single runs are
# disturbed by garbage collections triggered by earlier allocations.
run <- function(expr_list, min_iterations = 5) {
  gc(FALSE)
  b <- bench::mark(exprs = expr_list, min_iterations = min_iterations, max_iterations = 10,
                   check = FALSE, filter_gc = FALSE)
  as.numeric(b$min)
}
rows <- list()
for (stage in c("interval_kernel", "count_cache", "grid_L0", "state", "reweight", "finish")) {
  e <- lapply(1:2, function(th) switch(stage,
    interval_kernel = bquote(tv("hermite_interval_kernel_cpp")(Psi, x, t_inner, d, .(th))),
    count_cache = bquote(tv("hermite_count_cache_cpp")(I_y, off, I_0, off, s$ik$OmegaT_list,
                                                       s$ik$dOmegaT_dr_list, s$ik$dOmegaT_dx_list,
                                                       zi, seq_len(n), d, TRUE, 1e-300, .(th))),
    grid_L0 = bquote(tv("hermite_grid_L0_cpp")(I_y, off, I_0, off, s$ik$OmegaT_list,
                                               s$ik$dOmegaT_dr_list, pb, y0, zi, seq_len(n), NW,
                                               d, TRUE, 1e-300, .(th))),
    state = bquote(tv("hermite_state_cpp")(Psi, s$gr$C0, s$gr$C1, s$gr$C2, 1e-8, .(th))),
    reweight = bquote(tv("hermite_reweight_cpp")(s$gr$LH, s$gr$dLH, list(), s$st$mux, s$st$varx,
                                                 s$st$logbase, s$gr$C0, s$gr$C1, s$gr$C2,
                                                 s$gr$D0, s$gr$D1, s$gr$D2, x, w, TRUE, FALSE,
                                                 1e-12, .(th))),
    finish = bquote(tv("hermite_finish_cpp")(Psi, s$gr$C0, s$gr$C1, s$gr$C2, s$gr$D0, s$gr$D1,
                                             s$gr$D2, s$st$logbase, s$st$mux, s$st$varx, s$st$mu,
                                             s$st$Vpack, s$rw$CORR, s$rw$CORR_MU, s$rw$CORR_VAR,
                                             s$rw$CORR_R, numeric(0), TRUE, 1e-8, .(th)))))
  t <- run(e)
  rows[[stage]] <- data.frame(task = stage, t1_ms = 1000 * t[1], t2_ms = 1000 * t[2],
                              ratio = t[1] / t[2])
}
# the plain-R product grid takes seconds per call at full size: one iteration each
t <- c(run(list(quote(stages(1L)), quote(stages(2L)))),
       run(list(quote(product_grid())), min_iterations = 1))
rows$pipeline <- data.frame(task = "pipeline (6 stages)", t1_ms = 1000 * t[1], t2_ms = 1000 * t[2],
                            ratio = t[1] / t[2])
rows$plainR <- data.frame(task = "plain-R product grid", t1_ms = 1000 * t[3], t2_ms = NA,
                          ratio = t[3] / t[1])
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
cat(sprintf("n = %d, K = %d, G = %d, d = %d, L = %d\n", n, K, G, d, L))
cat("fastest of 5 runs; ratio: t1/t2 for stages; plain-R time / pipeline at 1 thread for the last row\n")
print(tab, digits = 3)
chk <- seq_len(min(n, 2000L))
cat(sprintf("max |pipeline - product grid| log-likelihood (first %d observations): %.2e\n",
            length(chk), max(abs(c(s$fin$log_value)[chk] - product_grid(chk)))))
