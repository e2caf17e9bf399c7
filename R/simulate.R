#' Simulate counts from a travo model
#'
#' Draws the count factors and zero factors, the latent normals of the
#' outcomes and their cells (equal-probability thresholds
#' `qnorm((1:(d-1))/d)`), the mixing variable inside its cell by the family's
#' quantile function at a uniform probability level inside the cell, Poisson
#' counts, and the structural zeros.
#'
#' @param object A model from [travo_model()].
#' @param nsim Number of simulated data sets.
#' @param seed As in [stats::simulate()]: `NULL`, or an integer passed to
#'   [set.seed()] (the random-number state is restored afterwards).
#' @param n Number of observations; needed only when the model's means are
#'   given per outcome.
#' @param ... Unused.
#' @return For `nsim = 1` a list with elements `Y` (n x K integer counts),
#'   `factors` (n x p), `zero_factors` (n x L or `NULL`), `latent` (n x K
#'   latent normals), `cell` (n x K, cells 1..d), `U` (n x K mixing values) and
#'   `structural_zero` (n x K logical); for `nsim > 1` a list of `nsim` such
#'   lists. The attribute `"seed"` records the random-number state as
#'   [stats::simulate()] does.
#' @examples
#' m <- travo_model(c("gamma", "weibull"), mu = c(3, 2), phi = 0.5, d = 4,
#'                  Psi = matrix(c(0.5, 0.4), 2, 1), zero_prob = c(0.2, 0))
#' s <- simulate(m, n = 200, seed = 1)
#' colMeans(s$Y == 0)
#' @importFrom stats simulate
#' @export
simulate.travo_model <- function(object, nsim = 1, seed = NULL, n = NULL, ...) {
  model <- object
  if (!is.null(n) && !is.null(model$n) && n != model$n)
    stop(sprintf("The model has %d observations.", model$n), call. = FALSE)
  if (is.null(n)) n <- model$n
  if (is.null(n)) stop("Give 'n': the model's means are per outcome.", call. = FALSE)
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n))
    stop("'n' must be a positive whole number.", call. = FALSE)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("'nsim' must be a positive whole number.", call. = FALSE)
  n <- as.integer(n)
  # random-number state handled as stats::simulate methods do
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  sims <- lapply(seq_len(nsim), function(i) simulate_once(model, n))
  out <- if (nsim == 1) sims[[1]] else sims
  attr(out, "seed") <- rng_state
  out
}

simulate_once <- function(model, n) {
  K <- model$K
  d <- model$d
  Psi <- model$Psi
  p <- ncol(Psi)
  mu <- as_obs_matrix(model$mu, n, K)
  t_inner <- cell_thresholds(d)
  f <- matrix(stats::rnorm(n * p), n, p)
  s <- sqrt(1 - rowSums(Psi^2))
  latent <- f %*% t(Psi) + matrix(stats::rnorm(n * K), n, K) * rep(s, each = n)
  cell <- matrix(findInterval(latent, t_inner), n, K)          # 0 .. d-1
  v <- (cell + matrix(stats::runif(n * K), n, K)) / d           # level inside the cell
  U <- matrix(0, n, K)
  for (k in seq_len(K))
    U[, k] <- family_quantile(model$family[k], v[, k], mu[, k], model$phi[k], model$var_power[k])
  Y <- matrix(stats::rpois(n * K, U), n, K)
  sz <- matrix(FALSE, n, K)
  g <- NULL
  if (model$zero == "fixed") {
    zp <- as_obs_matrix(model$zero_prob, n, K)
    sz <- matrix(stats::runif(n * K), n, K) < zp
  } else if (model$zero == "factor") {
    Rho <- model$Rho
    g <- matrix(stats::rnorm(n * ncol(Rho)), n, ncol(Rho))
    thr <- as_obs_matrix(model$zero_threshold, n, K)
    for (k in which(model$zero_row > 0)) {
      r <- Rho[model$zero_row[k], ]
      w <- drop(g %*% r) + sqrt(1 - sum(r^2)) * stats::rnorm(n)
      sz[, k] <- w >= thr[, k]
    }
  }
  Y[sz] <- 0L
  storage.mode(Y) <- "integer"
  list(Y = Y, factors = f, zero_factors = g, latent = latent, cell = cell + 1L, U = U,
       structural_zero = sz)
}
