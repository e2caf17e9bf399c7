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

# Index sets of theta for a fit specification.
theta_layout <- function(spec) {
  q <- ncol(spec$X)
  K <- spec$K
  sizes <- c(beta = q * K, logphi = K, psi = sum(spec$psi_free),
             gamma = if (spec$zero == "none") 0L else ncol(spec$Z) * spec$m,
             rho = if (spec$zero == "factor") sum(spec$rho_free) else 0L)
  ends <- cumsum(sizes)
  starts <- ends - sizes + 1L
  lapply(stats::setNames(seq_along(sizes), names(sizes)),
         function(j) if (sizes[j] > 0) starts[j]:ends[j] else integer(0))
}

# Natural parameters from theta.
unpack_theta <- function(theta, spec) {
  ix <- spec$layout
  K <- spec$K
  out <- list(beta = matrix(theta[ix$beta], ncol(spec$X), K),
              logphi = theta[ix$logphi])
  V <- matrix(0, K, spec$p)
  V[spec$psi_free] <- theta[ix$psi]
  out$V <- V
  out$Psi <- ball_map(V, spec$max_norm)
  if (spec$zero != "none")
    out$gamma <- matrix(theta[ix$gamma], ncol(spec$Z), spec$m)
  if (spec$zero == "factor") {
    VR <- matrix(0, spec$m, spec$L)
    VR[spec$rho_free] <- theta[ix$rho]
    out$VR <- VR
    out$Rho <- ball_map(VR, spec$max_norm)
  }
  out
}

# Cell log-probabilities of every outcome (and of zero counts where the zero part
# needs them), with their derivatives in mu and phi.
fit_cells <- function(spec, mu, phi, grad) {
  n <- spec$n
  r <- exact_rule()
  out <- vector("list", spec$K)
  for (k in seq_len(spec$K)) {
    ck <- cell_log_exact_cpp(spec$family[k], spec$Y[, k], mu[, k], phi[k], spec$d,
                             spec$var_power[k], r$x, r$w, grad, spec$threads)
    if (spec$zi[k]) {
      z0 <- spec$y0[[k]]
      c0 <- cell_log_exact_cpp(spec$family[k], integer(length(z0)), mu[z0, k], phi[k],
                               spec$d, spec$var_power[k], r$x, r$w, grad, spec$threads)
      widen <- function(M) {
        if (is.null(M)) return(NULL)
        full <- matrix(0, n, spec$d)
        full[z0, ] <- M
        full
      }
      ck$logP0 <- widen(c0$logP)
      ck$dlogP0_dmu <- widen(c0$dlogP_dmu)
      ck$dlogP0_dphi <- widen(c0$dlogP_dphi)
    }
    out[[k]] <- ck
  }
  out
}

# Log-likelihood (per observation) at theta on a product rule, and optionally the
# gradient in theta.  `rule` holds the count nodes (x, w) and zero nodes (v, u).
fit_loglik <- function(theta, spec, rule, grad = TRUE) {
  par <- unpack_theta(theta, spec)
  K <- spec$K
  n <- spec$n
  eta <- spec$X %*% par$beta
  mu <- exp(eta)
  if (any(!is.finite(mu) | mu <= 0)) return(list(logLi = rep(-Inf, n), value = -Inf))
  phi <- exp(par$logphi)
  # a parameter map that cannot be solved (a dispersion far beyond what the
  # family can reach) is a point outside the model: the optimiser backs off
  cells <- tryCatch(fit_cells(spec, mu, phi, grad), error = function(e) NULL)
  if (is.null(cells)) return(list(logLi = rep(-Inf, n), value = -Inf,
                                  grad = rep(NA_real_, length(theta))))
  zpar <- matrix(0, 0L, 0L)
  zkind <- match(spec$zero, c("none", "fixed", "factor")) - 1L
  slot <- integer(K)
  Rho <- matrix(0, 0L, 0L)
  if (spec$zero != "none") {
    slot[spec$zi] <- if (spec$zero == "factor") seq_len(spec$m) else 1L
    etaz <- spec$Z %*% par$gamma            # n x m
    zpar <- matrix(1, n, K)
    if (spec$zero == "fixed") {
      # P(count part active) = 1 - P(structural zero)
      zpar[, spec$zi] <- spec$link$linkinv(-etaz)
    } else {
      zpar[, spec$zi] <- etaz
      Rho <- par$Rho
    }
  }
  r <- fit_grid_eval_cpp(lapply(cells, `[[`, "logP"), lapply(cells, `[[`, "logP0"),
                         spec$Y, slot, zkind, zpar, par$Psi, Rho, rule$x, rule$w,
                         rule$v, rule$u, cell_thresholds(spec$d), spec$d, grad,
                         spec$threads)
  logLi <- as.numeric(r$logLi)
  out <- list(logLi = logLi, value = sum(logLi), scores = r$scores,
              zero_scores = r$zero_scores, par = par, mu = mu)
  if (!grad) return(out)
  g <- numeric(length(theta))
  ix <- spec$layout
  gb <- matrix(0, ncol(spec$X), K)
  glp <- numeric(K)
  for (k in seq_len(K)) {
    a <- r$adj_logP[[k]]
    gmu <- rowSums(a * cells[[k]]$dlogP_dmu)
    gph <- sum(a * cells[[k]]$dlogP_dphi)
    if (spec$zi[k]) {
      a0 <- r$adj_logP0[[k]]
      gmu <- gmu + rowSums(a0 * cells[[k]]$dlogP0_dmu)
      gph <- gph + sum(a0 * cells[[k]]$dlogP0_dphi)
    }
    gb[, k] <- crossprod(spec$X, gmu * mu[, k])
    glp[k] <- gph * phi[k]
  }
  g[ix$beta] <- gb
  g[ix$logphi] <- glp
  if (spec$p > 0L) g[ix$psi] <- ball_chain(par$V, r$grad_Psi, spec$max_norm)[spec$psi_free]
  if (spec$zero == "fixed") {
    gz <- r$grad_zero[, spec$zi, drop = FALSE] * (-spec$link$mu.eta(-etaz))
    g[ix$gamma] <- crossprod(spec$Z, gz)
  } else if (spec$zero == "factor") {
    g[ix$gamma] <- crossprod(spec$Z, r$grad_zero[, spec$zi, drop = FALSE])
    g[ix$rho] <- ball_chain(par$VR, r$grad_Rho, spec$max_norm)[spec$rho_free]
  }
  out$grad <- g
  out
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
fit_rule <- function(spec, nodes, zero_nodes) {
  cr <- pruned_product_rule(nodes, spec$p)
  out <- list(x = cr$x, w = cr$w, nodes = nodes, zero_nodes = zero_nodes,
              v = matrix(0, 1L, 0L), u = 1)
  if (spec$zero == "factor") {
    zr <- pruned_product_rule(zero_nodes, spec$L)
    out$v <- zr$x
    out$u <- zr$w
  }
  out$size <- length(out$w) * length(out$u)
  out
}
