# The method adapters of travo_loglik(): each turns a model and its cell
# probabilities into the inputs of its native evaluator and runs it over row
# blocks.  method_table (R/methods_table.R) says which of them can serve a model.

# ---------------------------------------------------------------------------
# Set-up shared by the two methods on one-dimensional Hermite rules: the normal
# rule, the cell inputs and zero-part inputs, and each outcome's interval tables.
hermite_setup <- function(model, cells, control) {
  herm <- normal_rule(control$nodes)
  list(herm = herm, hc = hermite_cells(model, cells), zin = zero_inputs(model, cells),
       ik = hermite_interval_kernel_cpp(model$Psi, herm$x, cell_thresholds(model$d), model$d,
                                        control$threads))
}

# ---------------------------------------------------------------------------
# Method "hermite": interval kernel, then per row block (natively, without the
# per-node tables in R) the L0 grid, state, reweighting and finish.

eval_hermite <- function(model, cells, grad, control) {
  n <- nrow(cells$Y)
  d <- model$d
  s <- hermite_setup(model, cells, control)
  herm <- s$herm; hc <- s$hc; zin <- s$zin; ik <- s$ik
  by_blocks(block_rows(n, model$K * control$nodes * d, control), function(idx) {
    r <- hermite_pipeline_cpp(hc$A, hc$off, hc$A0, hc$off0, ik$OmegaT_list, ik$dOmegaT_dr_list,
                              zin$pb, zin$y0, model$zero_inflated, idx, model$Psi, herm$x,
                              herm$w, as.numeric(d), grad, control$prob_floor,
                              control$tiny_r, 1e-12, control$threads)
    logLi <- r$log_value
    list(logLi = logLi,
         grad = if (grad) list(Psi = r$grad_Psi) else NULL,
         diagnostics = list(nodes = control$nodes, failed = sum(!is.finite(logLi)),
                            mass_max_error = r$mass_max_error,
                            mass_mean_error = r$mass_mean_error))
  })
}

# ---------------------------------------------------------------------------
# Method "ghq": cached product-grid evaluators on row-scaled cell inputs.

eval_ghq <- function(model, cells, grad, control) {
  gN <- normal_product_rule(control$grid_nodes, ncol(model$Psi))
  sc <- row_scaled_inputs(model, cells, model$d)   # P(count | cell), scaled per row
  zin <- zero_inputs(model, cells, slots = TRUE)
  switch(model$zero,
         none = ghq_none(model, sc, gN, grad, control),
         factor = ghq_zero(model, sc, zin, gN, normal_rule(control$grid_nodes), grad, control),
         fixed = ghq_zero(model, sc, zin, gN, list(x = 0, w = 1), grad, control))
}

ghq_none <- function(model, sc, gN, grad, control) {
  n <- length(sc$off)
  d <- model$d
  blocks <- block_rows(n, nrow(gN$x) * model$K, control, min_rows = ghq_min_rows(control))
  by_blocks(blocks, function(idx) {
    r <- gh_pm_L0_eval_cpp_cached(take_rows(sc$Iy, idx, n), model$Psi, gN$x, gN$w,
                                  cell_thresholds(d), d, control$block_size, grad,
                                  control$prob_floor, control$threads, control$mem_budget_mb, 4L)
    list(logLi = as.numeric(r$logLi) + sc$off[idx],
         grad = if (grad) list(Psi = -r$grad_Psi) else NULL,
         diagnostics = list(grid = nrow(gN$x)))
  })
}

# A zero part read by slot (zero_inputs(slots = TRUE)) on the zero rule gB: the
# normal rule of the one zero factor, or for fixed zero probabilities (a zero
# factor with zero loadings) the single node 0 of weight 1, which evaluates
# that model natively as fast as the model without zero part.
ghq_zero <- function(model, sc, zin, gN, gB, grad, control) {
  n <- length(sc$off)
  d <- model$d
  factor <- model$zero == "factor"
  grid <- nrow(gN$x) * length(gB$x)
  blocks <- block_rows(n, grid * model$K, control, min_rows = ghq_min_rows(control))
  by_blocks(blocks, function(idx) {
    r <- gh_L1_eval_cpp_cached(take_rows(sc$Iy, idx, n), take_rows(sc$I0, idx, n),
                               take_rows(zin$slot_qpb, idx, n), take_rows(zin$y0, idx, n),
                               zin$slot, model$Psi, zin$slot_rho, gN$x, gN$w, gB$x, gB$w,
                               cell_thresholds(d), d, control$block_size, grad,
                               control$prob_floor, control$threads, control$mem_budget_mb)
    g <- NULL
    if (grad) {
      g <- list(Psi = -r$grad_Psi)
      if (factor) g$Rho <- matrix(-as.numeric(r$grad_Rho), ncol = 1L)
    }
    list(logLi = as.numeric(r$logLi) + sc$off[idx], grad = g, diagnostics = list(grid = grid))
  })
}

# ---------------------------------------------------------------------------
# Method "joint": count cache on one Hermite rule, then the joint evaluator.

eval_joint <- function(model, cells, grad, control) {
  n <- nrow(cells$Y)
  K <- model$K
  d <- model$d
  Psi <- model$Psi
  thr <- control$threads
  zi <- model$zero_inflated
  s <- hermite_setup(model, cells, control)
  herm <- s$herm; hc <- s$hc; zin <- s$zin; ik <- s$ik
  fill <- function(lst, alt) { for (k in which(!zi)) lst[[k]] <- alt[[k]]; lst }
  Rho <- zin$Rho
  # interval products per outcome and node, and with zero factors a second
  # node axis for the joint evaluation
  work <- K * control$nodes * (d + if (ncol(Rho) > 0L) control$nodes else 0)
  by_blocks(block_rows(n, work, control), function(idx) {
    cc <- hermite_count_cache_cpp(hc$A, hc$off, hc$A0, hc$off0, ik$OmegaT_list,
                                  ik$dOmegaT_dr_list, ik$dOmegaT_dx_list, zi, idx,
                                  as.numeric(d), grad, control$prob_floor, thr)
    log0 <- fill(cc$log0, cc$logY)
    if (grad) {
      dlog0 <- fill(cc$dlog0, cc$dlogY)
      dlog0_dx <- fill(cc$dlog0_dx, cc$dlogY_dx)
    } else {
      dlog0 <- dlog0_dx <- list()
    }
    r <- joint_hermite_cpp(cc$logY, if (grad) cc$dlogY else list(),
                           if (grad) cc$dlogY_dx else list(), log0, dlog0, dlog0_dx,
                           take_rows(zin$y0, idx, n), take_rows(zin$qpb, idx, n), Psi, Rho,
                           zin$zero_row, herm$x, herm$w, grad, control$prob_floor, thr)
    logLi <- as.numeric(r$log_value)
    g <- NULL
    if (grad) {
      g <- list(Psi = r$grad_Psi)
      if (model$zero == "factor") g$Rho <- r$grad_Rho
    }
    list(logLi = logLi, grad = g,
         diagnostics = list(nodes = control$nodes, failed = sum(!is.finite(logLi)),
                            mass_max_error = r$mass_max_error,
                            mass_mean_error = r$mass_mean_error))
  })
}

# ---------------------------------------------------------------------------
# Method "qmc": randomly shifted Richtmyer lattice, sequential conditional sampling.

first_primes <- function(m) {
  out <- integer(0)
  x <- 2L
  while (length(out) < m) {
    if (all(x %% out[out <= sqrt(x)] != 0L)) out <- c(out, x)
    x <- x + 1L
  }
  out
}

# Q points of the Richtmyer lattice in dim dimensions: frac(j * sqrt(prime)).
richtmyer_points <- function(Q, dim) {
  a <- sqrt(first_primes(dim))
  P <- outer(seq_len(Q), a)
  P - floor(P)
}

# Uniform random shifts of the lattice, one row per shift (2K coordinates).
qmc_shifts <- function(model, control) {
  S <- control$shifts
  K <- model$K
  with_seed(control$seed, matrix(stats::runif(S * 2L * K), S, 2L * K))
}

# `shifts` may come from the caller (NULL: drawn here), so that row shards
# evaluated apart use the same points; `shift_sums` (per shift, the sum over
# rows of ratio - 1) lets them combine their standard errors.  There is no
# gradient: `grad` is unused.
eval_qmc <- function(model, cells, grad, control, shifts = NULL) {
  n <- nrow(cells$Y)
  K <- model$K
  S <- control$shifts
  Q <- control$points
  zin <- zero_inputs(model, cells)
  sc <- row_scaled_inputs(model, cells, 1)   # P(count, cell), scaled per row
  if (is.null(shifts)) shifts <- qmc_shifts(model, control)
  base <- richtmyer_points(Q, 2L * K)
  U <- lapply(seq_len(S), function(s) {
    u <- base + rep(shifts[s, ], each = Q)
    u - floor(u)
  })
  # est: log of each shift's estimate for the scaled rows; one native call per
  # row block and shift
  est <- matrix(0, n, S)
  for (idx in block_rows(n, Q * K * model$d, control)) {
    Iy <- take_rows(sc$Iy, idx, n)
    I0 <- take_rows(sc$I0, idx, n)
    pb <- take_rows(zin$pb, idx, n)
    qpb <- take_rows(zin$qpb, idx, n)
    y0 <- take_rows(zin$y0, idx, n)
    for (s in seq_len(S)) {
      est[idx, s] <- genz_conditional_vorn_qmc_cpp(U[[s]][, seq_len(K), drop = FALSE],
                                                   U[[s]][, K + seq_len(K), drop = FALSE],
                                                   model$Psi, zin$Rho, zin$zero_row,
                                                   cell_thresholds(model$d),
                                                   Iy, I0, model$zero_inflated, pb, qpb, y0,
                                                   control$prob_floor, control$threads)
      allow_interrupt()
    }
  }
  lest <- row_logsumexp(est) - log(S)
  # delta method: log of a mean of S independent estimates
  ratio <- exp(est - lest)
  se_i <- apply(ratio, 1L, stats::sd) / sqrt(S)
  se <- stats::sd(colSums(ratio - 1)) / sqrt(S)
  list(logLi = lest + sc$off, grad = NULL, se = se, se_i = se_i, shift_sums = colSums(ratio - 1),
       diagnostics = list(points = Q, shifts = S))
}

# The results of row shards evaluated apart with the same shifts: the standard
# error of the log of a mean of S shift estimates from their sums over all rows.
combine_qmc_shards <- function(parts, rows, control) {
  ss <- Reduce(`+`, lapply(parts, `[[`, "shift_sums"))
  list(logLi = unlist(lapply(parts, `[[`, "logLi")), grad = NULL,
       se = stats::sd(ss) / sqrt(control$shifts),
       se_i = unlist(lapply(parts, `[[`, "se_i")),
       diagnostics = parts[[1L]]$diagnostics)
}
