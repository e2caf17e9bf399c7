#' Settings of travo_fit()
#'
#' @param nodes Gauss-Hermite nodes per count factor of the product grid the
#'   fit starts on (`NULL`: 40, 20, 12 and 8 for 1, 2, 3 and more factors).
#' @param zero_nodes Nodes per zero factor.
#' @param max_norm Largest row norm of the loadings. As a row norm approaches 1
#'   the cell of an outcome becomes a step function of the factors, which no
#'   fixed quadrature rule resolves, so the loadings are kept inside a ball of
#'   this radius (the ball map `Psi_k = c v_k / sqrt(1 + |v_k|^2)` of an
#'   unconstrained row `v_k`). Rows that reach it are reported by
#'   [summary.travo_fit()].
#' @param tol Accuracy of the reported log-likelihood: after each fit the
#'   estimate is re-evaluated on a grid with 1.5 times the nodes, and the fit is
#'   continued on that grid until the two values differ by less than `tol`.
#' @param max_grid Largest product grid (count nodes times zero nodes) the
#'   refinement may reach; beyond it the fit stops refining and says so.
#' @param n_init Number of starts of the factor part (the first from a factor
#'   analysis of normal scores, the others perturbed); the best is kept.
#' @param seed Seed of the perturbed starts and of the quasi-Monte-Carlo check
#'   (`NULL`: the current random-number stream).
#' @param maxit Largest number of optimiser iterations per stage.
#' @param reltol Relative convergence tolerance of the optimiser.
#' @param hessian Compute the Hessian (standard errors) at the estimate.
#' @param check_qmc Check the final log-likelihood by randomised
#'   quasi-Monte-Carlo (independent of the grid), reported with its standard
#'   error.
#' @param threads Worker threads.
#' @param verbose Print one line per optimiser iteration.
#' @return A list of class `"travo_fit_control"`.
#' @examples
#' travo_fit_control(n_init = 5, seed = 1)
#' @export
travo_fit_control <- function(nodes = NULL, zero_nodes = 15L, max_norm = 0.95, tol = 0.01,
                              max_grid = 2e5, n_init = 3L, seed = NULL, maxit = 500L,
                              reltol = 1e-10, hessian = TRUE, check_qmc = TRUE,
                              threads = 1L, verbose = FALSE) {
  if (!is.null(nodes)) nodes <- whole_arg(nodes, "nodes", 2)
  zero_nodes <- whole_arg(zero_nodes, "zero_nodes", 2)
  if (!is.numeric(max_norm) || length(max_norm) != 1L || !(max_norm > 0 && max_norm < 1))
    stop("'max_norm' must be a number in (0, 1).", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !(tol > 0))
    stop("'tol' must be a positive number.", call. = FALSE)
  if (!is.numeric(max_grid) || length(max_grid) != 1L || !(max_grid >= 1))
    stop("'max_grid' must be a number >= 1.", call. = FALSE)
  n_init <- whole_arg(n_init, "n_init", 1)
  maxit <- whole_arg(maxit, "maxit", 1)
  threads <- whole_arg(threads, "threads", 1)
  if (!is.numeric(reltol) || length(reltol) != 1L || !(reltol > 0))
    stop("'reltol' must be a positive number.", call. = FALSE)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || is.na(seed)))
    stop("'seed' must be NULL or one number.", call. = FALSE)
  for (nm in c("hessian", "check_qmc", "verbose")) {
    v <- get(nm)
    if (!isTRUE(v) && !isFALSE(v)) stop(sprintf("'%s' must be TRUE or FALSE.", nm), call. = FALSE)
  }
  structure(list(nodes = nodes, zero_nodes = zero_nodes, max_norm = max_norm, tol = tol,
                 max_grid = max_grid, n_init = n_init, seed = seed, maxit = maxit,
                 reltol = reltol, hessian = hessian, check_qmc = check_qmc,
                 threads = threads, verbose = verbose),
            class = "travo_fit_control")
}

#' Fit a factor model to multivariate counts
#'
#' Maximum likelihood for K count outcomes observed at n sites (rows of `Y`).
#' Outcome k at site i is Poisson given a mixing variable with mean
#' \eqn{\mu_{ik} = \exp(x_i^\top \beta_k)} (the `formula` on `data`) and
#' variance \eqn{\phi_k \mu_{ik}^{v_k}} from one of six families, cut into `d`
#' cells of equal probability and tied across outcomes by `n_factors` Gaussian
#' count factors with loadings `Psi` (see [travo_model()]). The zero part is
#' * `"none"`;
#' * `"fixed"`: a structural zero with probability \eqn{\pi_{ik}} linear on the
#'   `zero_link` scale in `zero_formula` (per-outcome coefficients);
#' * `"factor"`: structural zeros driven by `n_zero_factors` Gaussian zero
#'   factors with loadings `Rho`; the count part of outcome k is active when its
#'   zero latent falls below the probit threshold \eqn{z_i^\top \gamma_k}, so
#'   that \eqn{1 - \Phi(z_i^\top \gamma_k)} is the marginal structural-zero
#'   probability.
#'
#' Only outcomes with at least one zero get a zero part. The loadings are
#' identified by zeros above the diagonal and a positive diagonal (so the order
#' of the columns of `Y` matters: put a common, well-observed outcome first).
#'
#' Fitting proceeds in stages, each started from the last: the independence
#' model (no factors), the count factors (from a factor analysis of normal
#' scores of the counts, `n_init` starts), then the zero part. The likelihood is
#' integrated on a product Gauss-Hermite grid, with the gradient in every
#' parameter computed analytically (adjoints of the cell probabilities chained
#' through the kernels' derivatives). The reported log-likelihood is backed by
#' its quadrature: the estimate is re-evaluated on a finer grid, and the fit
#' continued there, until the value moves by less than `control$tol`; with
#' `check_qmc` it is also estimated by quasi-Monte-Carlo.
#'
#' Choosing a family: the log-logistic and beta-prime families with
#' `var_power = 2` cannot produce many zeros (at mean 5 the log-logistic
#' probability of a zero stays near 0.1 however large the dispersion), so for
#' data with many zeros prefer the gamma, Weibull, log-normal or inverse
#' Gaussian families, or add a zero part. `family` may name one family per
#' outcome, or be `"auto"`: each outcome then gets the family with the highest
#' marginal likelihood (its own independence fit under each of the six
#' families, with the mean formula), a choice made before the factors enter.
#'
#' Rows of `Y`, `data` with missing values are dropped with a message. An
#' outcome that is zero in every row stops the fit (its mean would run to 0).
#'
#' @param Y Counts: an n x K matrix or data frame, one column per outcome.
#' @param formula One-sided formula of the log means, on `data`.
#' @param data Data frame of site covariates (n rows).
#' @param family Mixing family, one for all outcomes or one per outcome (see
#'   [travo_model()]), or `"auto"` (see Details).
#' @param var_power Variance power(s): 1, 2 or 3 (any value for `"betaprime"`).
#' @param d Number of cells of the mixing distribution.
#' @param n_factors Number of count factors (0 for the independence model).
#' @param zero Zero part: `"none"`, `"fixed"` or `"factor"`.
#' @param zero_formula One-sided formula of the zero part, on `data`.
#' @param zero_link Link of the structural-zero probability for
#'   `zero = "fixed"`: `"logit"` or `"probit"`.
#' @param n_zero_factors Number of zero factors for `zero = "factor"`.
#' @param control Settings from [travo_fit_control()].
#' @param start Optional starting values: a previous `travo_fit` (of the same
#'   data), whose parameters are used where they fit.
#' @param cluster `NULL` (one process), or a cluster from
#'   [parallel::makeCluster()] (possibly spanning several hosts): the rows are
#'   split once into contiguous shards, one per worker, which each worker keeps
#'   for the whole fit; every evaluation of the likelihood sends only the
#'   parameters and receives the shards' log-likelihoods and gradients, and each
#'   worker evaluates its rows with `control$threads` threads. The estimate
#'   equals that of one process up to the optimiser's tolerance (values differ
#'   only in the grouping of sums). The workers load travo from the caller's
#'   library paths and drop their shards at the end of the fit. The choice of
#'   families by `family = "auto"` runs in the calling process.
#' @return An object of class `"travo_fit"`; see [summary.travo_fit()],
#'   [plot.travo_fit()] and the other methods.
#' @examples
#' data(hspider)
#' \donttest{
#' fit <- travo_fit(hspider$abund[, 1:6], n_factors = 1, d = 4,
#'                  control = travo_fit_control(n_init = 1, seed = 1))
#' fit
#' }
#' @export
travo_fit <- function(Y, formula = ~ 1, data = NULL, family = "gamma", var_power = 2,
                      d = 8L, n_factors = 2L, zero = c("none", "fixed", "factor"),
                      zero_formula = ~ 1, zero_link = c("logit", "probit"),
                      n_zero_factors = 1L, control = travo_fit_control(), start = NULL,
                      cluster = NULL) {
  call <- match.call()
  zero <- match.arg(zero)
  zero_link <- match.arg(zero_link)
  if (!inherits(control, "travo_fit_control"))
    stop("'control' must come from travo_fit_control().", call. = FALSE)
  cluster <- check_cluster(cluster)
  if (!is.null(start) && !inherits(start, "travo_fit"))
    stop("'start' must be NULL or a travo_fit object.", call. = FALSE)
  t0 <- proc.time()[["elapsed"]]
  if (identical(family, "auto"))
    family <- choose_families(Y, formula, data, var_power, d, control)
  setup <- fit_setup(Y, formula, data, family, var_power, d, n_factors, zero, zero_formula,
                   zero_link, n_zero_factors, control)
  if (!is.null(cluster)) {
    setup$cluster <- fit_shards_open(cluster, setup)
    on.exit(shard_close(setup$cluster), add = TRUE)
  }
  nodes <- if (is.null(control$nodes)) c(40L, 20L, 12L, 8L)[min(max(setup$p, 1L), 4L)]
           else control$nodes
  est <- with_seed(control$seed, fit_stages(setup, nodes, control, start))
  out <- finish_fit(setup, est, control, call)
  out$setup$cluster <- NULL
  out$time <- proc.time()[["elapsed"]] - t0
  out
}

# Set-up of a sub-model: fewer factors and/or no zero part.
sub_setup <- function(setup, p, zero) {
  s <- setup
  s$p <- p
  s$psi_free <- free_loadings(setup$K, p)
  if (zero == "none" && setup$zero != "none") {
    s$zero <- "none"
    s$zi <- rep(FALSE, setup$K)
    s$m <- 0L
    s$L <- 0L
  }
  s$layout <- theta_layout(s)
  s
}

# theta from natural parts (missing parts zero).
pack_theta <- function(setup, beta, logphi, V = NULL, gamma = NULL, VR = NULL) {
  th <- numeric(max(unlist(setup$layout), 0L))
  ix <- setup$layout
  th[ix$beta] <- beta
  th[ix$logphi] <- logphi
  if (length(ix$psi)) th[ix$psi] <- V[setup$psi_free]
  if (length(ix$gamma)) th[ix$gamma] <- gamma
  if (length(ix$rho)) th[ix$rho] <- VR[setup$rho_free]
  th
}

# Marginal starts per outcome: Poisson log-linear coefficients and a moment
# estimate of the dispersion.
marginal_start <- function(setup) {
  K <- setup$K
  beta <- matrix(0, ncol(setup$X), K)
  logphi <- numeric(K)
  for (k in seq_len(K)) {
    y <- setup$Y[, k]
    b <- tryCatch(suppressWarnings(stats::glm.fit(setup$X, y, family = stats::poisson())$coefficients),
                  error = function(e) NULL)
    if (is.null(b) || any(!is.finite(b))) {
      b <- numeric(ncol(setup$X))
      b[1] <- log(mean(y) + 0.1)
    }
    beta[, k] <- b
    mu <- pmax(exp(setup$X %*% b), 1e-3)
    phi <- sum((y - mu)^2 - mu) / sum(mu^setup$var_power[k])
    logphi[k] <- log(min(max(phi, 0.05), 20))
  }
  list(beta = beta, logphi = logphi)
}

# Loadings from a factor analysis of normal scores: van der Waerden scores of the
# Pearson residuals of the independence fit, the leading eigenvectors of their
# correlation matrix, rotated to the lower-triangular form.
normal_score_loadings <- function(setup, mu, phi, p, cap) {
  R <- (setup$Y - mu) / sqrt(mu + rep(phi, each = setup$n) * mu^rep(setup$var_power, each = setup$n))
  S <- apply(R, 2L, function(r) stats::qnorm((rank(r) - 0.5) / length(r)))
  C <- stats::cor(S)
  C[!is.finite(C)] <- 0
  diag(C) <- 1
  e <- eigen(C, symmetric = TRUE)
  P <- e$vectors[, seq_len(p), drop = FALSE] * rep(sqrt(pmax(e$values[seq_len(p)], 0)), each = setup$K)
  lower_triangular(P, cap)
}

# Rotate loadings to zeros above the diagonal, positive diagonal, and shrink
# rows to norm at most 0.9 cap.
lower_triangular <- function(P, cap) {
  p <- ncol(P)
  if (p > 1L) {
    Q <- qr.Q(qr(t(P[seq_len(p), , drop = FALSE])))
    P <- P %*% Q
  }
  for (j in seq_len(p)) if (P[j, j] < 0) P[, j] <- -P[, j]
  P[!free_loadings(nrow(P), p)] <- 0
  nr <- sqrt(rowSums(P^2))
  s <- pmin(1, 0.9 * cap / pmax(nr, 1e-12))
  P * s
}

loading_bound <- 10

# Rows of unconstrained loadings V whose image lies within 1% of the cap are
# pulled back to 0.9 of it: the next stage starts where the gradient is alive.
unsaturate <- function(V, cap) {
  if (!ncol(V)) return(V)
  P <- ball_map(V, cap)
  nr <- sqrt(rowSums(P^2))
  hi <- nr > 0.99 * cap
  P[hi, ] <- P[hi, , drop = FALSE] * (0.9 * cap / nr[hi])
  ball_inverse(P, cap)
}

# Minimise the negative log-likelihood by nlminb with the analytic gradient.
optimise_stage <- function(theta, setup, rule, control, label) {
  cache <- new.env(parent = emptyenv())
  ev <- function(th) {
    if (!identical(cache$th, th)) {
      cache$r <- fit_loglik(th, setup, rule, TRUE)
      cache$th <- th
    }
    cache$r
  }
  iter <- 0L
  obj <- function(th) {
    v <- ev(th)$value
    if (is.finite(v)) -v else Inf
  }
  gr <- function(th) {
    r <- ev(th)
    iter <<- iter + 1L
    if (control$verbose)
      cat(sprintf("%-14s iter %4d  logLik %14.4f  |grad| %.2e\n", label, iter, r$value,
                  max(abs(r$grad))))
    g <- -r$grad
    g[!is.finite(g)] <- 0
    g
  }
  # loading entries are bounded so that the ball map never flattens completely:
  # a row can reach 0.995 of the cap and still be moved back by its gradient
  lo <- rep(-Inf, length(theta))
  lo[c(setup$layout$psi, setup$layout$rho)] <- -loading_bound
  up <- -lo
  # dispersions within [e^-15, e^10]
  lo[setup$layout$logphi] <- -15
  up[setup$layout$logphi] <- 10
  o <- stats::nlminb(pmin(pmax(theta, lo), up), obj, gr, lower = lo, upper = up,
                     control = list(iter.max = control$maxit, eval.max = 2L * control$maxit,
                                    rel.tol = control$reltol))
  list(theta = o$par, logLik = -o$objective, iterations = o$iterations,
       convergence = o$convergence, message = o$message)
}

# Staged fit: independence, count factors (several starts), zero part; then the
# accuracy loop on finer grids.
fit_stages <- function(setup, nodes, control, start) {
  cap <- setup$max_norm
  ms <- marginal_start(setup)
  s0 <- sub_setup(setup, 0L, "none")
  rule0 <- fit_rule(s0, 1L, 1L)
  stages <- list()
  ind <- optimise_stage(pack_theta(s0, ms$beta, ms$logphi), s0, rule0, control, "independence")
  stages$independence <- ind
  p0 <- unpack_theta(ind$theta, s0)
  beta <- p0$beta
  logphi <- p0$logphi
  if (!is.null(start)) {
    beta <- start$setup_par$beta
    logphi <- start$setup_par$logphi
    if (!identical(dim(beta), c(ncol(setup$X), setup$K))) {
      beta <- p0$beta
      logphi <- p0$logphi
    }
  }
  sc <- sub_setup(setup, setup$p, "none")
  rule <- fit_rule(sc, nodes, control$zero_nodes)
  if (setup$p > 0L) {
    mu <- exp(setup$X %*% beta)
    P1 <- normal_score_loadings(setup, mu, exp(logphi), setup$p, cap)
    if (!is.null(start) && identical(dim(start$Psi), dim(P1))) P1 <- start$Psi
    starts <- list(P1)
    for (s in seq_len(control$n_init - 1L)) {
      Pj <- P1 + matrix(stats::rnorm(length(P1), sd = 0.3), nrow(P1))
      starts[[s + 1L]] <- lower_triangular(Pj, cap)
    }
    bar <- start_progress(length(starts), control)
    best <- NULL
    tried <- numeric(0)
    for (s in seq_along(starts)) {
      th <- pack_theta(sc, beta, logphi, ball_inverse(starts[[s]], cap))
      o <- optimise_stage(th, sc, rule, control, sprintf("factors %d/%d", s, length(starts)))
      tried <- c(tried, o$logLik)
      if (is.null(best) || o$logLik > best$logLik) best <- o
      if (!is.null(bar)) cli::cli_progress_update(id = bar)
    }
    if (!is.null(bar)) cli::cli_progress_done(id = bar)
    stages$factors <- best
    stages$starts <- tried
  } else {
    best <- optimise_stage(pack_theta(sc, beta, logphi), sc, rule, control, "independence")
  }
  theta <- best$theta
  if (setup$zero != "none") {
    pc <- unpack_theta(theta, sc)
    gamma <- matrix(0, ncol(setup$Z), setup$m)
    # start from a small structural-zero probability, so that the fit begins at
    # (nearly) the nested model without zero part
    gamma[1, ] <- if (setup$zero == "fixed") setup$link$linkfun(0.05) else stats::qnorm(0.95)
    VR <- if (setup$zero == "factor") ball_inverse(matrix(0.1, setup$m, setup$L) * free_loadings(setup$m, setup$L), cap)
          else NULL
    if (!is.null(start) && !is.null(start$setup_par$gamma) &&
        identical(dim(start$setup_par$gamma), dim(gamma))) gamma <- start$setup_par$gamma
    th <- pack_theta(setup, pc$beta, pc$logphi, unsaturate(pc$V, cap), gamma, VR)
    best <- optimise_stage(th, setup, fit_rule(setup, nodes, control$zero_nodes), control, "zero part")
    stages$zero <- best
    theta <- best$theta
  }
  refine_fit(theta, setup, nodes, control, stages)
}

start_progress <- function(total, control) {
  if (total < 2L || !control$verbose || !interactive() || !requireNamespace("cli", quietly = TRUE))
    return(NULL)
  cli::cli_progress_bar("Starts", total = total, .envir = parent.frame(2))
}

# The next finer rule: 1.5 times the nodes in each kind of factor present.
finer_rule <- function(setup, nodes, znodes) {
  fn <- if (setup$p > 0L) max(nodes + 2L, ceiling(1.5 * nodes)) else nodes
  fz <- if (setup$zero == "factor") max(znodes + 2L, ceiling(1.5 * znodes)) else znodes
  fit_rule(setup, fn, fz)
}

# Accuracy loop.  At the estimate, the grid is refined (1.5 times the nodes)
# until the value moves by less than tol; if it had to be refined, the fit is
# continued on the adequate grid and the check repeated.  Refining at a fixed
# estimate first costs evaluations only, so the optimiser runs on few grids.
refine_fit <- function(theta, setup, nodes, control, stages) {
  znodes <- control$zero_nodes
  rule <- fit_rule(setup, nodes, znodes)
  cur <- fit_loglik(theta, setup, rule, FALSE)$value
  hist <- list()
  refined <- TRUE
  grows <- setup$p > 0L || setup$zero == "factor"
  for (round in seq_len(9L)) {
    if (round == 9L) {
      refined <- FALSE
      break
    }
    moved <- FALSE
    repeat {
      if (!grows) {
        hist[[length(hist) + 1L]] <- c(nodes = nodes, zero_nodes = znodes, logLik = cur,
                                       logLik_finer = cur)
        break
      }
      finer <- finer_rule(setup, nodes, znodes)
      fn <- finer$nodes
      fz <- finer$zero_nodes
      if (finer$size > control$max_grid) {
        refined <- FALSE
        break
      }
      fine <- fit_loglik(theta, setup, finer, FALSE)$value
      hist[[length(hist) + 1L]] <- c(nodes = nodes, zero_nodes = znodes, logLik = cur,
                                     logLik_finer = fine)
      if (abs(fine - cur) < control$tol) {
        # two grids can agree by chance: the next one up must agree too
        finest <- finer_rule(setup, fn, fz)
        if (finest$size > control$max_grid ||
            abs(fit_loglik(theta, setup, finest, FALSE)$value - fine) < control$tol) break
      }
      nodes <- fn
      znodes <- fz
      rule <- finer
      cur <- fine
      moved <- TRUE
    }
    if (!moved) break
    o <- optimise_stage(theta, setup, rule, control, sprintf("refine %d", nodes))
    stages$refine <- o
    if (abs(o$logLik - cur) < control$tol / 10) {
      theta <- o$theta
      cur <- o$logLik
      break
    }
    theta <- o$theta
    cur <- o$logLik
  }
  acc <- as.data.frame(do.call(rbind, hist))
  list(theta = theta, nodes = nodes, zero_nodes = znodes, rule = rule,
       logLik_grid = cur, accuracy = acc, refined = refined, stages = stages)
}

# Family of each outcome with the highest marginal log-likelihood: an
# independence fit of the outcome alone under each family.
choose_families <- function(Y, formula, data, var_power, d, control) {
  Y <- fit_counts(Y)
  K <- ncol(Y)
  vp <- rep_len(var_power, K)
  ll <- matrix(-Inf, K, length(travo_families), dimnames = list(colnames(Y), travo_families))
  quiet <- control
  quiet$verbose <- FALSE
  for (k in seq_len(K)) for (fam in travo_families) {
    if (!family_var_power_ok(fam, vp[k])) next
    s <- suppressMessages(fit_setup(Y[, k, drop = FALSE], formula, data, fam, vp[k], d, 0L,
                                   "none", ~ 1, "logit", 1L, quiet))
    ms <- marginal_start(s)
    o <- tryCatch(optimise_stage(pack_theta(s, ms$beta, ms$logphi), s, fit_rule(s, 1L, 1L),
                                 quiet, fam), error = function(e) NULL)
    if (!is.null(o)) ll[k, fam] <- o$logLik
  }
  if (control$verbose) {
    cat("marginal log-likelihood by family:\n")
    print(round(ll, 2))
  }
  travo_families[max.col(ll, ties.method = "first")]
}
