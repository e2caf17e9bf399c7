# Valid argument sets for every registered routine of travo, and the routine
# table with the argument kinds of each (L list, NV/IV/LV/SV numeric/integer/
# logical/character vector, NM numeric matrix, AM Armadillo matrix, AV Armadillo
# vector, i/r/b/s int/double/bool/string scalar).  Used by the thread-count tests
# and by tools/fuzz.R, which mutates these sets.

# ---------------------------------------------------------------------------
# Routine table: name and argument kinds in order (see the registration file).
#   L list, NV/IV/LV/SV numeric/integer/logical/character vector, NM numeric
#   (or integer) matrix, AM Armadillo matrix, AV Armadillo vector, i/r/b/s
#   int/double/bool/string scalar.
# ---------------------------------------------------------------------------
routine_table <- function() {
  tab <- c(
    hermite_interval_kernel_cpp = "NM NV NV i i",
    hermite_count_cache_cpp = "L L L L L L L LV IV r b r i",
    hermite_grid_L0_cpp = "L L L L L L L L LV IV NM r b r i",
    hermite_pipeline_cpp = "L L L L L L L L LV IV NM NV NV r b r r r i",
    hermite_count_parallel_info_cpp = "",
    hermite_state_cpp = "AM AM AM AM r i",
    hermite_reweight_cpp = "L L L AM AM AV AM AM AM AM AM AM AV AV b b r i",
    hermite_finish_cpp = "AM AM AM AM AM AM AM AV AM AM AM AM AM AM AM AM AV b r i",
    hermite_parallel_info_cpp = "",
    genz_conditional_vorn_qmc_cpp = "NM NM NM NM IV NV L L LV L L L r i",
    betaprime_mu_phi_parameters_cpp = "NV r r",
    dbetaprime_mu_phi_cpp = "NV NV r r b",
    pbetaprime_mu_phi_cpp = "NV NV r r b b",
    qbetaprime_mu_phi_cpp = "NV NV r r b b r",
    rbetaprime_mu_phi_cpp = "i NV r r r",
    I_betaprime_mu_phi_cpp = "IV NV r i NV NV r b r",
    I_betaprime_mu_phi_grad_cpp = "IV NV r i NV NV r r r",
    I_gamma_mu_phi_cpp = "IV NV r i i b",
    I_gamma_mu_phi_grad_cpp = "IV NV r i i r",
    cell_log_exact_cpp = "s IV NV r i r NV NV b i",
    gh_L0_ZIP_block_cpp = "L L L L L L LV NV i b r i",
    gh_L1_eval_cpp_cached_obsblock = "L L L L IV AM AV AM AV AV AV AV i i b r i r",
    gh_L1_eval_cpp_cached = "L L L L IV AM AV AM AV AV AV AV i i b r i r",
    gh_L1_parallel_info_cpp = "",
    gh_pm_L0_eval_cpp_cached_legacy = "L AM AM AV AV i i b r i r i",
    gh_pm_L0_eval_cpp_cached_obsblock = "L AM AM AV AV i i b r i r i",
    gh_pm_L0_eval_cpp_cached = "L AM AM AV AV i i b r i r i",
    gh_fast_cached_parallel_info_cpp = "",
    I_ig_mu_phi_cpp = "IV NV r i i NV NV b r r r",
    I_ig_mu_phi_grad_cpp = "IV NV r i i NV NV r r r",
    joint_hermite_cpp = "L L L L L L L L NM NM IV NV NV b r i",
    joint_hermite_parallel_info_cpp = "",
    joint_hermite_L0_fast_cpp_v22 = "L L L NM NV NV b r i",
    joint_hermite_L1_fast_cpp_v22 = "L L L L L L L L NM NM IV NV NV b r i",
    joint_hermite_L01_fast_info_cpp_v22 = "",
    I_lnorm_mu_phi_cpp = "IV NV r i i NV NV b r",
    I_lnorm_mu_phi_grad_cpp = "IV NV r i i NV NV r",
    loglogistic_mu_phi_parameters_cpp = "NV r i",
    I_loglogistic_mu_phi_cpp = "IV NV r i i NV NV b r",
    I_loglogistic_mu_phi_grad_cpp = "IV NV r i i NV NV r",
    weibull_mu_phi_parameters_cpp = "NV r i",
    I_weibull_mu_phi_cpp = "IV NV r i i NV NV b r",
    I_weibull_mu_phi_grad_cpp = "IV NV r i i NV NV r",
    fit_grid_eval_cpp = "L L NM IV i NM NM NM NM NV NM NV NV i b i",
    fit_adaptive_eval_cpp = "L NM IV i NM NM NM NM NM NM NM IV L L NV i b i b",
    fit_adaptive_batch_cpp = "L NM NM IV i NM NM NM NM IV L L NV i i",
    fit_cells_cpp = "SV NM NM NV i NV b i r")
  lapply(tab, function(s) if (nzchar(s)) strsplit(s, " ")[[1]] else character(0))
}

# ---------------------------------------------------------------------------
# Valid argument sets.  Small sizes: K = 3 outcomes (two zero-inflated), n = 6
# observations, d = 3 cells, G = 5 Hermite nodes, 2 count factors, 1 zero factor.
# ---------------------------------------------------------------------------
routine_fixture <- function(n = 6L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20261213)
  K <- 3L; n <- as.integer(n); d <- 3L; G <- 5L; L <- 2L
  gh <- statmod::gauss.quad.prob(G, "normal")           # standard-normal rule, weights sum to 1
  hx <- gh$nodes; hw <- gh$weights
  Psi <- matrix(c(0.5, 0.3, 0.2, 0.2, -0.3, 0.4), K, L)
  t_inner <- qnorm(seq_len(d - 1) / d)
  tau <- c(-Inf, t_inner, Inf)
  r <- sqrt(rowSums(Psi^2)); s <- sqrt(1 - r^2)
  # P(cell k | node x) of outcome i, d x G
  Omega <- lapply(seq_len(K), function(i)
    outer(seq_len(d), hx, function(k, x) pnorm((tau[k + 1] - r[i] * x) / s[i]) -
      pnorm((tau[k] - r[i] * x) / s[i])))
  dOm <- lapply(Omega, function(B) (B - 1 / d) * 0.3)
  cellmat <- function() matrix(runif(n * d, 0.02, 0.3) / d, n, d)
  I_y <- replicate(K, cellmat(), simplify = FALSE)
  I_0 <- replicate(K, cellmat(), simplify = FALSE)
  zi <- c(TRUE, FALSE, TRUE)
  y0 <- replicate(K, rep_len(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), n), simplify = FALSE)
  pb <- replicate(K, runif(n, 0.5, 0.9), simplify = FALSE)
  qpb <- lapply(pb, qnorm)
  zeros_n <- replicate(K, rep(0, n), simplify = FALSE)
  nG <- function(v) matrix(v, n, G)
  LH <- replicate(K, nG(-1.5 - 0.2 * rep(hx^2, each = n) + runif(n * G, 0, 0.1)), simplify = FALSE)
  dLH <- replicate(K, nG(runif(n * G, -0.2, 0.2)), simplify = FALSE)
  nK <- function(v) matrix(v, n, K)
  # product grid of 3 x 3 standard-normal nodes for two count factors
  g3 <- statmod::gauss.quad.prob(3, "normal")
  Znode <- as.matrix(expand.grid(g3$nodes, g3$nodes)); dimnames(Znode) <- NULL
  Wnode <- as.vector(outer(g3$weights, g3$weights))
  leg <- statmod::gauss.quad(8, "legendre")
  her <- statmod::gauss.quad(10, "hermite")
  lag <- statmod::gauss.quad(10, "laguerre")
  z <- c(0L, 1L, 4L); mu <- c(0.5, 2, 6)
  Q <- 8L
  Vpack <- matrix(rep(c(0.8, 0.1, 0.1, 0.7), each = n), n, L * L)
  list(K = K, n = n, d = d, G = G, L = L, hx = hx, hw = hw, Psi = Psi, t_inner = t_inner,
       Omega = Omega, dOm = dOm, I_y = I_y, I_0 = I_0, zi = zi, y0 = y0, pb = pb, qpb = qpb,
       zeros_n = zeros_n, LH = LH, dLH = dLH, nK = nK, Znode = Znode, Wnode = Wnode,
       leg = leg, her = her, lag = lag, z = z, mu = mu, Q = Q, Vpack = Vpack,
       PN = replicate(K, nG(runif(n * G, 0.05, 0.6)), simplify = FALSE),
       PN0 = replicate(K, nG(runif(n * G, 0.3, 0.9)), simplify = FALSE),
       dPN = replicate(K, matrix(runif(n * G * L, -0.1, 0.1), n, G * L), simplify = FALSE),
       U_count = matrix(runif(Q * K), Q, K), U_zero = matrix(runif(Q * K), Q, K))
}

routine_valid_args <- function(f = routine_fixture()) {
  with(f, {
    kern <- function(extra_value, extra_grad) list(
      value = c(list(z = z, mu = mu, phi = 0.7, d = 3L, var_power = 2L), extra_value),
      grad = c(list(z = z, mu = mu, phi = 0.7, d = 3L, var_power = 2L), extra_grad))
    invgauss_args <- kern(list(leg_nodes = leg$nodes, leg_weights = leg$weights, log = FALSE,
                    unused1 = 0, unused2 = 0, prob_floor = 1e-300),
               list(leg_nodes = leg$nodes, leg_weights = leg$weights,
                    unused1 = 0, unused2 = 0, prob_floor = 1e-300))
    lnorm_args <- kern(list(gh_nodes = her$nodes, gh_weights = her$weights, log = FALSE, eps_u = 1e-12),
               list(gh_nodes = her$nodes, gh_weights = her$weights, eps_u = 1e-12))
    lag_args <- kern(list(lag_nodes = lag$nodes, lag_weights = lag$weights, log = TRUE,
                          eps_u = 1e-12),
                     list(lag_nodes = lag$nodes, lag_weights = lag$weights, eps_u = 1e-12))
    joint <- list(logPy_list = LH, dlogPy_dnorm_list = dLH, dlogPy_du_list = dLH,
                  logP0_list = lapply(LH, function(m) m / 3), dlogP0_dnorm_list = dLH,
                  dlogP0_du_list = dLH, y0_list = y0, qpb_list = qpb, Psi = Psi,
                  Rho = matrix(c(0.3, -0.4), 2, 1), zi_pos = c(1L, 0L, 2L), herm_x = hx,
                  herm_w = hw, compute_grad = TRUE, prob_floor = 1e-300, threads = 2L)
    L1 <- list(I_y_list = I_y, I_0_list = I_0, qpb_list = qpb[c(1, 3)], y0_list = y0,
               zi_pos = c(1L, 0L, 2L), Psi = Psi, Rho = c(0.3, -0.4), Znode_N = Znode,
               Wnode_N = Wnode, Znode_B = hx, Wnode_B = hw, t_inner = t_inner, d0 = 3L,
               block_size = 4L, compute_grad = TRUE, prob_floor = 1e-300, threads = 2L,
               mem_budget_mb = 64)
    # counts of the K outcomes, zeros among them on the zero-inflated ones
    Y <- matrix(rep_len(c(0L, 2L, 0L, 5L, 1L, 0L, 3L), n * K), n, K)
    # per-site rules (count rules on 2 factors, zero rules on 1), of different
    # sizes; site 3 is skipped and site 6 shares rule 1
    g2 <- statmod::gauss.quad.prob(2, "normal")
    g3 <- statmod::gauss.quad.prob(3, "normal")
    Z2 <- as.matrix(expand.grid(g2$nodes, g2$nodes)); dimnames(Z2) <- NULL
    rules <- list(list(z = Znode, w = Wnode), list(z = matrix(0, 1, 2), w = 1),
                  list(z = Z2, w = as.vector(outer(g2$weights, g2$weights))),
                  list(z = Znode[-9, ], w = Wnode[-9]))
    zrules <- list(list(z = matrix(hx), w = hw), list(z = matrix(0, 1, 1), w = 1),
                   list(z = matrix(g2$nodes), w = g2$weights),
                   list(z = matrix(g3$nodes), w = g3$weights))
    adaptive <- list(
      logP = lapply(I_y, log), Y = Y, slot = c(1L, 0L, 2L), zero_kind = 2L, zpar = nK(0.4),
      Psi = Psi, Rho = matrix(c(0.3, -0.4), 2, 1), center = matrix(0.1, n, L), scale = Vpack,
      zcenter = matrix(-0.2, n, 1), zscale = matrix(0.9, n, 1),
      order = rep_len(c(1L, 2L, 0L, 3L, 4L, 1L), n), rules = rules, zrules = zrules,
      t_inner = t_inner, d = 3L, grad = TRUE, threads = 2L, node_weights = TRUE)
    L0 <- list(I_y_list = I_y, Psi = Psi, Znode = Znode, Wnode = Wnode, t_inner = t_inner,
               d0 = 3L, block_size = 4L, compute_grad = TRUE, prob_floor = 1e-300,
               threads = 2L, mem_budget_mb = 64, rescale_every = 2L)
    list(
      hermite_interval_kernel_cpp = list(Psi = Psi, x = hx, t_inner = t_inner, d0 = 3L,
                                         threads = 2L),
      hermite_count_cache_cpp = list(
        I_y_list = I_y, log_offset_y_list = zeros_n, I_0_list = I_0, log_offset_0_list = zeros_n,
        Omega_list = Omega, dOmega_dr_list = dOm, dOmega_dx_list = dOm, zero_inflation = zi,
        obs_index = c(1L, 2L, 4L, n), scale = 1, grad = TRUE, eps = 1e-300, threads = 2L),
      hermite_grid_L0_cpp = list(
        I_y_list = I_y, log_offset_y_list = zeros_n, I_0_list = I_0, log_offset_0_list = zeros_n,
        Omega_list = Omega, dOmega_dr_list = dOm, pb_list = pb, y0_list = y0,
        zero_inflation = zi, obs_index = c(1L, 2L, 4L, n),
        node_weights = cbind(hw, hw * hx, hw * (hx^2 - 1) / 2, deparse.level = 0), scale = 1,
        grad = TRUE, eps = 1e-300, threads = 2L),
      hermite_pipeline_cpp = list(
        I_y_list = I_y, log_offset_y_list = zeros_n, I_0_list = I_0, log_offset_0_list = zeros_n,
        Omega_list = Omega, dOmega_dr_list = dOm, pb_list = pb, y0_list = y0,
        zero_inflation = zi, obs_index = c(1L, 2L, 4L, n), Psi = Psi, herm_x = hx, herm_w = hw,
        scale = 1, grad = TRUE, eps = 1e-300, tiny_r = 1e-8, tiny_var = 1e-12, threads = 2L),
      hermite_count_parallel_info_cpp = list(),
      hermite_state_cpp = list(Psi = Psi, C0 = nK(-2), C1 = nK(0.1), C2 = nK(-0.2),
                               tiny_r = 1e-8, threads = 2L),
      hermite_reweight_cpp = list(
        LH_list = LH, dLH_list = dLH, gpb_list = list(dLH[[1]], NULL, dLH[[3]]),
        mux = nK(0.1), varx = nK(0.5), logbase = rep(-3, n), C0 = nK(-1.6), C1 = nK(0.05),
        C2 = nK(-0.2), D0 = nK(0.01), D1 = nK(0.02), D2 = nK(-0.01), herm_x = hx, herm_w = hw,
        grad = TRUE, gpb_direct = TRUE, tiny_var = 1e-12, threads = 2L),
      hermite_finish_cpp = list(
        Psi = Psi, C0 = nK(-2), C1 = nK(0.1), C2 = nK(-0.2), D0 = nK(0.01), D1 = nK(0.02),
        D2 = nK(-0.01), logbase = rep(-3, n), mux = nK(0.1), varx = nK(0.5),
        mu = matrix(0.1, n, L), Vpack = Vpack, CORR = nK(0.01), CORR_MU = nK(0.001),
        CORR_VAR = nK(0.002), CORR_R = nK(-0.001), obs_weights = rep(1, n), grad = TRUE,
        tiny_r = 1e-8, threads = 2L),
      hermite_parallel_info_cpp = list(),
      genz_conditional_vorn_qmc_cpp = list(
        U_count = U_count, U_zero = U_zero, Psi = Psi, Rho = matrix(c(0.3, -0.4), 2, 1),
        zi_position = c(1L, 0L, 2L), t_inner = t_inner, I_y_list = I_y, I_0_list = I_0,
        zero_inflation = zi, pb_list = pb, qpb_list = qpb, y0_list = y0, prob_floor = 1e-300,
        threads = 2L),
      betaprime_mu_phi_parameters_cpp = list(mu = mu, phi = 0.7, var_power = 2),
      dbetaprime_mu_phi_cpp = list(x = c(0.1, 1, 5), mu = mu, phi = 0.7, var_power = 2,
                                   log = FALSE),
      pbetaprime_mu_phi_cpp = list(q = c(0.1, 1, 5), mu = mu, phi = 0.7, var_power = 2,
                                   lower_tail = TRUE, log_p = FALSE),
      qbetaprime_mu_phi_cpp = list(p = c(0.1, 0.5, 0.9), mu = mu, phi = 0.7, var_power = 2,
                                   lower_tail = TRUE, log_p = FALSE, eps_u = 1e-12),
      rbetaprime_mu_phi_cpp = list(n = 3L, mu = mu, phi = 0.7, var_power = 2, eps_u = 1e-12),
      I_betaprime_mu_phi_cpp = list(z = z, mu = mu, phi = 0.7, d = 3L, unused1 = 0,
                                    unused2 = 0, var_power = 2, log = FALSE, eps_u = 1e-12),
      I_betaprime_mu_phi_grad_cpp = list(z = z, mu = mu, phi = 0.7, d = 3L, unused1 = 0,
                                         unused2 = 0, var_power = 2, eps_u = 1e-12,
                                         fd_rel_step = 1e-6),
      I_gamma_mu_phi_cpp = list(z = z, mu = mu, phi = 0.7, d = 3L, var_power = 2L, log = FALSE),
      I_gamma_mu_phi_grad_cpp = list(z = z, mu = mu, phi = 0.7, d = 3L, var_power = 2L,
                                     eps = 1e-4),
      cell_log_exact_cpp = list(family = "weibull", z = z, mu = mu, phi = 0.7, d = 3L,
                                var_power = 1, gl_nodes = leg$nodes, gl_weights = leg$weights,
                                grad = TRUE, threads = 2L),
      gh_L0_ZIP_block_cpp = list(
        PNy_list = PN, PN0_list = PN0, dPNy_list = dPN, dPN0_list = dPN, pb_list = pb,
        y0_list = y0, zero_inflation = zi, WN = hw, n_factors = 2L, compute_grad = TRUE,
        prob_floor = 1e-300, threads = 2L),
      gh_L1_eval_cpp_cached_obsblock = L1,
      gh_L1_eval_cpp_cached = L1,
      gh_L1_parallel_info_cpp = list(),
      gh_pm_L0_eval_cpp_cached_legacy = L0,
      gh_pm_L0_eval_cpp_cached_obsblock = L0,
      gh_pm_L0_eval_cpp_cached = L0,
      gh_fast_cached_parallel_info_cpp = list(),
      I_ig_mu_phi_cpp = invgauss_args$value,
      I_ig_mu_phi_grad_cpp = invgauss_args$grad,
      joint_hermite_cpp = joint,
      joint_hermite_parallel_info_cpp = list(),
      joint_hermite_L0_fast_cpp_v22 = joint[c("logPy_list", "dlogPy_dnorm_list", "dlogPy_du_list",
                                              "Psi", "herm_x", "herm_w", "compute_grad",
                                              "prob_floor", "threads")],
      joint_hermite_L1_fast_cpp_v22 = joint,
      joint_hermite_L01_fast_info_cpp_v22 = list(),
      I_lnorm_mu_phi_cpp = lnorm_args$value,
      I_lnorm_mu_phi_grad_cpp = lnorm_args$grad,
      loglogistic_mu_phi_parameters_cpp = list(mu = mu, phi = 0.7, var_power = 2L),
      I_loglogistic_mu_phi_cpp = lag_args$value,
      I_loglogistic_mu_phi_grad_cpp = lag_args$grad,
      weibull_mu_phi_parameters_cpp = list(mu = mu, phi = 0.7, var_power = 2L),
      I_weibull_mu_phi_cpp = lag_args$value,
      I_weibull_mu_phi_grad_cpp = lag_args$grad,
      fit_grid_eval_cpp = c(adaptive[c("logP")], list(logP0 = lapply(I_0, log)),
                            adaptive[c("Y", "slot", "zero_kind", "zpar", "Psi", "Rho")],
                            list(x = Znode, w = Wnode, v = matrix(hx), u = hw),
                            adaptive[c("t_inner", "d", "grad", "threads")]),
      fit_adaptive_eval_cpp = adaptive,
      # two points: the base, and one with outcome 2's loadings, the cells and
      # the zero part moved
      fit_adaptive_batch_cpp = c(
        list(sets = list(adaptive[c("logP", "zpar", "Psi", "Rho")],
                         list(lapply(adaptive$logP, function(x) x - 0.01), adaptive$zpar * 1.1,
                              adaptive$Psi * c(1, 0.9, 1), adaptive$Rho * 0.8))),
        adaptive[c("Psi", "Y", "slot", "zero_kind", "center", "scale", "zcenter", "zscale",
                   "order", "rules", "zrules", "t_inner", "d", "threads")]),
      fit_cells_cpp = list(family = c("gamma", "weibull", "betaprime"), Y = Y, mu = nK(mu),
                           phi = c(0.7, 1.2, 0.5), d = 3L, var_power = c(2, 1, 2), grad = TRUE,
                           threads = 2L, tol = 1e-10))
  })
}


# ---------------------------------------------------------------------------
# Threaded routines and what their results promise across thread counts.  An
# element not listed is computed whole by one worker (a row, an outcome, an
# observation) and must be identical for every thread count.  "sums" are combined
# from per-worker partial results, equal up to the grouping of the sums; "setup"
# reports the thread set-up itself and is not compared.  "timing" marks routines
# whose blocks go to workers by timing (dynamic schedule), so their sums may differ
# in the last bits from one run to the next even for the same thread count.
# "openmp" marks routines whose workers are an OpenMP team.
# ---------------------------------------------------------------------------
threaded_routines <- function() {
  ob <- list(sums = c("nll", "logLi", "grad_Psi", "grad_Rho"),
             setup = c("threads", "effective_block_size", "n_blocks"), openmp = TRUE)
  jh <- list(sums = c("grad_Psi", "grad_Rho", "mass_mean_error"), timing = TRUE)
  list(
    hermite_interval_kernel_cpp = list(),
    hermite_count_cache_cpp = list(),
    hermite_grid_L0_cpp = list(),
    hermite_pipeline_cpp = list(sums = c("grad_Psi", "mass_mean_error")),
    hermite_state_cpp = list(),
    hermite_reweight_cpp = list(sums = c("h2_logmass_mean_abs", "h2_mass_mean_error")),
    hermite_finish_cpp = list(sums = "grad_Psi"),
    genz_conditional_vorn_qmc_cpp = list(),
    cell_log_exact_cpp = list(),
    gh_L0_ZIP_block_cpp = list(sums = c("nll", "grad_Psi"), setup = "threads_used"),
    gh_L1_eval_cpp_cached_obsblock = ob,
    gh_L1_eval_cpp_cached = ob,
    gh_pm_L0_eval_cpp_cached_legacy = ob,
    gh_pm_L0_eval_cpp_cached_obsblock = ob,
    # one thread runs the legacy variant, two or more the observation-block one:
    # only the elements both return are compared
    gh_pm_L0_eval_cpp_cached = c(ob, list(common_only = TRUE)),
    joint_hermite_cpp = jh,
    joint_hermite_L0_fast_cpp_v22 = jh,
    joint_hermite_L1_fast_cpp_v22 = jh,
    # sites and outcomes go whole to a worker; the loading gradients are summed
    fit_grid_eval_cpp = list(sums = c("grad_Psi", "grad_Rho")),
    fit_adaptive_eval_cpp = list(sums = c("grad_Psi", "grad_Rho")),
    fit_adaptive_batch_cpp = list(sums = c("grad_Psi", "grad_Rho")),
    fit_cells_cpp = list())
}

# Compare the results a and b of one routine for two thread counts: one row per
# compared element with its kind, the largest absolute difference and whether it
# keeps the promise (identical, or relative difference below tol for sums).
compare_thread_results <- function(a, b, rule, tol = 1e-10) {
  if (!is.list(a) || is.data.frame(a)) { a <- list(value = a); b <- list(value = b) }
  nms <- if (isTRUE(rule$common_only)) intersect(names(a), names(b)) else union(names(a), names(b))
  nms <- setdiff(nms, rule$setup)
  rows <- lapply(nms, function(nm) {
    x <- a[[nm]]; y <- b[[nm]]
    sum_kind <- nm %in% rule$sums
    num <- function(v) if (is.list(v)) unlist(v) else v
    xd <- num(x); yd <- num(y)
    same_shape <- identical(names(a[nm]), names(b[nm])) && length(xd) == length(yd) &&
      identical(lapply(if (is.list(x)) x else list(x), dim),
                lapply(if (is.list(y)) y else list(y), dim))
    diff <- if (same_shape && is.numeric(xd) && is.numeric(yd) && length(xd))
      suppressWarnings(max(abs(xd - yd), na.rm = TRUE)) else if (same_shape) 0 else NA_real_
    ok <- if (!same_shape) FALSE
          else if (sum_kind) isTRUE(all.equal(xd, yd, tolerance = tol))
          else identical(x, y)
    data.frame(element = nm, kind = if (sum_kind) "sum" else "identical", max_abs_diff = diff,
               ok = ok, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# Call a registered routine with an argument list (names are for reading only: the
# routines take their arguments by position).
call_routine <- function(name, args) do.call(getFromNamespace(name, "travo"), unname(args))

routine_present <- function(name) exists(name, envir = asNamespace("travo"), inherits = FALSE)
