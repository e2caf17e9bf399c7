# The log-likelihood of a travo fit as a function of its unconstrained
# parameter vector, with the analytic gradient.
#
# Parameters (in this order in theta):
#   beta     q x K   log-mean coefficients, one column per outcome
#   logphi   K       log dispersions
#   psi      free entries of the K x p count loadings (Psi[k, j], j <= k), as the
#            unconstrained rows v_k of the ball map Psi_k = c v_k / sqrt(1 + |v_k|^2),
#            c the largest row norm allowed
#   gamma    r x m   zero-part coefficients of the m zero-inflated outcomes (logit
#            or probit of the structural-zero probability, or the probit threshold
#            of the zero latent when the zero part has factors)
#   rho      free entries of the m x L zero loadings, by the same ball map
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
             rho = if (setup$zero == "factor") sum(setup$rho_free) else 0L)
  ends <- cumsum(sizes)
  starts <- ends - sizes + 1L
  lapply(stats::setNames(seq_along(sizes), names(sizes)),
         function(j) if (sizes[j] > 0) starts[j]:ends[j] else integer(0))
}

# Natural parameters from theta.
unpack_theta <- function(theta, setup) {
  ix <- setup$layout
  K <- setup$K
  out <- list(beta = matrix(theta[ix$beta], ncol(setup$X), K),
              logphi = theta[ix$logphi])
  V <- matrix(0, K, setup$p)
  V[setup$psi_free] <- theta[ix$psi]
  out$V <- V
  out$Psi <- ball_map(V, setup$max_norm)
  if (setup$zero != "none")
    out$gamma <- matrix(theta[ix$gamma], ncol(setup$Z), setup$m)
  if (setup$zero == "factor") {
    VR <- matrix(0, setup$m, setup$L)
    VR[setup$rho_free] <- theta[ix$rho]
    out$VR <- VR
    out$Rho <- ball_map(VR, setup$max_norm)
  }
  out
}

# Cell log-probabilities of every outcome (and of zero counts where the zero part
# needs them), with their derivatives in mu and phi.
fit_cells <- function(setup, mu, phi, grad) {
  n <- setup$n
  out <- vector("list", setup$K)
  for (k in seq_len(setup$K)) {
    ck <- family_log_cells(setup$family[k], setup$Y[, k], mu[, k], phi[k], setup$d,
                           setup$var_power[k], grad, setup$threads)
    if (setup$zi[k]) {
      # the zero part needs the cells of a zero count on the rows with a zero
      # count only, where the count cells are those already
      z0 <- setup$y0[[k]]
      widen <- function(M) {
        if (is.null(M)) return(NULL)
        full <- matrix(0, n, setup$d)
        full[z0, ] <- M[z0, , drop = FALSE]
        full
      }
      ck$logP0 <- widen(ck$logP)
      ck$dlogP0_dmu <- widen(ck$dlogP_dmu)
      ck$dlogP0_dphi <- widen(ck$dlogP_dphi)
    }
    out[[k]] <- ck
  }
  out
}

# Log-likelihood (per observation) at theta on a product rule, and optionally the
# gradient in theta.  `rule` holds the count nodes (x, w) and zero nodes (v, u).
# A set-up with row shards on a cluster sums the shards' values; its per-row
# values (logLi, scores, mu) come back only when `rows` is TRUE.
fit_loglik <- function(theta, setup, rule, grad = TRUE, rows = FALSE) {
  if (!is.null(setup$cluster)) return(shard_fit_loglik(theta, setup, rule, grad, rows))
  par <- unpack_theta(theta, setup)
  n <- setup$n
  eta <- setup$X %*% par$beta
  mu <- exp(eta)
  if (any(!is.finite(mu) | mu <= 0)) return(list(logLi = rep(-Inf, n), value = -Inf))
  phi <- exp(par$logphi)
  # a parameter map that cannot be solved (a dispersion far beyond what the
  # family can reach) is a point outside the model: the optimiser backs off
  cells <- tryCatch(fit_cells(setup, mu, phi, grad), error = function(e) NULL)
  if (is.null(cells)) return(list(logLi = rep(-Inf, n), value = -Inf,
                                  grad = rep(NA_real_, length(theta))))
  zin <- fit_zero_inputs(setup, par)
  r <- fit_grid_eval_cpp(lapply(cells, `[[`, "logP"), lapply(cells, `[[`, "logP0"),
                         setup$Y, zin$slot, zin$kind, zin$zpar, par$Psi, zin$Rho, rule$x,
                         rule$w, rule$v, rule$u, cell_thresholds(setup$d), setup$d, grad,
                         setup$threads)
  logLi <- as.numeric(r$logLi)
  out <- list(logLi = logLi, value = sum(logLi), scores = r$scores,
              zero_scores = r$zero_scores, par = par, mu = mu)
  if (grad) out$grad <- fit_gradient(r, cells, setup, par, mu, phi, zin$etaz, length(theta))
  out
}

# Zero-part inputs of the fit's grid evaluator at the parameters `par`: the
# kind (0 none, 1 fixed, 2 factor), each outcome's slot, the n x K matrix of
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
# and phi, its loading gradients through the ball map, and its zero-part
# gradients through the link.
fit_gradient <- function(r, cells, setup, par, mu, phi, etaz, size) {
  K <- setup$K
  g <- numeric(size)
  ix <- setup$layout
  gb <- matrix(0, ncol(setup$X), K)
  glp <- numeric(K)
  for (k in seq_len(K)) {
    a <- r$adj_logP[[k]]
    gmu <- rowSums(a * cells[[k]]$dlogP_dmu)
    gph <- sum(a * cells[[k]]$dlogP_dphi)
    if (setup$zi[k]) {
      a0 <- r$adj_logP0[[k]]
      gmu <- gmu + rowSums(a0 * cells[[k]]$dlogP0_dmu)
      gph <- gph + sum(a0 * cells[[k]]$dlogP0_dphi)
    }
    gb[, k] <- crossprod(setup$X, gmu * mu[, k])
    glp[k] <- gph * phi[k]
  }
  g[ix$beta] <- gb
  g[ix$logphi] <- glp
  if (setup$p > 0L) g[ix$psi] <- ball_chain(par$V, r$grad_Psi, setup$max_norm)[setup$psi_free]
  if (setup$zero == "fixed") {
    gz <- r$grad_zero[, setup$zi, drop = FALSE] * (-setup$link$mu.eta(-etaz))
    g[ix$gamma] <- crossprod(setup$Z, gz)
  } else if (setup$zero == "factor") {
    g[ix$gamma] <- crossprod(setup$Z, r$grad_zero[, setup$zi, drop = FALSE])
    g[ix$rho] <- ball_chain(par$VR, r$grad_Rho, setup$max_norm)[setup$rho_free]
  }
  g
}

# Product rule without the nodes whose weight is below 1e-25 of the largest: they
# lie more than about 10.5 from the origin, where the normal density (below
# e^-55) leaves nothing to integrate, and they are most of a large product grid
# (102^2 = 10404 nodes keep 3504).
pruned_product_rule <- function(n, p) {
  r <- normal_product_rule(n, p)
  keep <- r$w > 1e-25 * max(r$w)
  list(x = r$x[keep, , drop = FALSE], w = r$w[keep])
}

# Product rules of a fit: `nodes` per count factor, `zero_nodes` per zero factor.
fit_rule <- function(setup, nodes, zero_nodes) {
  cr <- pruned_product_rule(nodes, setup$p)
  out <- list(x = cr$x, w = cr$w, nodes = nodes, zero_nodes = zero_nodes,
              v = matrix(0, 1L, 0L), u = 1)
  if (setup$zero == "factor") {
    zr <- pruned_product_rule(zero_nodes, setup$L)
    out$v <- zr$x
    out$u <- zr$w
  }
  out$size <- length(out$w) * length(out$u)
  out
}
