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
    if (model$zero_inflated[k]) {
      # rows with a zero count already hold the cells of a zero count
      pos <- which(Y[, k] > 0L)
      logI0[[k]] <- logI[[k]]
      if (length(pos))
        logI0[[k]][pos, ] <- family_kernel(model$family[k], integer(length(pos)), mu[pos, k],
                                           model$phi[k], model$var_power[k], d, TRUE, FALSE,
                                           control$threads)
    }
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
  check_method(method, method_support(model, control), grad)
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
         else evaluate_method(method, model, cells, grad, control)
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
