# Per-site adaptive quadrature of the fit objective.
#
# Site i's likelihood is an integral over the count factors f (and the zero
# factors h) of the standard normal density times a product of soft steps in
# the projections Psi_k f.  Its mass sits in a small region that moves from site
# to site, so each site gets a rule of its own: standard normal product nodes
# moved to the site's posterior mean c_i and scaled by the Cholesky factor S_i
# of its posterior covariance (fit_adaptive_eval_cpp).  The number of nodes per
# dimension comes from a ladder of orders; a site takes the lowest order whose
# value agrees with the next order's to the site tolerance, and that difference
# is the site's error estimate.
#
# A placement (centres, scales, orders) is computed at one parameter vector and
# then held fixed: the objective is then a smooth function of the parameters
# and its gradient is exactly that of the rule used.  The optimiser re-places
# between runs until the value stops moving.

# Nodes per dimension, smallest first, and the largest product a site may use.
adaptive_orders <- c(1L, 3L, 5L, 7L, 9L, 13L, 17L, 25L, 33L, 49L, 65L, 97L, 129L, 193L)
adaptive_max_nodes <- 5000L

# Pruned product Gauss-Hermite rule for the standard normal in `dim` dimensions:
# nodes whose weight is below 1e-14 of the largest are dropped (they carry
# nothing a site's posterior-centred rule can see).
adaptive_rule <- function(m, dim) {
  if (dim == 0L) return(list(z = matrix(0, 1L, 0L), w = 1))
  r <- normal_product_rule(m, dim)
  keep <- r$w > 1e-14 * max(r$w)
  list(z = r$x[keep, , drop = FALSE], w = r$w[keep])
}

# The ladder of rules of a fit with p count and L zero factors: rule j has
# adaptive_orders[j] nodes per count and per zero dimension.  Memoised.
adaptive_rules <- local({
  memo <- list()
  function(p, L) {
    key <- paste(p, L)
    if (!is.null(memo[[key]])) return(memo[[key]])
    ord <- adaptive_orders
    size <- vapply(ord, function(m) m^p * m^L, 0)
    ord <- ord[size <= adaptive_max_nodes]
    out <- list(orders = ord,
                count = lapply(ord, adaptive_rule, dim = p),
                zero = lapply(ord, adaptive_rule, dim = L))
    memo[[key]] <<- out
    out
  }
})

# Identity placement (the prior) of n sites in `dim` dimensions.
prior_placement <- function(n, dim) {
  S <- matrix(0, n, dim * dim)
  for (a in seq_len(dim)) S[, a + (a - 1L) * dim] <- 1
  list(center = matrix(0, n, dim), scale = S)
}

# Lower Cholesky factors (n x dim^2, by columns) of the posterior covariances
# (n x dim^2), eigenvalues held in [1e-6, 1.5]: the rule covers what the site's
# data pin down and never more than a slightly widened prior.
placement_scale <- function(cov, dim) {
  n <- nrow(cov)
  if (dim == 0L) return(matrix(0, n, 0L))
  if (dim == 1L) return(matrix(sqrt(pmin(pmax(cov[, 1], 1e-6), 1.5)), n, 1L))
  out <- matrix(0, n, dim * dim)
  for (i in seq_len(n)) {
    C <- matrix(cov[i, ], dim, dim)
    if (any(!is.finite(C))) C <- diag(dim)
    e <- eigen((C + t(C)) / 2, symmetric = TRUE)
    C <- e$vectors %*% (pmin(pmax(e$values, 1e-6), 1.5) * t(e$vectors))
    out[i, ] <- t(chol(C))
  }
  out
}

# One call of the native evaluator on a placement `pl` with orders `order`.  A
# placement with explicit per-site rules (pl$rules, in the factors' own
# coordinates) passes them as a list indexed by site; `order` then only says
# which sites to evaluate (0 skips).
adaptive_call <- function(inp, pl, order, grad, threads, node_weights = FALSE) {
  rl <- adaptive_rules(inp$p, inp$L)
  if (!is.null(pl$rules)) {
    n <- length(order)
    eye <- prior_placement(n, inp$p)
    return(fit_adaptive_eval_cpp(inp$logP, inp$Y, inp$slot, inp$kind, inp$zpar, inp$Psi,
                                 inp$Rho, eye$center, eye$scale, pl$zcenter, pl$zscale,
                                 ifelse(order > 0L, seq_len(n), 0L), pl$rules, pl$zrules,
                                 cell_thresholds(inp$d), inp$d, grad, threads, node_weights))
  }
  fit_adaptive_eval_cpp(inp$logP, inp$Y, inp$slot, inp$kind, inp$zpar, inp$Psi, inp$Rho,
                        pl$center, pl$scale, pl$zcenter, pl$zscale, as.integer(order),
                        rl$count, rl$zero, cell_thresholds(inp$d), inp$d, grad, threads,
                        node_weights)
}

# The gradient's native part at several parameter points on one placement:
# `inps` their evaluator inputs, `Psi` the loadings at which the node cell
# tables are built once per site (each point recomputes only the outcomes whose
# loading row differs).  A list with the points' logLi (n x J), and per point
# grad_Psi, grad_Rho, grad_zero and adj_logP as adaptive_call() returns them.
adaptive_batch_call <- function(inps, Psi, pl, threads) {
  inp <- inps[[1L]]
  sets <- lapply(inps, function(x) list(x$logP, x$zpar, x$Psi, x$Rho))
  if (!is.null(pl$rules)) {
    n <- length(pl$order)
    eye <- prior_placement(n, inp$p)
    return(fit_adaptive_batch_cpp(sets, Psi, inp$Y, inp$slot, inp$kind, eye$center, eye$scale,
                                  pl$zcenter, pl$zscale, ifelse(pl$order > 0L, seq_len(n), 0L),
                                  pl$rules, pl$zrules, cell_thresholds(inp$d), inp$d, threads))
  }
  rl <- adaptive_rules(inp$p, inp$L)
  fit_adaptive_batch_cpp(sets, Psi, inp$Y, inp$slot, inp$kind, pl$center, pl$scale, pl$zcenter,
                         pl$zscale, as.integer(pl$order), rl$count, rl$zero,
                         cell_thresholds(inp$d), inp$d, threads)
}

# Each site's rule without the count nodes whose posterior weight is below
# 1e-14 (they move the site's value by less than 1e-14 per node, relative):
# explicit per-site rules of the nodes that carry the integral.  Held fixed
# with the placement; the next placement prunes anew.
prune_placement <- function(inp, pl, threads) {
  n <- length(pl$order)
  if (inp$p == 0L) return(pl)
  r <- adaptive_call(inp, pl, pl$order, FALSE, threads, node_weights = TRUE)
  rules <- fit_site_rules(pl, inp$p, inp$L)
  size <- vapply(rules, function(x) length(x$w), 0L)
  at <- cumsum(c(0L, size))
  rl <- adaptive_rules(inp$p, inp$L)
  out <- pl
  out$rules <- lapply(seq_len(n), function(i) {
    post <- r$node_post[at[i] + seq_len(size[i])]
    keep <- post > 1e-14 * max(post)
    if (!is.finite(r$logLi[i]) || !any(keep)) keep <- rep(TRUE, size[i])
    list(z = rules[[i]]$x[keep, , drop = FALSE], w = rules[[i]]$w[keep])
  })
  out$zrules <- if (is.null(pl$zrules)) lapply(pl$order, function(j) rl$zero[[j]]) else pl$zrules
  out
}

# With one count factor a site's integrand is a function of one variable f,
# and each outcome's factor a staircase of soft steps at f = t_c / Psi_k of
# width s_k / |Psi_k|.  Where a step is narrow against the site's posterior
# spread, no Gauss-Hermite rule resolves it; a composite Gauss-Legendre rule
# does: the line is cut at every step, at graded points on both sides of it
# (1, 3 and 8 widths), every unit and every sd near the posterior centre,
# and each piece gets m Legendre nodes.  Weights include the normal density: sum_g w_g F(x_g)
# integrates phi(f) F(f) df.
composite_rule_1d <- function(c, sd, Psi, d, m) {
  # the whole line where the prior has mass, every unit, and every sd
  # around the posterior centre: a second mode away from it is not missed
  lo <- -8.5
  hi <- 8.5
  t <- cell_thresholds(d)
  w <- sqrt(pmax(1 - Psi^2, 0)) / abs(Psi)
  sharp <- abs(Psi) > 0 & w < sd
  cuts <- c(seq(lo, hi, by = 1), seq(max(c - 8 * sd, lo), min(c + 8 * sd, hi), by = sd))
  for (k in which(sharp)) {
    b <- t / Psi[k]
    cuts <- c(cuts, b, outer(b, w[k] * c(-8, -3, -1, 1, 3, 8), `+`))
  }
  cuts <- sort(unique(cuts[cuts >= lo & cuts <= hi]))
  cuts <- cuts[c(TRUE, diff(cuts) > 1e-9 * (hi - lo))]
  gl <- statmod::gauss.quad(m, "legendre")
  a <- cuts[-length(cuts)]
  h <- diff(cuts) / 2
  x <- as.vector(outer(gl$nodes, h) + rep(a + h, each = m))
  wx <- as.vector(outer(gl$weights, h)) * stats::dnorm(x)
  keep <- wx > 0
  list(z = matrix(x[keep], ncol = 1L), w = wx[keep])
}

# Sites of a one-factor fit without zero factors whose narrowest step is
# narrower than their posterior spread get composite rules (4 and 8 nodes per
# piece: the difference is the error estimate, the 8-node rule is used; between
# its cuts the integrand is analytic, and 8 Legendre nodes keep the site values
# within 1e-5 of 12 at row norms up to 0.999 with a third fewer nodes); the
# others keep their Gauss-Hermite rules, written out in the factor's
# coordinates.  Returns the placement with explicit per-site rules.
composite_placement <- function(inp, pl, site_tol, threads) {
  n <- length(pl$order)
  Psi <- inp$Psi[, 1]
  width <- sqrt(pmax(1 - Psi^2, 0)) / pmax(abs(Psi), 1e-12)
  sd <- pl$scale[, 1]
  sharp <- which(min(width) < sd)
  if (!length(sharp) || inp$L > 0L) return(pl)
  gh <- fit_site_rules(pl, 1L, inp$L)
  rl <- adaptive_rules(1L, inp$L)
  rules <- lapply(gh, function(r) list(z = r$x, w = r$w))
  zrules <- lapply(pl$order, function(j) rl$zero[[j]])
  coarse <- rules
  for (i in sharp) {
    coarse[[i]] <- composite_rule_1d(pl$center[i, 1], sd[i], Psi, inp$d, 4L)
    rules[[i]] <- composite_rule_1d(pl$center[i, 1], sd[i], Psi, inp$d, 8L)
  }
  o <- integer(n)
  o[sharp] <- 1L
  out <- pl
  out$zrules <- zrules
  out$rules <- coarse
  l8 <- adaptive_call(inp, out, o, FALSE, threads)$logLi
  out$rules <- rules
  l16 <- adaptive_call(inp, out, o, FALSE, threads)$logLi
  diff <- abs(l16[sharp] - l8[sharp])
  out$err[sharp] <- ifelse(is.finite(diff), diff, Inf)
  out$converged[sharp] <- is.finite(diff) & diff < site_tol
  out$composite <- seq_len(n) %in% sharp
  out
}

# Placement of every site at the inputs `inp` (cells, loadings and zero part at
# one parameter vector).
# 1. Centres and scales: posterior moments on a moderate rule, starting from
#    the prior and recomputed from the last placement until the centres move by
#    less than a tenth of a posterior standard deviation (at most `rounds`).
# 2. Orders: each site climbs the ladder until the rules two rungs apart agree
#    to `site_tol` in log-likelihood; the higher is used (climb_orders()).
adaptive_place <- function(inp, site_tol, threads, start = NULL, rounds = 6L) {
  n <- nrow(inp$Y)
  p <- inp$p
  L <- inp$L
  rl <- adaptive_rules(p, L)
  nr <- length(rl$orders)
  dims <- p + L
  pl <- c(prior_placement(n, p), stats::setNames(prior_placement(n, L), c("zcenter", "zscale")))
  if (dims == 0L)
    return(c(pl, list(order = rep(1L, n), err = numeric(n), converged = rep(TRUE, n))))
  # moment rule: 9 nodes per dimension up to two dimensions, then fewer; from
  # the prior, a first round on a wider rule finds where each posterior lives
  mom <- max(which(rl$orders <= c(9L, 9L, 5L, 5L, 3L)[min(dims, 5L)]))
  wide <- max(which(rl$orders <= c(25L, 17L, 7L, 5L, 3L)[min(dims, 5L)]))
  if (!is.null(start) && identical(dim(start$center), dim(pl$center)) &&
      identical(dim(start$zcenter), dim(pl$zcenter))) {
    pl[c("center", "scale", "zcenter", "zscale")] <- start[c("center", "scale", "zcenter", "zscale")]
    wide <- mom
  }
  pl <- moment_rounds(inp, pl, seq_len(n), wide, mom, rounds, threads)
  cl <- climb_orders(inp, pl, seq_len(n), match(3L, rl$orders), site_tol, threads)
  pl <- c(pl, cl[c("order", "err", "converged")])
  if (p >= 2L) pl <- second_look(inp, pl, cl$ll, site_tol, threads)
  pl <- widen_unsettled(inp, pl, site_tol, threads)
  if (p == 1L) pl <- composite_placement(inp, pl, site_tol, threads)
  prune_placement(inp, pl, threads)
}

# Moment iteration of the sites `sites` of placement `pl`: the first round on
# rule `wide`, then rule `mom`, each site recentred at its posterior mean and
# rescaled by its posterior covariance until its centre moves by less than a
# tenth of a posterior standard deviation (at most `rounds`).  Each site
# iterates on its own, so that its placement depends on its own data only (the
# same in one process and on a shard).
moment_rounds <- function(inp, pl, sites, wide, mom, rounds, threads) {
  n <- nrow(inp$Y)
  p <- inp$p
  L <- inp$L
  moving <- seq_len(n) %in% sites
  for (r in seq_len(rounds)) {
    o <- integer(n)
    o[moving] <- if (r == 1L) wide else mom
    ev <- adaptive_call(inp, pl, o, FALSE, threads)
    ok <- moving & is.finite(ev$logLi)
    move <- numeric(n)
    parts <- list(if (p > 0L) list(dim = p, mean = "scores", cov = "scores_cov",
                                    center = "center", scale = "scale"),
                  if (L > 0L) list(dim = L, mean = "zero_scores", cov = "zero_scores_cov",
                                    center = "zcenter", scale = "zscale"))
    for (a in Filter(Negate(is.null), parts)) {
      sc <- placement_scale(ev[[a$cov]][ok, , drop = FALSE], a$dim)
      step <- abs(ev[[a$mean]][ok, , drop = FALSE] - pl[[a$center]][ok, , drop = FALSE]) /
        pmax(sc[, 1], 1e-3)
      move[ok] <- pmax(move[ok], apply(step, 1L, max))
      pl[[a$center]][ok, ] <- ev[[a$mean]][ok, ]
      pl[[a$scale]][ok, ] <- sc
    }
    moving <- ok & move >= 0.1
    if (!any(moving)) break
  }
  pl
}

# Sites that did not settle, placed anew from three times their scale with a
# finer moment rule.  Where a step cuts through a posterior, a coarse moment
# rule can see a sliver of it and shrink the scale, round after round, to a
# fraction of the posterior's width; rules that narrow need far more nodes than
# the ladder has.  The new placement is taken where it settles, or where its
# error estimate is smaller.
widen_unsettled <- function(inp, pl, site_tol, threads) {
  bad <- which(!pl$converged)
  dims <- inp$p + inp$L
  if (!length(bad) || dims == 0L) return(pl)
  rl <- adaptive_rules(inp$p, inp$L)
  fine <- max(which(rl$orders <= c(33L, 25L, 9L, 7L, 5L)[min(dims, 5L)]))
  alt <- pl
  alt$scale[bad, ] <- 3 * pl$scale[bad, ]
  alt$zscale[bad, ] <- 3 * pl$zscale[bad, ]
  alt <- moment_rounds(inp, alt, bad, fine, fine, 6L, threads)
  cl <- climb_orders(inp, alt, bad, match(3L, rl$orders), site_tol, threads)
  take <- bad[is.finite(cl$err[bad]) & (cl$converged[bad] | cl$err[bad] < pl$err[bad])]
  take_placement(pl, alt, cl, take)
}

# Placement `pl` with the sites `take` moved to placement `alt` and to the
# orders, error estimates and settlement of the ladder climb `cl` on it.
take_placement <- function(pl, alt, cl, take) {
  if (!length(take)) return(pl)
  for (f in c("center", "scale", "zcenter", "zscale")) pl[[f]][take, ] <- alt[[f]][take, ]
  for (f in c("order", "err", "converged")) pl[[f]][take] <- cl[[f]][take]
  pl
}

# Orders of the sites `sites` on placement `pl`: each climbs the ladder from
# rung j0 until the rule two rungs up (about twice the nodes per dimension)
# agrees with it to site_tol (neighbouring orders can agree by chance on a
# step-like integrand); that rule is used and the difference is its error
# estimate.  A site that does not settle takes the largest rule.  Also returns
# the value at the chosen order.
climb_orders <- function(inp, pl, sites, j0, site_tol, threads) {
  n <- nrow(inp$Y)
  nr <- length(adaptive_rules(inp$p, inp$L)$orders)
  order <- rep(NA_integer_, n)
  err <- rep(NA_real_, n)
  converged <- rep(TRUE, n)
  lls <- matrix(NA_real_, n, nr)
  at <- function(j, who) {
    o <- integer(n)
    o[who] <- j
    adaptive_call(inp, pl, o, FALSE, threads)$logLi[who]
  }
  j <- j0
  lls[sites, j] <- at(j, sites)
  lls[sites, j + 1L] <- at(j + 1L, sites)
  active <- sites
  j <- j + 2L
  while (length(active) && j <= nr) {
    lls[active, j] <- at(j, active)
    diff <- abs(lls[active, j] - lls[active, j - 2L])
    ok <- is.finite(diff) & diff < site_tol
    done <- active[ok]
    order[done] <- j
    err[done] <- diff[ok]
    gone <- active[!is.finite(lls[active, j])]
    order[gone] <- j
    err[gone] <- Inf
    active <- setdiff(active, c(done, gone))
    j <- j + 1L
  }
  if (length(active)) {
    order[active] <- nr
    converged[active] <- FALSE
    err[active] <- abs(lls[active, nr] - lls[active, nr - 2L])
  }
  ll <- rep(NA_real_, n)
  ll[sites] <- lls[cbind(sites, order[sites])]
  list(order = order, err = err, converged = converged, ll = ll)
}

# A second look from the prior for two or more count factors: a product rule
# centred at 0 with unit scale sees a mode that the posterior-centred rule
# missed (a site whose outcomes disagree can have two).  A coarse rule of
# bounded order can also overshoot on a narrow posterior, so more mass on it is
# only a hint: such a site is placed anew from the prior rule's posterior
# moments and climbs the ladder there, and the new rule replaces the site's own
# only where it settles and finds more mass (or the site's own did not settle);
# a site settled on neither tries the prior-centred rules themselves.
second_look <- function(inp, pl, ll, site_tol, threads) {
  n <- nrow(inp$Y)
  p <- inp$p
  rl <- adaptive_rules(p, inp$L)
  # 17, 9 or 7 nodes per count dimension (for 2, 3, 4 and more factors), or
  # the largest rule below that when zero factors make the products too large
  j <- max(3L, max(which(rl$orders <= c(17L, 9L, 7L)[min(p, 4L) - 1L])))
  prior <- pl
  prior[c("center", "scale")] <- prior_placement(n, p)
  lp <- adaptive_call(inp, prior, rep(j, n), FALSE, threads)$logLi
  hint <- which(is.finite(lp) & lp > ll + max(10 * site_tol, 1e-3))
  pl$second_look <- rep(FALSE, n)
  if (!length(hint)) return(pl)
  mom <- max(which(rl$orders <= c(9L, 9L, 5L, 5L, 3L)[min(p + inp$L, 5L)]))
  alt <- moment_rounds(inp, prior, hint, j, mom, 6L, threads)
  cl <- climb_orders(inp, alt, hint, match(3L, rl$orders), site_tol, threads)
  gain <- cl$ll[hint] - ll[hint]
  take <- hint[cl$converged[hint] & is.finite(gain) &
                 (gain > max(10 * site_tol, 1e-3) | !pl$converged[hint])]
  # sites settled on neither: the prior-centred rules themselves, climbing
  # from the second look's order, where they settle
  rest <- setdiff(hint[!pl$converged[hint]], take)
  if (length(rest)) {
    clp <- climb_orders(inp, prior, rest, j - 2L, site_tol, threads)
    settled <- rest[clp$converged[rest]]
    pl <- take_placement(pl, prior, clp, settled)
    pl$second_look[settled] <- TRUE
  }
  pl <- take_placement(pl, alt, cl, take)
  pl$second_look[take] <- TRUE
  pl
}

# The rule of each site of a placement, in the factors' own coordinates: count
# nodes x (G x p) with weights w such that sum_g w_g F(x_g) integrates
# phi_p(f) F(f) df, and zero nodes v (B x L) with weights u likewise; the rule
# the fit's evaluator uses at site i.
fit_site_rules <- function(pl, p, L) {
  rl <- adaptive_rules(p, L)
  n <- length(pl$order)
  if (!is.null(pl$rules)) {
    return(lapply(seq_len(n), function(i) {
      zr <- if (L == 0L) list(x = matrix(0, 1L, 0L), w = 1) else {
        S <- matrix(pl$zscale[i, ], L, L)
        r <- pl$zrules[[i]]
        x <- sweep(r$z %*% t(S), 2L, pl$zcenter[i, ], `+`)
        list(x = x, w = exp(log(r$w) + sum(log(abs(diag(S)))) +
                              0.5 * (rowSums(r$z^2) - rowSums(x^2))))
      }
      list(x = pl$rules[[i]]$z, w = pl$rules[[i]]$w, v = zr$x, u = zr$w)
    }))
  }
  move <- function(r, c, S, dim) {
    if (dim == 0L) return(list(x = matrix(0, 1L, 0L), w = 1))
    S <- matrix(S, dim, dim)
    x <- sweep(r$z %*% t(S), 2L, c, `+`)
    lw <- log(r$w) + sum(log(abs(diag(S)))) + 0.5 * (rowSums(r$z^2) - rowSums(x^2))
    list(x = x, w = exp(lw))
  }
  lapply(seq_len(n), function(i) {
    j <- pl$order[i]
    cr <- move(rl$count[[j]], pl$center[i, ], pl$scale[i, ], p)
    zr <- move(rl$zero[[j]], pl$zcenter[i, ], pl$zscale[i, ], L)
    list(x = cr$x, w = cr$w, v = zr$x, u = zr$w)
  })
}
