# The benchmark problem of bench/hermite.R and bench/hermite_callgrind.sh: n rows of
# K = 10 gamma outcomes (every second zero-inflated, activity probability 0.8),
# L = 2 count factors, d = 8 cells, G = 20 Gauss-Hermite nodes per factor; and the
# calls of the conditional Hermite routines on it.  f names the library a routine
# is taken from: tv (this build's namespace) or a function of the same kind that
# returns another build's routine.
tv <- function(name) getFromNamespace(name, "travo")

hermite_problem <- function(n, K = 10L, G = 20L, d = 8L, L = 2L, seed = 42) {
  set.seed(seed)
  Psi <- matrix(runif(K * L, -0.45, 0.45), K, L)
  mu <- matrix(exp(rnorm(n * K, 0.5, 0.6)), n, K)
  y <- matrix(rpois(n * K, mu), n, K)
  cells <- tv("I_gamma_mu_phi_cpp")
  I_y <- lapply(1:K, function(k) cells(y[, k], mu[, k], 0.6, d, 2L, FALSE))
  I_0 <- lapply(1:K, function(k) cells(integer(n), mu[, k], 0.6, d, 2L, FALSE))
  gh <- statmod::gauss.quad.prob(G, "normal")
  x <- gh$nodes; w <- gh$weights
  list(n = n, K = K, G = G, d = d, L = L, Psi = Psi, mu = mu, y = y, I_y = I_y, I_0 = I_0,
       zi = rep(c(FALSE, TRUE), length.out = K), pb = rep(list(rep(0.8, n)), K),
       y0 = lapply(1:K, function(k) y[, k] == 0), off = rep(list(numeric(n)), K),
       t_inner = qnorm((1:(d - 1)) / d), x = x, w = w,
       NW = cbind(w, w * x, w * (x^2 - 1) / 2), rows = seq_len(n))
}

hermite_interval_kernel <- function(P, threads, f = tv)
  f("hermite_interval_kernel_cpp")(P$Psi, P$x, P$t_inner, P$d, threads)

hermite_count_cache <- function(P, ik, threads, f = tv)
  f("hermite_count_cache_cpp")(P$I_y, P$off, P$I_0, P$off, ik$OmegaT_list, ik$dOmegaT_dr_list,
                               ik$dOmegaT_dx_list, P$zi, P$rows, P$d, TRUE, 1e-300, threads)

hermite_grid <- function(P, ik, threads, f = tv)
  f("hermite_grid_L0_cpp")(P$I_y, P$off, P$I_0, P$off, ik$OmegaT_list, ik$dOmegaT_dr_list, P$pb,
                           P$y0, P$zi, P$rows, P$NW, P$d, TRUE, 1e-300, threads)

hermite_state <- function(P, gr, threads, f = tv)
  f("hermite_state_cpp")(P$Psi, gr$C0, gr$C1, gr$C2, 1e-8, threads)

hermite_reweight <- function(P, gr, st, threads, f = tv)
  f("hermite_reweight_cpp")(gr$LH, gr$dLH, list(), st$mux, st$varx, st$logbase, gr$C0, gr$C1,
                            gr$C2, gr$D0, gr$D1, gr$D2, P$x, P$w, TRUE, FALSE, 1e-12, threads)

hermite_finish <- function(P, gr, st, rw, threads, f = tv)
  f("hermite_finish_cpp")(P$Psi, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, st$logbase, st$mux,
                          st$varx, st$mu, st$Vpack, rw$CORR, rw$CORR_MU, rw$CORR_VAR, rw$CORR_R,
                          numeric(0), TRUE, 1e-8, threads)

# the registered stages after the interval kernel chained through R, as the package
# drove them before the fused routine
hermite_chain <- function(P, ik, threads, f = tv) {
  gr <- hermite_grid(P, ik, threads, f)
  st <- hermite_state(P, gr, threads, f)
  rw <- hermite_reweight(P, gr, st, threads, f)
  list(gr = gr, st = st, rw = rw, fin = hermite_finish(P, gr, st, rw, threads, f))
}

# the fused pipeline after the interval kernel, as travo_loglik(method = "hermite")
# runs it
hermite_fused <- function(P, ik, threads, f = tv)
  f("hermite_pipeline_cpp")(P$I_y, P$off, P$I_0, P$off, ik$OmegaT_list, ik$dOmegaT_dr_list, P$pb,
                            P$y0, P$zi, P$rows, P$Psi, P$x, P$w, P$d, TRUE, 1e-300, 1e-8, 1e-12,
                            threads)
