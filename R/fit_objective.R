# The log-likelihood of a travo fit as a function of its unconstrained
# parameter vector, with the analytic gradient.
#
# Parameters (in this order in theta):
#   beta     q x K   log-mean coefficients, one column per outcome
#   logphi   K       log dispersions
#   psi      free entries of the K x p count loadings (Psi[k, j], j <= k), as the
#            unconstrained rows v_k of the ball map Psi_k = c v_k / sqrt(1 + |v_k|^2),
#            c the largest row norm allowed.  With c = 1 this is the probit
#            factor model's own scale: z*_k = v_k f + e_k standardised, so the
#            width of outcome k's soft cell steps is 1 / sqrt(1 + |v_k|^2) and
#            the likelihood stays well curved in v as the row norm nears 1
#   gamma    r x m   zero-part coefficients of the m zero-inflated outcomes (logit
#            or probit of the structural-zero probability, or the probit threshold
#            of the zero latent when the zero part has factors)
#   rho      free entries of the m x L zero loadings, by the same ball map
#   site     fixed site effects of sites 2..n (the first site's held at 0)
#   lambda   random site effect: one u with lambda = c tanh(u), the common
#            loading of every outcome's latent on the site's own factor g_i
#
# With a random site effect the evaluator integrates over (f_i, g_i) with the
# extended loadings Psi_ext = [sqrt(1 - lambda^2) B, lambda 1_K], B the ball map
# of the free rows: every row keeps (1 - lambda^2) |B_k|^2 + lambda^2 < 1, and
# lambda^2 is the share of each latent's variance that the site explains.
#
# The native evaluator returns the adjoint of each observation's log-likelihood
# with respect to its log cell probabilities; the kernels' d log P / d mu and
# d log P / d phi carry it to beta and log phi.

# Positions of the free loadings: lower triangle (zeros above the diagonal).
free_loadings <- function(K, p) {
  if (p == 0L) return(matrix(FALSE, K, 0L))
  outer(seq_len(K), seq_len(p), `>=`)
}

# Ball map of the rows of V (any real rows) into rows of norm below cap, and its
# inverse.
ball_map <- function(V, cap) {
  if (!ncol(V)) return(V)
  V * (cap / sqrt(1 + rowSums(V^2)))
}
ball_inverse <- function(P, cap) {
  if (!ncol(P)) return(P)
  nrm2 <- pmin(rowSums(P^2), (cap * (1 - 1e-6))^2)
  P / sqrt(cap^2 - nrm2)
}
# Gradient in V from a gradient G in P = ball_map(V): c (h G - h^3 v (v . G)) per row.
ball_chain <- function(V, G, cap) {
  if (!ncol(V)) return(G)
  h <- 1 / sqrt(1 + rowSums(V^2))
  cap * (G * h - V * (h^3 * rowSums(V * G)))
}

# Index sets of theta for a fit set-up.
theta_layout <- function(setup) {
  q <- ncol(setup$X)
  K <- setup$K
  sizes <- c(beta = q * K, logphi = K, psi = sum(setup$psi_free),
             gamma = if (setup$zero == "none") 0L else ncol(setup$Z) * setup$m,
             rho = if (setup$zero == "factor") sum(setup$rho_free) else 0L,
             site = if (identical(setup$site_effect, "fixed")) setup$n - 1L else 0L,
             lambda = if (identical(setup$site_effect, "random")) 1L else 0L)
  ends <- cumsum(sizes)
  starts <- ends - sizes + 1L
  lapply(stats::setNames(seq_along(sizes), names(sizes)),
         function(j) if (sizes[j] > 0) starts[j]:ends[j] else integer(0))
}

# Number of latent dimensions the evaluator integrates over: the count factors,
# and the site's own factor of a random site effect.
latent_dims <- function(setup) setup$p + identical(setup$site_effect, "random")

# Natural parameters from theta.  Psi holds the count loadings as reported,
# Psi_ext the loadings the evaluator sees (with the site column when there is
# a random site effect, B then the ball map of V before the shrinkage).
unpack_theta <- function(theta, setup) {
  ix <- setup$layout
  K <- setup$K
  out <- list(beta = matrix(theta[ix$beta], ncol(setup$X), K),
              logphi = theta[ix$logphi])
  V <- matrix(0, K, setup$p)
  V[setup$psi_free] <- theta[ix$psi]
  out$V <- V
  out$Psi <- ball_map(V, setup$max_norm)
  out$Psi_ext <- out$Psi
  if (length(ix$lambda)) {
    out$u <- theta[ix$lambda]
    out$lambda <- setup$max_norm * tanh(out$u)
    out$B <- out$Psi
    out$Psi <- sqrt(1 - out$lambda^2) * out$B
    out$Psi_ext <- cbind(out$Psi, rep(out$lambda, K))
  }
  if (setup$zero != "none")
    out$gamma <- matrix(theta[ix$gamma], ncol(setup$Z), setup$m)
  if (setup$zero == "factor") {
    VR <- matrix(0, setup$m, setup$L)
    VR[setup$rho_free] <- theta[ix$rho]
    out$VR <- VR
    out$Rho <- ball_map(VR, setup$max_norm)
  }
  # fixed site effects: one per site, the first site's held at 0
  if (length(ix$site)) out$site <- c(0, theta[ix$site])
  out
}

# Cell log-probabilities of every outcome with their derivatives in mu and
# phi.  A zero count's cells are the count cells of its row, so a zero part
# reads the same matrices.
fit_cells <- function(setup, mu, phi, grad, outcomes = seq_len(setup$K)) {
  k <- outcomes
  fit_cells_all(setup$family[k], setup$Y[, k, drop = FALSE], mu[, k, drop = FALSE], phi[k],
                setup$d, setup$var_power[k], grad, setup$threads)
}

# Outcomes whose cells differ between the mean and dispersion parameters `key`
# and `old` (theta's beta, logphi and site entries, in that order): those whose
# coefficients or dispersion moved, or all of them when a site effect moved.
moved_outcomes <- function(setup, key, old) {
  K <- setup$K
  nb <- length(setup$layout$beta)
  nl <- length(setup$layout$logphi)
  if (length(key) != length(old)) return(seq_len(K))
  site <- seq_len(length(key) - nb - nl) + nb + nl
  if (!identical(key[site], old[site])) return(seq_len(K))
  db <- matrix(key[seq_len(nb)] != old[seq_len(nb)], ncol = K)
  which(colSums(db) > 0 | key[nb + seq_len(nl)] != old[nb + seq_len(nl)])
}

# A parameter map that cannot be solved (a dispersion far beyond what the
# family can reach at some mean): the point lies outside the model.
is_map_error <- function(e)
  inherits(e, "travo_map_error") || grepl("implied by mu, phi", conditionMessage(e), fixed = TRUE)

# Everything the native evaluator needs at theta: parameters, means, cells and
# zero-part inputs.  NULL when theta lies outside the model.  The cells depend
# on the mean and dispersion parameters only and are kept in `cache` for the
# next call: with the same ones (the loading and zero-part columns of a
# Hessian by differences, a placement followed by an evaluation) they are
# reused, and where only some outcomes' ones moved (a mean or dispersion
# column of the Hessian) only those outcomes' cells are computed anew.
fit_inputs <- function(theta, setup, grad, cache = NULL) {
  par <- unpack_theta(theta, setup)
  eta <- setup$X %*% par$beta
  if (!is.null(setup$offset)) eta <- eta + setup$offset
  if (!is.null(par$site)) eta <- eta + par$site
  mu <- exp(eta)
  if (any(!is.finite(mu) | mu <= 0)) return(NULL)
  phi <- exp(par$logphi)
  key <- theta[c(setup$layout$beta, setup$layout$logphi, setup$layout$site)]
  cells <- NULL
  # reused only for the same kind of call: the value and gradient paths of the
  # cell kernel may differ in the last digit, and a value must not depend on
  # which call came before it
  redo <- seq_len(setup$K)
  if (!is.null(cache) && !is.null(cache$key) && identical(cache$grad, grad)) {
    redo <- moved_outcomes(setup, key, cache$key)
    cells <- cache$cells
  }
  if (length(redo)) {
    # each outcome's cells depend on its own means and dispersion only
    part <- tryCatch(fit_cells(setup, mu, phi, grad, redo),
                     error = function(e) if (is_map_error(e)) NULL else stop(e))
    if (is.null(part)) return(NULL)
    if (length(redo) == setup$K) cells <- part else cells[redo] <- part
    if (!is.null(cache)) {
      cache$key <- key
      cache$grad <- grad
      cache$cells <- cells
    }
  }
  zin <- fit_zero_inputs(setup, par)
  inp <- list(logP = lapply(cells, `[[`, "logP"), Y = setup$Y, slot = zin$slot,
              kind = zin$kind, zpar = zin$zpar, Psi = par$Psi_ext, Rho = zin$Rho,
              p = latent_dims(setup), L = setup$L, d = setup$d)
  list(par = par, mu = mu, phi = phi, cells = cells, zin = zin, inp = inp)
}

# Log-likelihood (per site) at theta on the placement `place`, and optionally
# its gradient in theta.  Outside the model the value is -Inf.
fit_loglik <- function(theta, setup, place, grad = TRUE, rows = FALSE, cache = NULL) {
  fi <- fit_inputs(theta, setup, grad, cache)
  n <- setup$n
  if (is.null(fi))
    return(list(logLi = rep(-Inf, n), value = -Inf,
                grad = if (grad) rep(NA_real_, length(theta))))
  r <- adaptive_call(fi$inp, place, place$order, grad, setup$threads)
  logLi <- as.numeric(r$logLi)
  out <- list(logLi = logLi, value = sum(logLi), scores = r$scores,
              zero_scores = r$zero_scores, scores_cov = r$scores_cov,
              zero_scores_cov = r$zero_scores_cov, par = fi$par, mu = fi$mu)
  if (grad) out$grad <- fit_gradient(r, fi$cells, setup, fi$par, fi$mu, fi$phi, fi$zin$etaz,
                                     length(theta))
  out
}

# Placement of every site at theta (see adaptive_place), warm-started from
# `start` when given; `loose` takes ten times the site tolerance (for the
# optimiser's first run, far from the estimate).
fit_place <- function(theta, setup, start = NULL, cache = NULL, loose = FALSE) {
  # the gradient path's cells: the optimiser's first evaluation reuses them
  fi <- fit_inputs(theta, setup, TRUE, cache)
  if (is.null(fi)) stop("The parameters lie outside the model where the rule is placed.",
                        call. = FALSE)
  adaptive_place(fi$inp, setup$site_tol * if (loose) 10 else 1, setup$threads, start)
}

# The fit objective: the set-up, and functions that place the sites' rules at a
# parameter vector (kept until the next placement) and evaluate the
# log-likelihood on the current placement.  One process here; over a cluster
# see shard_objective().
make_objective <- function(setup, handle = NULL) {
  if (!is.null(handle)) return(shard_objective(setup, handle))
  st <- new.env(parent = emptyenv())
  st$cache <- new.env(parent = emptyenv())
  st$place <- NULL
  list(setup = setup,
       place = function(theta, fresh = FALSE, loose = FALSE) {
         st$place <- fit_place(theta, setup, if (fresh) NULL else st$place, st$cache, loose)
         summarise_placement(st$place, setup)
       },
       eval = function(theta, grad = TRUE, rows = FALSE) {
         if (is.null(st$place)) stop("The objective has no placement yet.", call. = FALSE)
         fit_loglik(theta, setup, st$place, grad, rows, st$cache)
       },
       grads = function(thetas, base) {
         if (is.null(st$place)) stop("The objective has no placement yet.", call. = FALSE)
         fit_gradients(thetas, base, setup, st$place, st$cache)
       },
       placement = function() st$place)
}

# Gradients at several parameter points near `base` on one placement, as
# fit_loglik() gives them one by one: the sites' node cell tables are built
# once at the base loadings and each point recomputes only the outcomes whose
# loadings it moved.  In batches of about 200 MB of adjoints.
fit_gradients <- function(thetas, base, setup, place, cache = NULL) {
  Psi0 <- unpack_theta(base, setup)$Psi_ext
  per <- 8 * setup$n * setup$K * (setup$d + 1)
  size <- max(1L, floor(2e8 / per))
  out <- vector("list", length(thetas))
  for (chunk in split(seq_along(thetas), ceiling(seq_along(thetas) / size))) {
    fis <- lapply(thetas[chunk], fit_inputs, setup = setup, grad = TRUE, cache = cache)
    ok <- !vapply(fis, is.null, NA)
    for (j in chunk[!ok]) out[[j]] <- rep(NA_real_, length(thetas[[j]]))
    if (!any(ok)) next
    fis <- fis[ok]
    r <- adaptive_batch_call(lapply(fis, `[[`, "inp"), Psi0, place, setup$threads)
    for (a in seq_along(fis)) {
      j <- chunk[ok][a]
      fi <- fis[[a]]
      rj <- list(grad_Psi = r$grad_Psi[[a]], grad_Rho = r$grad_Rho[[a]],
                 grad_zero = r$grad_zero[[a]], adj_logP = r$adj_logP[[a]])
      out[[j]] <- fit_gradient(rj, fi$cells, setup, fi$par, fi$mu, fi$phi, fi$zin$etaz,
                               length(thetas[[j]]))
    }
  }
  out
}

# Total error estimate, settled sites and mean nodes per site of a placement.
summarise_placement <- function(pl, setup) {
  rl <- adaptive_rules(latent_dims(setup), setup$L)
  zsize <- vapply(rl$zero, function(r) length(r$w), 0)
  nodes <- if (is.null(pl$rules)) sum((vapply(rl$count, function(r) length(r$w), 0) * zsize)[pl$order])
           else sum(vapply(pl$rules, function(r) length(r$w), 0) * zsize[pl$order])
  list(err = sum(pl$err), max_err = max(c(0, pl$err)), unsettled = sum(!pl$converged),
       nodes = nodes, sites = length(pl$order))
}

# Zero-part inputs of the fit's evaluator at the parameters `par`: the kind
# (0 none, 1 fixed, 2 factor), each outcome's slot, the n x K matrix of
# probabilities that the count part is active (fixed; 1 - P(structural zero))
# or of probit thresholds of the zero latent (factor), the zero loadings, and
# the linear predictor etaz (n x m) of the zero part.
fit_zero_inputs <- function(setup, par) {
  out <- list(kind = match(setup$zero, c("none", "fixed", "factor")) - 1L,
              slot = integer(setup$K), zpar = matrix(0, 0L, 0L), Rho = matrix(0, 0L, 0L),
              etaz = NULL)
  if (setup$zero == "none") return(out)
  out$slot[setup$zi] <- if (setup$zero == "factor") seq_len(setup$m) else 1L
  out$etaz <- setup$Z %*% par$gamma
  out$zpar <- matrix(1, setup$n, setup$K)
  if (setup$zero == "fixed") {
    out$zpar[, setup$zi] <- setup$link$linkinv(-out$etaz)
  } else {
    out$zpar[, setup$zi] <- out$etaz
    out$Rho <- par$Rho
  }
  out
}

# Gradient in theta (of length `size`) from the evaluator's result r: its
# adjoints of the log cell probabilities through the kernels' derivatives in mu
# and phi (a zero row's adjoint sits in the same matrix as the count rows'),
# its loading gradients through the ball map, and its zero-part gradients
# through the link.
fit_gradient <- function(r, cells, setup, par, mu, phi, etaz, size) {
  K <- setup$K
  g <- numeric(size)
  ix <- setup$layout
  gb <- matrix(0, ncol(setup$X), K)
  glp <- numeric(K)
  geta <- numeric(setup$n)
  for (k in seq_len(K)) {
    a <- r$adj_logP[[k]]
    gmu <- rowSums(a * cells[[k]]$dlogP_dmu) * mu[, k]
    glp[k] <- sum(a * cells[[k]]$dlogP_dphi) * phi[k]
    gb[, k] <- crossprod(setup$X, gmu)
    geta <- geta + gmu
  }
  g[ix$beta] <- gb
  # a site effect shifts every log mean of its site
  if (length(ix$site)) g[ix$site] <- geta[-1L]
  g[ix$logphi] <- glp
  if (length(ix$lambda)) {
    g[c(ix$psi, ix$lambda)] <- site_loading_chain(par, r$grad_Psi, setup)
  } else if (setup$p > 0L) {
    g[ix$psi] <- ball_chain(par$V, r$grad_Psi, setup$max_norm)[setup$psi_free]
  }
  if (setup$zero == "fixed") {
    gz <- r$grad_zero[, setup$zi, drop = FALSE] * (-setup$link$mu.eta(-etaz))
    g[ix$gamma] <- crossprod(setup$Z, gz)
  } else if (setup$zero == "factor") {
    g[ix$gamma] <- crossprod(setup$Z, r$grad_zero[, setup$zi, drop = FALSE])
    g[ix$rho] <- ball_chain(par$VR, r$grad_Rho, setup$max_norm)[setup$rho_free]
  }
  g
}

# Gradient in (free V, u) from the gradient G in Psi_ext = [s B, lambda 1_K],
# s = sqrt(1 - lambda^2), lambda = c tanh(u): dL/dB = s G_B, and lambda enters
# the site column directly and every count column through s (ds/dlambda =
# -lambda / s).
site_loading_chain <- function(par, G, setup) {
  p <- setup$p
  lambda <- par$lambda
  s <- sqrt(1 - lambda^2)
  GB <- G[, seq_len(p), drop = FALSE]
  gl <- sum(G[, p + 1L]) - lambda / s * sum(GB * par$B)
  gv <- if (p) ball_chain(par$V, s * GB, setup$max_norm)[setup$psi_free] else numeric(0)
  c(gv, gl * setup$max_norm * (1 - tanh(par$u)^2))
}
