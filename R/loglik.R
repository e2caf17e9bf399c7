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
#' @param model A model from [travo_model()].
#' @param Y An n x K matrix of counts.
#' @param method One of `"hermite"`, `"ghq"`, `"joint"`, `"qmc"`.
#' @param grad Whether to return the gradient.
#' @param control Settings from [travo_control()].
#' @param cells Optional result of [travo_cells()] for the same model and `Y`.
#' @return An object of class `"travo_loglik"`: a list with `logLik` (the
#'   sum), `logLi` (per observation), `grad` (`NULL`, or a list with `Psi` and,
#'   with zero factors, `Rho`), `se` and `se_i` (QMC standard errors, else
#'   `NULL`), `method`, `n`, `threads`, `time` (seconds spent by the method,
#'   cell probabilities excluded) and `diagnostics`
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
                         grad = FALSE, control = travo_control(), cells = NULL) {
  control <- check_control(control)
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
    cells <- travo_cells(model, Y, control)
  } else {
    if (!inherits(cells, "travo_cells")) stop("'cells' must come from travo_cells().", call. = FALSE)
    if (!identical(cells$Y, Y) || !identical(cells$key, cells_key(model)))
      stop("'cells' were computed for another model or data set.", call. = FALSE)
  }
  t0 <- proc.time()[["elapsed"]]
  res <- switch(method,
                hermite = eval_hermite(model, cells, grad, control),
                ghq = eval_ghq(model, cells, grad, control),
                joint = eval_joint(model, cells, grad, control),
                qmc = eval_qmc(model, cells, control))
  elapsed <- proc.time()[["elapsed"]] - t0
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

# Count-part cell probabilities scaled by their row maxima (for the Hermite
# stages): A = exp(logI - off), with off the row maximum of logI.
scaled_cells <- function(logI) {
  off <- apply(logI, 1L, max)
  off[!is.finite(off)] <- 0
  list(A = exp(logI - off), off = off)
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
# Set-up shared by the two methods on one-dimensional Hermite rules: the normal
# rule, the cell inputs and zero-part inputs, and each outcome's interval tables.
hermite_setup <- function(model, cells, control) {
  herm <- normal_rule(control$nodes)
  list(herm = herm, hc = hermite_cells(model, cells), zin = zero_inputs(model, cells),
       ik = hermite_interval_kernel_cpp(model$Psi, herm$x, cell_thresholds(model$d), model$d,
                                        control$threads))
}

# ---------------------------------------------------------------------------
# Method "hermite": interval kernel, L0 grid, state, reweighting, finish.

eval_hermite <- function(model, cells, grad, control) {
  n <- nrow(cells$Y)
  d <- model$d
  Psi <- model$Psi
  thr <- control$threads
  zi <- model$zero_inflated
  s <- hermite_setup(model, cells, control)
  herm <- s$herm; hc <- s$hc; zin <- s$zin; ik <- s$ik
  # node weights of the projections on 1, x and (x^2 - 1)/2
  nw <- cbind(herm$w, herm$w * herm$x, herm$w * (herm$x^2 - 1) / 2)
  gr <- hermite_grid_L0_cpp(hc$A, hc$off, hc$A0, hc$off0, ik$OmegaT_list, ik$dOmegaT_dr_list,
                            zin$pb, zin$y0, zi, seq_len(n), nw, as.numeric(d), grad,
                            control$prob_floor, thr)
  st <- hermite_state_cpp(Psi, gr$C0, gr$C1, gr$C2, control$tiny_r, thr)
  rw <- hermite_reweight_cpp(gr$LH, if (grad) gr$dLH else list(), list(), st$mux, st$varx,
                             st$logbase, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2,
                             herm$x, herm$w, grad, FALSE, 1e-12, thr)
  fin <- hermite_finish_cpp(Psi, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, st$logbase,
                            st$mux, st$varx, st$mu, st$Vpack, rw$CORR, rw$CORR_MU,
                            rw$CORR_VAR, rw$CORR_R, numeric(0), grad, control$tiny_r, thr)
  logLi <- as.numeric(fin$log_value)
  list(logLi = logLi,
       grad = if (grad) list(Psi = fin$grad_Psi) else NULL,
       diagnostics = list(nodes = control$nodes, failed = sum(!is.finite(logLi)),
                          mass_max_error = rw$h2_mass_max_error,
                          mass_mean_error = rw$h2_mass_mean_error))
}

# ---------------------------------------------------------------------------
# Method "ghq": cached product-grid evaluators.

eval_ghq <- function(model, cells, grad, control) {
  n <- nrow(cells$Y)
  K <- model$K
  d <- model$d
  Psi <- model$Psi
  p <- ncol(Psi)
  thr <- control$threads
  t_inner <- cell_thresholds(d)
  gN <- normal_product_rule(control$grid_nodes, p)
  Iy <- lapply(cells$logI, function(L) d * exp(L))   # P(count | cell)
  zin <- zero_inputs(model, cells)
  if (model$zero == "none") {
    r <- gh_pm_L0_eval_cpp_cached(Iy, Psi, gN$x, gN$w, t_inner, d, control$block_size, grad,
                                  control$prob_floor, thr, control$mem_budget_mb, 4L)
    return(list(logLi = as.numeric(r$logLi),
                grad = if (grad) list(Psi = -r$grad_Psi) else NULL,
                diagnostics = list(grid = nrow(gN$x))))
  }
  if (model$zero == "factor") {
    Rho <- model$Rho
    gB <- normal_rule(control$grid_nodes)
    I0 <- Iy
    for (k in which(model$zero_inflated)) I0[[k]] <- d * exp(cells$logI0[[k]])
    slot_outcome <- match(seq_len(nrow(Rho)), model$zero_row)
    qpb <- zin$qpb[slot_outcome]
    r <- gh_L1_eval_cpp_cached(Iy, I0, qpb, zin$y0, model$zero_row, Psi, as.numeric(Rho[, 1]),
                               gN$x, gN$w, gB$x, gB$w, t_inner, d, control$block_size, grad,
                               control$prob_floor, thr, control$mem_budget_mb)
    return(list(logLi = as.numeric(r$logLi),
                grad = if (grad) list(Psi = -r$grad_Psi,
                                      Rho = matrix(-as.numeric(r$grad_Rho), ncol = 1L))
                       else NULL,
                diagnostics = list(grid = nrow(gN$x) * length(gB$x))))
  }
  # fixed zero probabilities: per-node conditional probabilities formed here
  # block by block (rows sized by the memory budget), the block evaluator for
  # the sum and the gradient, per-observation values from the same products
  zi <- model$zero_inflated
  Q <- nrow(gN$x)
  fl <- control$prob_floor
  clampf <- function(x) { x[!is.finite(x) | x < fl] <- fl; x }
  pc <- lapply(seq_len(K), function(k) cell_given_nodes(Psi[k, ], gN$x, t_inner, grad))
  I0 <- Iy
  for (k in which(zi)) I0[[k]] <- d * exp(cells$logI0[[k]])
  # doubles per observation: PNy, PN0 and their derivative blocks, plus the sum
  per_obs <- 8 * Q * (2 * K * (1 + if (grad) p else 0) + 2)
  rows <- max(1L, min(n, control$block_size,
                      floor(control$mem_budget_mb * 2^20 / per_obs)))
  logLi <- numeric(n)
  nll <- 0
  gP <- matrix(0, K, p)
  for (b0 in seq(1L, n, by = rows)) {
    idx <- b0:min(n, b0 + rows - 1L)
    PNy <- PN0 <- dPNy <- dPN0 <- vector("list", K)
    logsum <- matrix(rep(log(pmax(gN$w, fl)), each = length(idx)), length(idx), Q)
    for (k in seq_len(K)) {
      PNy[[k]] <- Iy[[k]][idx, , drop = FALSE] %*% pc[[k]]$P
      if (grad) dPNy[[k]] <- Iy[[k]][idx, , drop = FALSE] %*% pc[[k]]$dP
      if (zi[k]) {
        PN0[[k]] <- I0[[k]][idx, , drop = FALSE] %*% pc[[k]]$P
        if (grad) dPN0[[k]] <- I0[[k]][idx, , drop = FALSE] %*% pc[[k]]$dP
        pb <- zin$pb[[k]][idx]
        y0 <- zin$y0[[k]][idx]
        f <- clampf(PNy[[k]]) * pb
        f[y0, ] <- (1 - pb[y0]) + pb[y0] * clampf(PN0[[k]][y0, , drop = FALSE])
        logsum <- logsum + log(clampf(f))
      } else {
        logsum <- logsum + log(clampf(PNy[[k]]))
        PN0[[k]] <- PNy[[k]]
        if (grad) dPN0[[k]] <- dPNy[[k]]
      }
    }
    r <- gh_L0_ZIP_block_cpp(PNy, PN0, if (grad) dPNy else list(), if (grad) dPN0 else list(),
                             lapply(zin$pb, `[`, idx), lapply(zin$y0, `[`, idx), zi, gN$w, p,
                             grad, fl, thr)
    if (!is.finite(r$nll))
      stop("Method \"ghq\": the quadrature sum of some observation is not above the probability floor.",
           call. = FALSE)
    nll <- nll + r$nll
    if (grad) gP <- gP - r$grad_Psi
    logLi[idx] <- row_logsumexp(logsum)
  }
  list(logLi = logLi, grad = if (grad) list(Psi = gP) else NULL,
       diagnostics = list(grid = Q, blocks = length(seq(1L, n, by = rows)),
                          block_sum_gap = abs(-nll - sum(logLi))))
}

# Probabilities of the d cells of one outcome's latent normal at the count
# nodes (d x Q) and, on request, their loading derivatives (d x Q*p, one
# block of Q columns per factor).
cell_given_nodes <- function(psi, Z, t_inner, grad) {
  d <- length(t_inner) + 1L
  Q <- nrow(Z)
  s <- sqrt(1 - sum(psi^2))
  m <- drop(Z %*% psi)
  diff <- outer(t_inner, m, "-")                  # (d-1) x Q: t_h - psi'z_q
  x <- diff / s
  Fb <- rbind(0, stats::pnorm(x), 1)
  P <- pmax(Fb[-1L, , drop = FALSE] - Fb[-(d + 1L), , drop = FALSE], 0)
  if (!grad) return(list(P = P))
  ph <- stats::dnorm(x)
  dP <- matrix(0, d, Q * length(psi))
  for (c in seq_along(psi)) {
    # derivative of the standardised threshold times the density
    Qh <- (diff * psi[c] / s^3 - rep(Z[, c], each = d - 1L) / s) * ph
    dP[, (c - 1L) * Q + seq_len(Q)] <- rbind(Qh, 0) - rbind(0, Qh)
  }
  list(P = P, dP = dP)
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
  cc <- hermite_count_cache_cpp(hc$A, hc$off, hc$A0, hc$off0, ik$OmegaT_list,
                                ik$dOmegaT_dr_list, ik$dOmegaT_dx_list, zi, seq_len(n),
                                as.numeric(d), grad, control$prob_floor, thr)
  fill <- function(lst, alt) { for (k in which(!zi)) lst[[k]] <- alt[[k]]; lst }
  log0 <- fill(cc$log0, cc$logY)
  if (grad) {
    dlog0 <- fill(cc$dlog0, cc$dlogY)
    dlog0_dx <- fill(cc$dlog0_dx, cc$dlogY_dx)
  } else {
    dlog0 <- dlog0_dx <- list()
  }
  if (model$zero == "factor") {
    Rho <- model$Rho
    zi_pos <- model$zero_row
  } else {
    Rho <- matrix(0, 0L, 0L)
    zi_pos <- integer(K)
  }
  r <- joint_hermite_cpp(cc$logY, if (grad) cc$dlogY else list(),
                         if (grad) cc$dlogY_dx else list(), log0, dlog0, dlog0_dx,
                         zin$y0, zin$qpb, Psi, Rho, zi_pos, herm$x, herm$w, grad,
                         control$prob_floor, thr)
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

eval_qmc <- function(model, cells, control) {
  n <- nrow(cells$Y)
  K <- model$K
  d <- model$d
  S <- control$shifts
  Q <- control$points
  zin <- zero_inputs(model, cells)
  zi <- model$zero_inflated
  Iy <- lapply(cells$logI, exp)
  I0 <- Iy
  for (k in which(zi)) I0[[k]] <- exp(cells$logI0[[k]])
  if (model$zero == "factor") {
    Rho <- model$Rho
    zpos <- model$zero_row
  } else {
    Rho <- matrix(0, 0L, 0L)
    zpos <- integer(K)
  }
  base <- richtmyer_points(Q, 2L * K)
  shifts <- with_seed(control$seed, matrix(stats::runif(S * 2L * K), S, 2L * K))
  est <- matrix(0, n, S)
  for (s in seq_len(S)) {
    U <- base + rep(shifts[s, ], each = Q)
    U <- U - floor(U)
    est[, s] <- genz_conditional_vorn_qmc_cpp(U[, seq_len(K), drop = FALSE],
                                              U[, K + seq_len(K), drop = FALSE],
                                              model$Psi, Rho, zpos, cell_thresholds(d),
                                              Iy, I0, zi, zin$pb, zin$qpb, zin$y0,
                                              control$prob_floor, control$threads)
  }
  logLi <- row_logsumexp(est) - log(S)
  # delta method: log of a mean of S independent estimates
  ratio <- exp(est - logLi)
  se_i <- apply(ratio, 1L, stats::sd) / sqrt(S)
  se <- stats::sd(colSums(ratio - 1)) / sqrt(S)
  list(logLi = logLi, grad = NULL, se = se, se_i = se_i,
       diagnostics = list(points = Q, shifts = S))
}
