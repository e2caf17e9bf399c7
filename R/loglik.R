travo_methods_all <- c("hermite", "ghq", "joint", "qmc")

#' Cell probabilities of a data set under a model
#'
#' Computes, once, the cell-probability matrices of every outcome for the
#' observed counts (and for a zero count on zero-inflated outcomes). They do
#' not depend on the loadings, so an optimiser over `Psi` and `Rho` can pass
#' them to [travo_loglik()] through its `cells` argument and skip this step.
#'
#' @inheritParams travo_loglik
#' @return An object of class `"travo_cells"`.
#' @examples
#' m <- travo_model("gamma", mu = c(2, 3), phi = 0.5, d = 4,
#'                  Psi = matrix(c(0.5, 0.3), 2, 1))
#' Y <- simulate(m, n = 50, seed = 1)$Y
#' cells <- travo_cells(m, Y)
#' travo_loglik(m, Y, "ghq", cells = cells)$logLik
#' @export
travo_cells <- function(model, Y, control = travo_control()) {
  control <- check_control(control)
  Y <- check_counts(model, Y)
  n <- nrow(Y)
  K <- model$K
  d <- model$d
  mu <- as_obs_matrix(model$mu, n, K)
  logI <- logI0 <- vector("list", K)
  for (k in seq_len(K)) {
    logI[[k]] <- family_kernel(model$family[k], Y[, k], mu[, k], model$phi[k],
                               model$var_power[k], d, TRUE, FALSE, control$threads)
    if (model$zero_inflated[k])
      logI0[[k]] <- family_kernel(model$family[k], integer(n), mu[, k], model$phi[k],
                                  model$var_power[k], d, TRUE, FALSE, control$threads)
  }
  structure(list(Y = Y, logI = logI, logI0 = logI0, key = cells_key(model)),
            class = "travo_cells")
}

cells_key <- function(model)
  model[c("family", "mu", "phi", "var_power", "d", "zero_inflated")]

#' Log-likelihood of a travo model and its gradient
#'
#' Evaluates, per observation, the log of the marginal probability of its
#' counts, integrating over the count factors (and zero factors), by one of
#' four methods, and on request the gradient of the summed log-likelihood with
#' respect to the count loadings `Psi` (and the zero loadings `Rho`).
#'
#' Methods:
#' * `"hermite"`: the conditional Hermite pipeline (quadratic expansion of each
#'   outcome's log-likelihood in its factor projection, Gaussian state and
#'   reweighted corrections); models without zero part or with fixed zero
#'   probabilities; every loading row must be non-zero.
#' * `"ghq"`: cached product-grid Gauss-Hermite evaluators (`grid_nodes` per
#'   factor); no zero part, fixed zero probabilities, or one zero factor.
#'   Exact up to the quadrature error of the grid, but the grid grows as
#'   `grid_nodes^p`.
#' * `"joint"`: the joint Hermite surrogate with reweighted corrections; any
#'   number of count and zero factors; no fixed zero probabilities.
#' * `"qmc"`: randomised quasi-Monte-Carlo (sequential conditional sampling
#'   over a Richtmyer lattice with `shifts` independent uniform random shifts);
#'   no zero part, fixed zero probabilities or one zero factor; reports a
#'   standard error; no gradient.
#'
#' A method that cannot evaluate the model stops with a message naming the
#' methods that can ([travo_methods()] lists them).
#'
#' Every method works with each observation's probabilities scaled by their
#' largest cell, so observations whose probability lies far below the
#' smallest double keep finite, accurate log-likelihoods.
#' Observations reach the native evaluators in row blocks of bounded work, so a
#' long evaluation can be interrupted between two blocks; the blocks change
#' only the grouping of the gradient sums.
#'
#' @param model A model from [travo_model()].
#' @param Y An n x K matrix of counts.
#' @param method One of `"hermite"`, `"ghq"`, `"joint"`, `"qmc"`.
#' @param grad Whether to return the gradient.
#' @param control Settings from [travo_control()].
#' @param cells Optional result of [travo_cells()] for the same model and `Y`.
#' @param cluster `NULL` (one process), or a cluster from
#'   [parallel::makeCluster()] (possibly spanning several hosts): the rows of
#'   `Y` are split into contiguous shards, one per worker, each worker computes
#'   the cell probabilities of its shard (or receives its rows of `cells`) and
#'   evaluates its rows with `control$threads` threads; the sums come back to
#'   the caller. Values equal those of one process up to the grouping of sums.
#'   The workers load travo from the caller's library paths; a shard that fails
#'   stops the call with an error naming it.
#' @return An object of class `"travo_loglik"`: a list with `logLik` (the
#'   sum), `logLi` (per observation), `grad` (`NULL`, or a list with `Psi` and,
#'   with zero factors, `Rho`), `se` and `se_i` (QMC standard errors, else
#'   `NULL`), `method`, `n`, `threads`, `time` (seconds spent by the method,
#'   cell probabilities excluded; with a cluster, the evaluation round on the
#'   workers, loading the shards excluded) and `diagnostics`
#'   (mass errors of the reweighted rules, grid sizes, QMC points).
#' @examples
#' m <- travo_model(c("gamma", "lnorm"), mu = c(2, 3), phi = 0.5, d = 4,
#'                  Psi = matrix(c(0.5, 0.3, 0.2, -0.4), 2, 2))
#' Y <- simulate(m, n = 100, seed = 1)$Y
#' fit <- travo_loglik(m, Y, "ghq", grad = TRUE, control = travo_control(threads = 2))
#' fit
#' fit$grad$Psi
#' travo_loglik(m, Y, "qmc", control = travo_control(seed = 1))$se
#' @export
travo_loglik <- function(model, Y, method = c("hermite", "ghq", "joint", "qmc"),
                         grad = FALSE, control = travo_control(), cells = NULL,
                         cluster = NULL) {
  control <- check_control(control)
  cluster <- check_cluster(cluster)
  method <- match.arg(method)
  if (!isTRUE(grad) && !isFALSE(grad)) stop("'grad' must be TRUE or FALSE.", call. = FALSE)
  Y <- check_counts(model, Y)
  sup <- method_support(model, control)
  if (nzchar(sup[[method]])) {
    can <- names(sup)[!nzchar(sup)]
    stop(sprintf("Method \"%s\" cannot evaluate this model (%s); methods that can: %s.",
                 method, sup[[method]],
                 if (length(can)) paste0("\"", can, "\"", collapse = ", ") else "none"),
         call. = FALSE)
  }
  if (grad && method == "qmc") {
    can <- setdiff(names(sup)[!nzchar(sup)], "qmc")
    stop(sprintf("Method \"qmc\" gives no gradient; methods with a gradient for this model: %s.",
                 if (length(can)) paste0("\"", can, "\"", collapse = ", ") else "none"),
         call. = FALSE)
  }
  if (is.null(cells)) {
    # with a cluster, each worker computes the cells of its own rows
    if (is.null(cluster)) cells <- travo_cells(model, Y, control)
  } else {
    if (!inherits(cells, "travo_cells")) stop("'cells' must come from travo_cells().", call. = FALSE)
    if (!identical(cells$Y, Y) || !identical(cells$key, cells_key(model)))
      stop("'cells' were computed for another model or data set.", call. = FALSE)
  }
  t0 <- proc.time()[["elapsed"]]
  res <- if (!is.null(cluster)) cluster_loglik(cluster, model, Y, cells, method, grad, control)
         else switch(method,
                hermite = eval_hermite(model, cells, grad, control),
                ghq = eval_ghq(model, cells, grad, control),
                joint = eval_joint(model, cells, grad, control),
                qmc = eval_qmc(model, cells, control))
  elapsed <- if (is.null(res$time)) proc.time()[["elapsed"]] - t0 else res$time
  structure(list(logLik = sum(res$logLi), logLi = res$logLi, grad = res$grad,
                 se = res$se, se_i = res$se_i, method = method, n = nrow(Y),
                 threads = control$threads, time = elapsed, diagnostics = res$diagnostics),
            class = "travo_loglik")
}

#' Methods that can evaluate a model
#'
#' @inheritParams travo_loglik
#' @return A named character vector over the four methods: `""` for a method
#'   that can evaluate the model, otherwise the reason why it cannot.
#' @examples
#' m <- travo_model("gamma", mu = c(2, 3, 1), phi = 0.5, d = 4,
#'                  Psi = matrix(c(0.5, 0.3, 0.2), 3, 1),
#'                  Rho = matrix(c(0.4, 0.3, 0.2, 0.5), 2, 2),
#'                  zero_threshold = 1)
#' travo_methods(m)
#' @export
travo_methods <- function(model, control = travo_control()) {
  if (!inherits(model, "travo_model")) stop("'model' must come from travo_model().", call. = FALSE)
  method_support(model, check_control(control))
}

method_support <- function(model, control) {
  out <- stats::setNames(rep("", 4L), travo_methods_all)
  L <- if (model$zero == "factor") ncol(model$Rho) else 0L
  p <- ncol(model$Psi)
  rn <- sqrt(rowSums(model$Psi^2))
  if (model$zero == "factor") out["hermite"] <- "it takes no zero factors"
  else if (any(rn <= control$tiny_r)) out["hermite"] <- "every row of Psi must be non-zero"
  if (L > 1L) out["ghq"] <- "it takes at most one zero factor"
  else {
    size <- as.numeric(control$grid_nodes)^p * (if (L == 1L) control$grid_nodes else 1)
    if (size > control$max_grid)
      out["ghq"] <- sprintf("its product grid of %.0f nodes exceeds max_grid", size)
  }
  if (model$zero == "fixed") out["joint"] <- "it takes no fixed zero probabilities"
  else if (any(rn <= 1e-10) || (L > 0L && any(sqrt(rowSums(model$Rho^2)) <= 1e-10)))
    out["joint"] <- "every row of Psi and Rho must be non-zero"
  if (L > 1L) out["qmc"] <- "it takes at most one zero factor"
  out
}

#' @export
print.travo_loglik <- function(x, digits = 6, ...) {
  tab <- data.frame(method = x$method, n = x$n,
                    logLik = formatC(x$logLik, digits = digits, format = "f"),
                    stringsAsFactors = FALSE)
  if (!is.null(x$se)) tab$se <- format(x$se, digits = 3)
  tab$threads <- x$threads
  tab$seconds <- format(x$time, digits = 3)
  cat("travo log-likelihood\n")
  print(tab, row.names = FALSE, right = FALSE)
  dg <- x$diagnostics
  if (length(dg))
    cat("diagnostics:", paste(names(dg), vapply(dg, function(v) format(v, digits = 3), ""),
                              collapse = ", "), "\n")
  if (!is.null(x$grad)) {
    cat("gradient:", paste(sprintf("%s (%d x %d)", names(x$grad),
                                   vapply(x$grad, nrow, 1L), vapply(x$grad, ncol, 1L)),
                           collapse = ", "), "\n")
  }
  invisible(x)
}

#' @export
logLik.travo_loglik <- function(object, ...) {
  structure(object$logLik, nobs = object$n, class = "logLik", df = NA_real_)
}

# ---------------------------------------------------------------------------
# Inputs shared by the methods

# Largest entry of each row of a matrix.
row_max <- function(L) {
  m <- L[, 1L]
  for (c in seq_len(ncol(L))[-1L]) m <- pmax(m, L[, c])
  m
}

# Count-part cell probabilities scaled by their row maxima (for the Hermite
# stages): A = exp(logI - off), with off the row maximum of logI.
scaled_cells <- function(logI) {
  off <- row_max(logI)
  off[!is.finite(off)] <- 0
  list(A = exp(logI - off), off = off)
}

# Cell inputs of the product-grid ("ghq") and QMC evaluators, scaled per row.
# The natural input of outcome k is unit * exp(logI) (unit = d for the
# conditional probabilities P(count | cell) of "ghq", 1 for the joint
# probabilities of "qmc").  Where an outcome's row enters its evaluator as a
# factor of the observation's likelihood (an outcome without zero part, or a
# zero-inflated outcome with a positive count: pb times the count part),
# multiplying the row by c multiplies the likelihood by c and leaves the
# loading gradients of the log-likelihood as they are.  Those rows are divided
# by their largest entry, so that no product of them underflows, and the logs of
# the divisors, summed over outcomes, come back as `off`, to be added to the
# log-likelihoods.  A zero count of a zero-inflated outcome enters as
# (1 - pb) + pb * P(0 | node), which is not a multiple of its row: those rows,
# and the zero-count matrices I0, stay on the natural scale (offset 0).
row_scaled_inputs <- function(model, cells, unit) {
  K <- model$K
  Y <- cells$Y
  off <- numeric(nrow(Y))
  Iy <- I0 <- vector("list", K)
  for (k in seq_len(K)) {
    lo <- row_max(cells$logI[[k]])
    lin <- is.finite(lo)
    if (model$zero_inflated[k]) lin <- lin & Y[, k] > 0L
    lo[!lin] <- -log(unit)
    Iy[[k]] <- exp(cells$logI[[k]] - lo)
    off <- off + (lo + log(unit))
    I0[[k]] <- if (model$zero_inflated[k]) unit * exp(cells$logI0[[k]]) else Iy[[k]]
  }
  list(Iy = Iy, I0 = I0, off = off)
}

zero_inputs <- function(model, cells) {
  Y <- cells$Y
  n <- nrow(Y)
  K <- model$K
  y0 <- lapply(seq_len(K), function(k) Y[, k] == 0L)
  pb <- replicate(K, rep(1, n), simplify = FALSE)
  qpb <- replicate(K, rep(0, n), simplify = FALSE)
  if (model$zero == "fixed") {
    zp <- as_obs_matrix(model$zero_prob, n, K)
    for (k in which(model$zero_inflated)) pb[[k]] <- 1 - zp[, k]
  }
  if (model$zero == "factor") {
    thr <- as_obs_matrix(model$zero_threshold, n, K)
    for (k in which(model$zero_inflated)) qpb[[k]] <- thr[, k]
  }
  list(y0 = y0, pb = pb, qpb = qpb)
}

# Hermite-stage cell inputs: scaled count and zero matrices with log offsets;
# outcomes without zero part get their count matrices as (unread) placeholders.
hermite_cells <- function(model, cells) {
  K <- model$K
  sc <- lapply(cells$logI, scaled_cells)
  A <- lapply(sc, `[[`, "A")
  off <- lapply(sc, `[[`, "off")
  A0 <- A
  off0 <- off
  for (k in which(model$zero_inflated)) {
    s0 <- scaled_cells(cells$logI0[[k]])
    A0[[k]] <- s0$A
    off0[[k]] <- s0$off
  }
  list(A = A, off = off, A0 = A0, off0 = off0)
}

# ---------------------------------------------------------------------------
# Row blocks.  The native evaluators cannot look for a user interrupt, so the
# observations go to them in row blocks and R acts on an interrupt between two
# calls.  The work of a call is counted in observation x node (or point) x
# outcome units, times the d cells where each unit evaluates normal cell
# probabilities afresh ("hermite", "joint", "qmc"; "ghq" reads them from its
# per-call cache); control$max_block_work (2e7, a few tenths of a second)
# bounds it.  A data set within the bound is one block, passed whole.  Every
# observation's value is computed from its own row alone, so the blocks change
# only the grouping of the gradient sums.

# Index vectors of consecutive blocks of rows: as many rows as the work bound
# allows, within [min_rows, max_rows].
block_rows <- function(n, work_per_row, control, max_rows = Inf, min_rows = 1) {
  rows <- floor(control$max_block_work / max(1, work_per_row))
  rows <- max(1, min(max_rows, max(min_rows, rows)))
  if (rows >= n) return(list(seq_len(n)))
  lapply(seq(1, n, by = rows), function(b) b:min(n, b + rows - 1))
}

# Smallest row block of the cached product-grid evaluators: one of their own
# blocks per thread.  Each call rebuilds the cell probabilities at every node
# (K x nodes x d normal probabilities, about the work of 30 rows), which this
# keeps to a small share of the call; with grids above ~1e5 node-outcomes the
# work of a call exceeds max_block_work accordingly.
ghq_min_rows <- function(control) control$block_size * control$threads

# Lets R act on a pending user interrupt at once: by itself R looks for one
# only every thousand or so evaluations, which can span many native calls;
# Sys.sleep() looks immediately.
allow_interrupt <- function() Sys.sleep(0)

# Rows idx of every element of a list of per-observation matrices or vectors
# (NULL elements stay NULL); the list itself when idx covers all n rows.
take_rows <- function(lst, idx, n) {
  if (length(idx) == n) return(lst)
  lapply(lst, function(x) {
    if (is.null(x)) NULL else if (is.matrix(x)) x[idx, , drop = FALSE] else x[idx]
  })
}

# Runs eval_block(idx) over the blocks and combines the results: logLi
# concatenated, gradients summed, diagnostics by kind (failures, block counts
# and sum gaps summed; largest errors by their maximum; mean errors weighted by
# the block sizes; settings from the first block).
by_blocks <- function(blocks, eval_block) {
  parts <- vector("list", length(blocks))
  for (b in seq_along(blocks)) {
    parts[[b]] <- eval_block(blocks[[b]])
    allow_interrupt()
  }
  combine_blocks(parts, lengths(blocks))
}

# Combines the results of consecutive row blocks (of `rows` rows each).
combine_blocks <- function(parts, rows) {
  if (length(parts) == 1L) return(parts[[1L]])
  grad <- parts[[1L]]$grad
  for (part in parts[-1L]) for (nm in names(grad)) grad[[nm]] <- grad[[nm]] + part$grad[[nm]]
  dg <- parts[[1L]]$diagnostics
  for (nm in names(dg)) {
    v <- unlist(lapply(parts, function(part) part$diagnostics[[nm]]))
    dg[[nm]] <- if (nm %in% c("failed", "blocks", "block_sum_gap")) sum(v)
                else if (grepl("max_error$", nm)) max(v)
                else if (grepl("mean_error$", nm)) {
                  ok <- !is.na(v)
                  if (any(ok)) sum(v[ok] * rows[ok]) / sum(rows[ok]) else NA_real_
                } else dg[[nm]]
  }
  list(logLi = unlist(lapply(parts, `[[`, "logLi")), grad = grad, diagnostics = dg)
}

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
  zin <- zero_inputs(model, cells)
  switch(model$zero,
         none = ghq_none(model, sc, gN, grad, control),
         factor = ghq_factor(model, sc, zin, gN, grad, control),
         fixed = ghq_fixed(model, sc, zin, gN, grad, control))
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

ghq_factor <- function(model, sc, zin, gN, grad, control) {
  n <- length(sc$off)
  d <- model$d
  Rho <- model$Rho
  gB <- normal_rule(control$grid_nodes)
  slot_outcome <- match(seq_len(nrow(Rho)), model$zero_row)
  qpb <- zin$qpb[slot_outcome]
  grid <- nrow(gN$x) * length(gB$x)
  blocks <- block_rows(n, grid * model$K, control, min_rows = ghq_min_rows(control))
  by_blocks(blocks, function(idx) {
    r <- gh_L1_eval_cpp_cached(take_rows(sc$Iy, idx, n), take_rows(sc$I0, idx, n),
                               take_rows(qpb, idx, n), take_rows(zin$y0, idx, n),
                               model$zero_row, model$Psi, as.numeric(Rho[, 1]), gN$x, gN$w,
                               gB$x, gB$w, cell_thresholds(d), d, control$block_size, grad,
                               control$prob_floor, control$threads, control$mem_budget_mb)
    list(logLi = as.numeric(r$logLi) + sc$off[idx],
         grad = if (grad) list(Psi = -r$grad_Psi,
                               Rho = matrix(-as.numeric(r$grad_Rho), ncol = 1L))
                else NULL,
         diagnostics = list(grid = grid))
  })
}

# Fixed zero probabilities are a zero factor with zero loadings: with Rho = 0 the
# count component of slot l is active with probability Phi(qpb_l) at every zero
# node, so the L1 evaluator with one zero node at 0 (weight 1) and
# qpb = Phi^-1(1 - zero_prob) evaluates the model natively, as fast as the
# model without zero part.  qpb is capped at 40, where Phi is 1 in doubles
# (zero_prob = 0 would give +Inf).
ghq_fixed <- function(model, sc, zin, gN, grad, control) {
  n <- length(sc$off)
  d <- model$d
  zi <- which(model$zero_inflated)
  zp <- as_obs_matrix(model$zero_prob, n, model$K)
  qpb <- lapply(zi, function(k) pmin(stats::qnorm(zp[, k], lower.tail = FALSE), 40))
  slot <- integer(model$K)
  slot[zi] <- seq_along(zi)
  grid <- nrow(gN$x)
  blocks <- block_rows(n, grid * model$K, control, min_rows = ghq_min_rows(control))
  by_blocks(blocks, function(idx) {
    r <- gh_L1_eval_cpp_cached(take_rows(sc$Iy, idx, n), take_rows(sc$I0, idx, n),
                               take_rows(qpb, idx, n), take_rows(zin$y0, idx, n), slot,
                               model$Psi, numeric(length(zi)), gN$x, gN$w, 0, 1,
                               cell_thresholds(d), d, control$block_size, grad,
                               control$prob_floor, control$threads, control$mem_budget_mb)
    list(logLi = as.numeric(r$logLi) + sc$off[idx],
         grad = if (grad) list(Psi = -r$grad_Psi) else NULL,
         diagnostics = list(grid = grid))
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
  if (model$zero == "factor") {
    Rho <- model$Rho
    zi_pos <- model$zero_row
  } else {
    Rho <- matrix(0, 0L, 0L)
    zi_pos <- integer(K)
  }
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
                           zi_pos, herm$x, herm$w, grad, control$prob_floor, thr)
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

# `shifts` may come from the caller, so that row shards evaluated apart use the
# same points; `shift_sums` (per shift, the sum over rows of ratio - 1) lets
# them combine their standard errors.
eval_qmc <- function(model, cells, control, shifts = qmc_shifts(model, control)) {
  n <- nrow(cells$Y)
  K <- model$K
  S <- control$shifts
  Q <- control$points
  zin <- zero_inputs(model, cells)
  sc <- row_scaled_inputs(model, cells, 1)   # P(count, cell), scaled per row
  if (model$zero == "factor") {
    Rho <- model$Rho
    zpos <- model$zero_row
  } else {
    Rho <- matrix(0, 0L, 0L)
    zpos <- integer(K)
  }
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
                                                   model$Psi, Rho, zpos, cell_thresholds(model$d),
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
