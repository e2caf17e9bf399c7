# Inputs shared by the method adapters (R/evaluators.R): the scaled cell
# probabilities, the zero-part inputs, and the row blocks by which observations
# reach the native evaluators.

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

# Zero-part inputs of the evaluators, built once per evaluation from the model
# and the counts, in the conventions of the native routines:
#   y0        per outcome, whether each count is zero
#   pb        per outcome, the probability that the count part is active
#             (1 - zero_prob with fixed zero probabilities, else 1)
#   qpb       per outcome, the probit threshold of the zero latent with zero
#             factors (else 0)
#   Rho, zero_row  the zero loadings and each outcome's row of them (0 for
#             none); without zero factors a 0 x 0 matrix and zeros
# With `slots`, also the zero part as the product-grid evaluator with one zero
# factor reads it, by slot (one per zero-inflated outcome):
#   slot      per outcome its slot (0 for none)
#   slot_qpb  per slot, the probit threshold of its count part
#   slot_rho  per slot, its loading on the zero factor
# Fixed zero probabilities are a zero factor with zero loadings there: with
# loading 0 the count part of a slot is active with probability Phi(qpb) at
# every zero node, so qpb = Phi^-1(1 - zero_prob), capped at 40, where Phi is
# 1 in doubles (zero_prob = 0 would give +Inf).
zero_inputs <- function(model, cells, slots = FALSE) {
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
  out <- list(y0 = y0, pb = pb, qpb = qpb)
  if (model$zero == "factor") {
    out$Rho <- model$Rho
    out$zero_row <- model$zero_row
  } else {
    out$Rho <- matrix(0, 0L, 0L)
    out$zero_row <- integer(K)
  }
  if (slots && model$zero == "factor") {
    out$slot <- model$zero_row
    out$slot_qpb <- qpb[match(seq_len(nrow(model$Rho)), model$zero_row)]
    out$slot_rho <- as.numeric(model$Rho[, 1])
  } else if (slots && model$zero == "fixed") {
    zi <- which(model$zero_inflated)
    out$slot <- integer(K)
    out$slot[zi] <- seq_along(zi)
    out$slot_qpb <- lapply(zi, function(k) pmin(stats::qnorm(zp[, k], lower.tail = FALSE), 40))
    out$slot_rho <- numeric(length(zi))
  }
  out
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

