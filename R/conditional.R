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

# log W_k(x_g, c): log probabilities of outcome k's cells at latent
# projections proj = Psi_k x_g (a vector), one row per projection and one
# column per cell; s = sqrt(1 - |Psi_k|^2).
node_log_cells <- function(proj, s, d) {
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

# Zero part of outcome k at the sites `sites`, over their zero nodes (V: a
# list of m x B matrices, one per zero factor): the m x B log probabilities
# that the count part is active (la) and that it is not (lz).
sites_active <- function(model, sites, k, V, B) {
  m <- length(sites)
  none <- list(la = matrix(0, m, B), lz = matrix(-Inf, m, B))
  switch(model$zero,
    none = none,
    fixed = {
      pz <- if (is.matrix(model$zero_prob)) model$zero_prob[sites, k] else rep(model$zero_prob[k], m)
      list(la = matrix(log1p(-pz), m, B), lz = matrix(log(pz), m, B))
    },
    factor = {
      j <- model$zero_row[k]
      if (j == 0L) return(none)
      rho <- model$Rho[j, ]
      q <- if (is.matrix(model$zero_threshold)) model$zero_threshold[sites, k]
           else rep(model$zero_threshold[k], m)
      e <- matrix(q, m, B)
      for (l in seq_along(rho)) e <- e - rho[l] * V[[l]]
      e <- e / sqrt(1 - sum(rho^2))
      list(la = stats::pnorm(e, log.p = TRUE), lz = stats::pnorm(e, lower.tail = FALSE, log.p = TRUE))
    })
}

# Conditional quantities of every site and outcome, from the model `model`
# (per-site means), the counts Y and each site's rule (fit_site_rules()).
# `what` is any of "cdf" (log F(y - 1) and log P(y) of each count under the
# posterior given the site's data, and under the leave-one-out predictives),
# "mean" (E[Y_ik | data of site i]) and "posterior" (the log posterior weights
# of each site's nodes).  Returns n x K matrices logF_prev, logP, loo_logF_prev,
# loo_logP, mean, and a list of per-site log weights (G x B matrices).
site_conditionals <- function(model, Y, rules, what = "cdf") {
  n <- nrow(Y)
  K <- ncol(Y)
  mu <- as_obs_matrix(model$mu, n, K)
  cdf <- "cdf" %in% what
  cells <- lapply(seq_len(K), function(k)
    cumulative_log_cells(model$family[k], Y[, k], mu[, k], model$phi[k], model$var_power[k],
                         model$d, cdf))
  means <- if ("mean" %in% what)
    lapply(seq_len(K), function(k)
      cell_means(model$family[k], mu[, k], model$phi[k], model$var_power[k], model$d))
  out <- list()
  if (cdf) out$logF_prev <- out$logP <- out$loo_logF_prev <- out$loo_logP <- matrix(NA_real_, n, K)
  if (!is.null(means)) out$mean <- matrix(NA_real_, n, K)
  if ("posterior" %in% what) out$posterior <- vector("list", n)
  # sites whose rules have the same numbers of nodes are handled together
  size <- vapply(rules, function(r) paste(length(r$w), length(r$u)), "")
  for (sites in split(seq_len(n), size)) {
    g <- group_conditionals(model, Y, rules, sites, cells, means, cdf)
    for (nm in intersect(names(g), c("logF_prev", "logP", "loo_logF_prev", "loo_logP", "mean")))
      out[[nm]][sites, ] <- g[[nm]]
    if (!is.null(out$posterior)) {
      G <- length(rules[[sites[1]]]$w)
      for (j in seq_along(sites)) out$posterior[[sites[j]]] <- matrix(g$lpost[j, ], G)
    }
  }
  out
}

# site_conditionals() for sites whose rules share their numbers of count (G)
# and zero (B) nodes.  Node pair (g, b) of site s is column g + (b - 1) G of
# m x GB matrices; count-node quantities are m x G matrices expanded along b.
group_conditionals <- function(model, Y, rules, sites, cells, means, cdf) {
  m <- length(sites)
  K <- ncol(Y)
  d <- model$d
  r1 <- rules[[sites[1]]]
  G <- length(r1$w)
  B <- length(r1$u)
  p <- ncol(r1$x)
  # m x (number of nodes) matrix of one node coordinate (or weight) of every site
  stack <- function(get, len) matrix(t(vapply(rules[sites], get, numeric(len))), m, len)
  X <- lapply(seq_len(p), function(a) stack(function(r) r$x[, a], G))
  V <- lapply(seq_len(ncol(r1$v)), function(a) stack(function(r) r$v[, a], B))
  lw <- log(stack(function(r) r$w, G))
  lu <- log(stack(function(r) r$u, B))
  gcol <- rep(seq_len(G), B)
  bcol <- rep(seq_len(B), each = G)
  lj <- lw[, gcol, drop = FALSE] + lu[, bcol, drop = FALSE]
  srow <- rep(seq_len(m), G)
  lP <- lFp <- EY <- vector("list", K)
  # log of (1 - a) e^zero + a e^lc over node pairs, for count-node values lc (m x G)
  comb <- function(act, lc, zero) {
    A <- lc[, gcol, drop = FALSE] + act$la[, bcol, drop = FALSE]
    lz <- act$lz[, bcol, drop = FALSE] + zero
    if (any(is.finite(lz))) A <- log_add(A, lz)
    A
  }
  for (k in seq_len(K)) {
    psi <- model$Psi[k, seq_len(p)]
    proj <- numeric(m * G)
    for (a in seq_len(p)) proj <- proj + psi[a] * as.vector(X[[a]])
    lW <- node_log_cells(proj, sqrt(1 - sum(psi^2)), d) + log(d)
    act <- sites_active(model, sites, k, V, B)
    y <- Y[sites, k]
    at <- function(M) matrix(row_log_sum(lW + M[sites, , drop = FALSE][srow, , drop = FALSE]), m, G)
    lP[[k]] <- comb(act, at(cells[[k]]$logP), ifelse(y == 0, 0, -Inf))
    if (cdf) {
      lFp[[k]] <- comb(act, at(cells[[k]]$logC_prev), 0)
      lFp[[k]][y == 0, ] <- -Inf
    }
    if (!is.null(means)) {
      # E[Y | x_g, v_b] = a_b sum_c W(x_g, c) E[U | cell c]
      ec <- matrix(rowSums(exp(lW - log(d)) * means[[k]][sites, , drop = FALSE][srow, , drop = FALSE]),
                   m, G)
      EY[[k]] <- ec[, gcol, drop = FALSE] * exp(act$la[, bcol, drop = FALSE])
    }
    lj <- lj + lP[[k]]
  }
  lpost <- lj - row_log_sum(lj)
  out <- list(lpost = lpost)
  if (cdf) {
    out$logF_prev <- out$logP <- out$loo_logF_prev <- out$loo_logP <- matrix(NA_real_, m, K)
    for (k in seq_len(K)) {
      out$logF_prev[, k] <- row_log_sum(lpost + lFp[[k]])
      out$logP[, k] <- row_log_sum(lpost + lP[[k]])
      ll <- lj - lP[[k]]
      ll <- ll - row_log_sum(ll)
      out$loo_logF_prev[, k] <- row_log_sum(ll + lFp[[k]])
      out$loo_logP[, k] <- row_log_sum(ll + lP[[k]])
    }
  }
  if (!is.null(means)) out$mean <- vapply(seq_len(K), function(k) rowSums(exp(lpost) * EY[[k]]),
                                          numeric(m))
  if (!is.null(out$mean)) out$mean <- matrix(out$mean, m, K)
  out
}

# log(sum(exp(x))) over all elements, -Inf kept.
plain_log_sum <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}

# Latent dimensions of a fit's count part: its count factors and the site's own
# factor of a random site effect.
fit_latent_dims <- function(object) object$n_factors + identical(object$site_effect, "random")

# Whether a fit has latent factors to condition on.
fit_has_factors <- function(object) fit_latent_dims(object) > 0L || identical(object$zero, "factor")

# Each site's rule of a fit: the one its likelihood was computed on.
fit_rules <- function(object) {
  if (is.null(object$placement))
    stop("The fit holds no quadrature placement; refit it with this version of travo.",
         call. = FALSE)
  fit_site_rules(object$placement, fit_latent_dims(object),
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
