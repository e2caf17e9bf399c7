# What a fit says about each site once its counts are seen: the posterior of
# the site's factors over the nodes of the rule its likelihood was computed
# on, and, from it, the distribution function and mean of every count given
# the site's data (conditional residuals and fitted values), or given the
# site's other outcomes only (leave-one-out residuals).
#
# Given the count factors f and zero factors h, the outcomes of a site are
# independent:
#   P(Y_k = y | f, h) = (1 - a_k(h)) [y = 0] + a_k(h) d sum_c P(y, cell c) W_k(f, c),
# with W_k(f, c) = Phi((t_{c+1} - Psi_k f) / s_k) - Phi((t_c - Psi_k f) / s_k),
# s_k = sqrt(1 - |Psi_k|^2), and a_k(h) the probability that the count part is
# active (1 without a zero part, 1 - pi_k with fixed structural zeros,
# Phi((q_k - Rho_k h) / sqrt(1 - |Rho_k|^2)) with zero factors).  On site i's
# rule (count nodes x_g with weights w_g, zero nodes v_b with weights u_b,
# sum_gb w_g u_b F(x_g, v_b) = E F(f, h) under the prior), the posterior
# weight of node (g, b) is proportional to w_g u_b prod_k P(y_ik | x_g, v_b);
# leaving outcome k out of the product gives the predictive of y_ik from the
# site's other outcomes.  Everything is carried in logs.

# log(Phi(b) - Phi(a)) for a <= b, elementwise: from the lower tails when a is
# negative and from the upper tails otherwise, so that a narrow interval far in
# either tail keeps its digits.
log_normal_interval <- function(a, b) {
  lo <- stats::pnorm(b, log.p = TRUE)
  lo <- lo + log1p(-exp(stats::pnorm(a, log.p = TRUE) - lo))
  hi <- stats::pnorm(a, lower.tail = FALSE, log.p = TRUE)
  hi <- hi + log1p(-exp(stats::pnorm(b, lower.tail = FALSE, log.p = TRUE) - hi))
  out <- ifelse(a > 0, hi, lo)
  out[is.nan(out)] <- -Inf
  out
}

# log W_k(x_g, c): G x d log probabilities of outcome k's cells at the count
# nodes x (G x p), for loadings psi (length p).
node_log_cells <- function(x, psi, d) {
  proj <- if (length(psi)) drop(x %*% psi) else rep(0, nrow(x))
  s <- sqrt(1 - sum(psi^2))
  thr <- c(-Inf, cell_thresholds(d), Inf)
  A <- outer(-proj, thr[-(d + 1L)], `+`) / s
  B <- outer(-proj, thr[-1L], `+`) / s
  matrix(log_normal_interval(A, B), length(proj), d)
}

# Per-cell distribution functions of a mixed-Poisson count: for counts y with
# means mu, the n x d matrices log P(Y = y, cell c) (`logP`),
# log P(Y <= y, cell c) (`logC`) and log P(Y <= y - 1, cell c) (`logC_prev`,
# -Inf at y = 0).  Rows sharing a mean share one sequence 0..max(y); each
# cell's probabilities are summed in order on the log scale (cum_log_sum), so
# lower tails keep their digits.  Without `cdf` only logP is computed.
cumulative_log_cells <- function(family, y, mu, phi, var_power, d, cdf = TRUE, chunk = 1e5) {
  n <- length(y)
  if (!cdf) {
    lp <- family_log_cells(family, as.integer(y), mu, phi, d, var_power, FALSE, 1L)$logP
    return(list(logP = matrix(lp, n, d)))
  }
  out <- list(logP = matrix(0, n, d), logC = matrix(0, n, d), logC_prev = matrix(-Inf, n, d))
  um <- unique(mu)
  groups <- split(seq_len(n), match(mu, um))
  gmu <- um[as.integer(names(groups))]
  len <- vapply(groups, function(ix) max(y[ix]), 0) + 1
  gy <- sequence(len) - 1
  gm <- rep(gmu, len)
  lp <- matrix(0, length(gy), d)
  for (s in seq(1, length(gy), by = chunk)) {
    ix <- s:min(length(gy), s + chunk - 1)
    lp[ix, ] <- family_log_cells(family, as.integer(gy[ix]), gm[ix], phi, d, var_power, FALSE,
                                 1L)$logP
  }
  off <- c(0, cumsum(len))
  for (g in seq_along(groups)) {
    seg <- lp[off[g] + seq_len(len[g]), , drop = FALSE]
    lC <- if (len[g] == 1) seg else apply(seg, 2L, cum_log_sum)
    ix <- groups[[g]]
    yy <- y[ix]
    out$logP[ix, ] <- seg[yy + 1, , drop = FALSE]
    out$logC[ix, ] <- lC[yy + 1, , drop = FALSE]
    pos <- yy > 0
    if (any(pos)) out$logC_prev[ix[pos], ] <- lC[yy[pos], , drop = FALSE]
  }
  out
}

# Means of the mixing variable inside its cells, E[U | U in cell c] (n x d),
# for means mu: d times the integral of the quantile Q(Phi(z)) phi(z) over the
# cell's interval of the latent normal, by Gauss-Legendre on each finite
# interval (the first from z = -12, below which the cell holds nothing a double
# sees); the top cell from the identity sum_c E[U | cell c] / d = mu, which
# spares its heavy tail (its mean is the largest, so the difference keeps its
# digits).
cell_means <- function(family, mu, phi, var_power, d, nodes = 48L) {
  n <- length(mu)
  lim <- c(-12, cell_thresholds(d))
  r <- statmod::gauss.quad(nodes, "legendre")
  out <- matrix(0, n, d)
  for (cc in seq_len(d - 1L)) {
    h <- (lim[cc + 1L] - lim[cc]) / 2
    z <- lim[cc] + h * (r$nodes + 1)
    acc <- numeric(n)
    for (j in seq_along(z)) {
      q <- family_quantile(family, rep(stats::pnorm(z[j]), n), mu, phi, var_power)
      acc <- acc + r$weights[j] * h * stats::dnorm(z[j]) * q
    }
    out[, cc] <- d * acc
  }
  out[, d] <- d * mu - rowSums(out[, -d, drop = FALSE])
  out
}

# Zero part of outcome k at site i over the zero nodes v (B x L): the log
# probabilities that the count part is active and that it is not (length B).
site_active <- function(model, i, k, v) {
  B <- max(1L, nrow(v))
  switch(model$zero,
    none = list(la = rep(0, B), lz = rep(-Inf, B)),
    fixed = {
      pz <- if (is.matrix(model$zero_prob)) model$zero_prob[i, k] else model$zero_prob[k]
      list(la = rep(log1p(-pz), B), lz = rep(log(pz), B))
    },
    factor = {
      j <- model$zero_row[k]
      if (j == 0L) return(list(la = rep(0, B), lz = rep(-Inf, B)))
      rho <- model$Rho[j, ]
      q <- if (is.matrix(model$zero_threshold)) model$zero_threshold[i, k]
           else model$zero_threshold[k]
      e <- (q - drop(v %*% rho)) / sqrt(1 - sum(rho^2))
      list(la = stats::pnorm(e, log.p = TRUE), lz = stats::pnorm(e, lower.tail = FALSE, log.p = TRUE))
    })
}

# Conditional quantities of every site and outcome, from the model `model`
# (per-site means), the counts Y and each site's rule (fit_site_rules()).
# `what` is any of "cdf" (log F(y - 1) and log P(y) of each count under the
# posterior given the site's data, and under the leave-one-out predictives),
# "mean" (E[Y_ik | data of site i]) and "posterior" (the log posterior weights
# of each site's nodes).  Returns n x K matrices logF_prev, logP, loo_logF_prev,
# loo_logP, mean, and a list of per-site log weights.
site_conditionals <- function(model, Y, rules, what = "cdf") {
  n <- nrow(Y)
  K <- ncol(Y)
  d <- model$d
  p <- ncol(rules[[1L]]$x)
  mu <- as_obs_matrix(model$mu, n, K)
  cdf <- "cdf" %in% what
  cells <- lapply(seq_len(K), function(k)
    cumulative_log_cells(model$family[k], Y[, k], mu[, k], model$phi[k], model$var_power[k], d,
                         cdf))
  means <- if ("mean" %in% what)
    lapply(seq_len(K), function(k)
      cell_means(model$family[k], mu[, k], model$phi[k], model$var_power[k], d))
  out <- list()
  if (cdf) out$logF_prev <- out$logP <- out$loo_logF_prev <- out$loo_logP <- matrix(NA_real_, n, K)
  if (!is.null(means)) out$mean <- matrix(NA_real_, n, K)
  if ("posterior" %in% what) out$posterior <- vector("list", n)
  lcomb <- function(la, lz, lc, zero_mass) {
    # log of (1 - a) zero_mass + a c over count nodes (rows) x zero nodes (cols)
    A <- outer(lc, la, `+`)
    if (is.finite(zero_mass) && any(is.finite(lz))) A <- log_add(A, matrix(lz + zero_mass, length(lc),
                                                                           length(lz), byrow = TRUE))
    A
  }
  for (i in seq_len(n)) {
    ru <- rules[[i]]
    G <- length(ru$w)
    B <- length(ru$u)
    lw0 <- outer(log(ru$w), log(ru$u), `+`)
    lPk <- lFk <- lFpk <- vector("list", K)
    acts <- vector("list", K)
    for (k in seq_len(K)) {
      y <- Y[i, k]
      lW <- node_log_cells(ru$x, model$Psi[k, seq_len(p)], d) + log(d)
      act <- site_active(model, i, k, ru$v)
      acts[[k]] <- act
      lpc <- row_log_sum(lW + rep(cells[[k]]$logP[i, ], each = G))
      lPk[[k]] <- lcomb(act$la, act$lz, lpc, if (y == 0) 0 else -Inf)
      if (cdf) {
        lFk[[k]] <- lcomb(act$la, act$lz, row_log_sum(lW + rep(cells[[k]]$logC[i, ], each = G)), 0)
        lFpk[[k]] <- if (y == 0) matrix(-Inf, G, B)
                     else lcomb(act$la, act$lz,
                                row_log_sum(lW + rep(cells[[k]]$logC_prev[i, ], each = G)), 0)
      }
      if (!is.null(means)) {
        # E[Y | x_g, v_b] = a_b sum_c W(x_g, c) E[U | cell c]
        ec <- drop(exp(lW - log(d)) %*% means[[k]][i, ])
        acts[[k]]$mean <- outer(ec, exp(act$la))
      }
    }
    lj <- lw0 + Reduce(`+`, lPk)
    lpost <- lj - plain_log_sum(lj)
    if (!is.null(out$posterior)) out$posterior[[i]] <- lpost
    for (k in seq_len(K)) {
      if (cdf) {
        out$logF_prev[i, k] <- plain_log_sum(lpost + lFpk[[k]])
        out$logP[i, k] <- plain_log_sum(lpost + lPk[[k]])
        ll <- lj - lPk[[k]]
        ll <- ll - plain_log_sum(ll)
        out$loo_logF_prev[i, k] <- plain_log_sum(ll + lFpk[[k]])
        out$loo_logP[i, k] <- plain_log_sum(ll + lPk[[k]])
      }
      if (!is.null(means)) out$mean[i, k] <- sum(exp(lpost) * acts[[k]]$mean)
    }
  }
  out
}

# log(sum(exp(x))) over all elements, -Inf kept.
plain_log_sum <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}

# Whether a fit has latent factors to condition on.
fit_has_factors <- function(object) object$n_factors > 0L || identical(object$zero, "factor")

# Each site's rule of a fit: the one its likelihood was computed on.
fit_rules <- function(object) {
  if (is.null(object$placement))
    stop("The fit holds no quadrature placement; refit it with this version of travo.",
         call. = FALSE)
  fit_site_rules(object$placement, object$n_factors,
                 if (identical(object$zero, "factor")) object$n_zero_factors else 0L)
}

# Randomised quantile residuals from log F(y - 1) and log P(y) (n x K): the
# uniform between F(y - 1) and F(y) = F(y - 1) + P(y), mapped by qnorm.
pit_residuals <- function(logF_prev, logP, seed) {
  n <- nrow(logP)
  K <- ncol(logP)
  v <- with_seed(seed, matrix(stats::runif(n * K), n, K))
  logu <- log_add(logF_prev, log(v) + logP)
  matrix(stats::qnorm(pmin(logu, 0), log.p = TRUE), n, K)
}

# Conditional ("conditional") or leave-one-out ("loo") randomised quantile
# residuals of a fit (n x K, rows as in the fit).
conditional_residuals <- function(object, type, seed) {
  sc <- site_conditionals(object$model, object$Y, fit_rules(object), "cdf")
  R <- if (type == "conditional") pit_residuals(sc$logF_prev, sc$logP, seed)
       else pit_residuals(sc$loo_logF_prev, sc$loo_logP, seed)
  dimnames(R) <- dimnames(object$fitted.values)
  R
}

# E[Y_ik | data of site i] of a fit (n x K).
conditional_means <- function(object) {
  if (!fit_has_factors(object)) return(object$fitted.values)
  M <- site_conditionals(object$model, object$Y, fit_rules(object), "mean")$mean
  dimnames(M) <- dimnames(object$fitted.values)
  M
}
