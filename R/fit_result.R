# Assemble a travo_fit object from the estimate: signs of the factors, the
# Hessian and covariance, named coefficients, fitted values, posterior scores,
# the model at the estimate and the quasi-Monte-Carlo check.

# Flip factor columns so that the diagonal of the loadings is positive, and a
# random site effect's lambda positive (the likelihood is invariant under a
# sign change of one factor).
flip_signs <- function(theta, setup) {
  par <- unpack_theta(theta, setup)
  V <- par$V
  for (j in seq_len(setup$p)) if (V[j, j] < 0) V[, j] <- -V[, j]
  VR <- par$VR
  if (setup$zero == "factor")
    for (l in seq_len(setup$L)) if (VR[l, l] < 0) VR[, l] <- -VR[, l]
  pack_theta(setup, par$beta, par$logphi, V, par$gamma, VR, par$site,
             if (!is.null(par$u)) abs(par$u))
}

# Hessian of the log-likelihood by central differences of the analytic gradient,
# on the objective's current placement.  The cells depend on the mean and
# dispersion parameters only: the objective keeps them while the loading and
# zero-part columns are differenced.  An objective that evaluates several
# points at once (one process) builds each site's node cell tables once for all
# columns.
fit_hessian <- function(theta, obj) {
  P <- length(theta)
  H <- matrix(0, P, P)
  setup <- obj$setup
  cols <- c(setup$layout$beta, setup$layout$logphi, setup$layout$site)
  ord <- c(setdiff(seq_len(P), cols), cols)
  h <- 1e-4 * pmax(1, abs(theta))
  shifted <- function(j, s) {
    x <- theta
    x[j] <- x[j] + s * h[j]
    x
  }
  if (!is.null(obj$grads)) {
    pts <- unlist(lapply(ord, function(j) list(shifted(j, 1), shifted(j, -1))),
                  recursive = FALSE)
    g <- obj$grads(pts, theta)
    for (a in seq_along(ord))
      H[, ord[a]] <- (g[[2 * a - 1]] - g[[2 * a]]) / (2 * h[ord[a]])
  } else {
    for (j in ord)
      H[, j] <- (obj$eval(shifted(j, 1), TRUE)$grad - obj$eval(shifted(j, -1), TRUE)$grad) /
        (2 * h[j])
  }
  (H + t(H)) / 2
}

# Names of the natural parameters, in the order of coef().
coef_names <- function(setup) {
  y <- colnames(setup$Y)
  nm <- c(paste0(rep(y, each = ncol(setup$X)), ":", colnames(setup$X)),
          paste0("log_phi:", y))
  if (setup$p > 0L) {
    idx <- which(setup$psi_free, arr.ind = TRUE)
    nm <- c(nm, sprintf("Psi[%s,%d]", y[idx[, 1]], idx[, 2]))
  }
  if (setup$zero != "none") {
    yz <- y[setup$zi]
    nm <- c(nm, paste0("zero:", rep(yz, each = ncol(setup$Z)), ":", colnames(setup$Z)))
  }
  if (setup$zero == "factor") {
    idx <- which(setup$rho_free, arr.ind = TRUE)
    nm <- c(nm, sprintf("Rho[%s,%d]", y[setup$zi][idx[, 1]], idx[, 2]))
  }
  if (length(setup$layout$site)) nm <- c(nm, paste0("site:", setup_site_labels(setup)[-1L]))
  if (length(setup$layout$lambda)) nm <- c(nm, "site_variance")
  nm
}

# Labels of the sites of a fit from its set-up: row names of Y, else row
# numbers in Y.
setup_site_labels <- function(setup) {
  if (!is.null(setup$row_names)) setup$row_names[setup$rows] else as.character(setup$rows)
}

# Natural parameters (coef order) from theta, and the Jacobian of that map.
natural_coef <- function(theta, setup) {
  par <- unpack_theta(theta, setup)
  ix <- setup$layout
  est <- c(par$beta, par$logphi)
  if (setup$p > 0L) est <- c(est, par$Psi[setup$psi_free])
  if (setup$zero != "none") est <- c(est, par$gamma)
  if (setup$zero == "factor") est <- c(est, par$Rho[setup$rho_free])
  if (length(ix$site)) est <- c(est, par$site[-1L])
  # a random site effect's variance on the latent scale, lambda^2
  if (length(ix$lambda)) est <- c(est, par$lambda^2)
  J <- diag(length(theta))
  ball_jac <- function(V, free, idx, scale = 1) {
    # d Psi_k / d v_k = c (h I - h^3 v v^T) on the free entries of each row
    for (k in seq_len(nrow(V))) {
      js <- which(free[k, ])
      if (!length(js)) next
      v <- V[k, ]
      h <- 1 / sqrt(1 + sum(v^2))
      Jk <- setup$max_norm * (h * diag(length(v)) - h^3 * tcrossprod(v))
      pos <- match(k + (js - 1L) * nrow(V), which(free))
      J[idx[pos], idx[pos]] <<- scale * Jk[js, js, drop = FALSE]
    }
  }
  if (length(ix$lambda)) {
    # Psi = s B with s = sqrt(1 - lambda^2): d Psi / d V = s dB / dV and
    # d Psi / du = B ds/du; d lambda^2 / du = 2 lambda dlambda/du
    dl <- setup$max_norm * (1 - tanh(par$u)^2)
    s <- sqrt(1 - par$lambda^2)
    if (setup$p > 0L) {
      ball_jac(par$V, setup$psi_free, ix$psi, s)
      J[ix$psi, ix$lambda] <- par$B[setup$psi_free] * (-par$lambda / s) * dl
    }
    J[ix$lambda, ix$lambda] <- 2 * par$lambda * dl
  } else if (setup$p > 0L) ball_jac(par$V, setup$psi_free, ix$psi)
  if (setup$zero == "factor") ball_jac(par$VR, setup$rho_free, ix$rho)
  list(est = est, J = J, par = par)
}

# Entries of theta of the loading rows that sit at the bound: an entry of the
# unconstrained row at the box edge, or a row norm within 0.1% of the cap.
bound_theta <- function(theta, setup) {
  par <- unpack_theta(theta, setup)
  out <- integer(0)
  at <- function(V, P, free, idx, bound) {
    rows <- which(sqrt(rowSums(P^2)) > 0.999 * setup$max_norm |
                    apply(abs(V) >= 0.999 * bound, 1L, any))
    lin <- which(free)
    idx[((lin - 1L) %% nrow(P) + 1L) %in% rows]
  }
  if (setup$p > 0L) out <- at(par$V, par$Psi, setup$psi_free, setup$layout$psi, loading_bound)
  if (setup$zero == "factor")
    out <- c(out, at(par$VR, par$Rho, setup$rho_free, setup$layout$rho, zero_loading_bound))
  if (length(setup$layout$lambda) &&
      (abs(par$u) >= 0.999 * site_loading_bound || abs(par$lambda) > 0.999 * setup$max_norm))
    out <- c(out, setup$layout$lambda)
  out
}

# Covariance of the natural parameters from the Hessian H in theta: J (-H)^-1 J'
# over the parameters that keep a standard error.  Parameters at a bound have
# none.  Where the rest of -H is not positive definite, the parameter that
# weighs most in its flattest direction is held fixed, one at a time, until it
# is: only those lose their standard errors.  The reasons come back as the
# attribute "na_reason" (named by position).
fit_vcov <- function(H, J, fixed) {
  P <- nrow(H)
  reason <- character(P)
  reason[fixed] <- "at bound"
  free <- setdiff(seq_len(P), fixed)
  repeat {
    if (!length(free)) break
    A <- -H[free, free, drop = FALSE]
    ch <- if (all(is.finite(A))) tryCatch(chol(A), error = function(e) NULL) else NULL
    if (!is.null(ch)) {
      e <- eigen(A, symmetric = TRUE, only.values = TRUE)$values
      if (min(e) > 1e-8 * max(e)) break
    }
    if (!all(is.finite(A))) {
      bad <- free[which(!is.finite(diag(A)) | rowSums(!is.finite(A)) > 0)[1]]
    } else {
      e <- eigen(A, symmetric = TRUE)
      v <- e$vectors[, length(e$values)]
      bad <- free[which.max(abs(v))]
    }
    reason[bad] <- "flat or curved the wrong way"
    free <- setdiff(free, bad)
  }
  Vt <- matrix(NA_real_, P, P)
  if (length(free)) Vt[free, free] <- chol2inv(chol(-H[free, free, drop = FALSE]))
  Vt0 <- Vt
  Vt0[is.na(Vt0)] <- 0
  vc <- J %*% Vt0 %*% t(J)
  lost <- which(nzchar(reason))
  # J is block-diagonal over loading rows, so a lost parameter only touches its
  # row (a random site effect's u also reaches the count loadings, through
  # their shrinkage sqrt(1 - lambda^2))
  vc[lost, ] <- NA
  vc[, lost] <- NA
  structure(vc, na_reason = reason, free = free)
}

# Names of the loading rows (count and zero) at the bound.
at_bound <- function(theta, setup, Psi, Rho) {
  b <- bound_theta(theta, setup)
  out <- character(0)
  if (length(setup$layout$lambda) && any(b == setup$layout$lambda)) out <- c(out, "site_variance")
  if (setup$p > 0L) {
    rows <- unique(row(setup$psi_free)[setup$psi_free][match(b[b %in% setup$layout$psi], setup$layout$psi)])
    if (length(rows)) out <- c(out, paste0("Psi[", rownames(Psi)[sort(rows)], "]"))
  }
  if (setup$zero == "factor") {
    rows <- unique(row(setup$rho_free)[setup$rho_free][match(b[b %in% setup$layout$rho], setup$layout$rho)])
    if (length(rows)) out <- c(out, paste0("Rho[", rownames(Rho)[sort(rows)], "]"))
  }
  out
}

# Quasi-Monte-Carlo check of the quadrature on at most 200 sites (spread over
# the data): the sum of their log-likelihoods both ways.
qmc_check <- function(model, setup, logLi, control, cluster) {
  n <- setup$n
  idx <- if (n <= 200L) seq_len(n) else unique(round(seq(1, n, length.out = 200L)))
  q <- travo_loglik(model_rows(model, idx), setup$Y[idx, , drop = FALSE], "qmc",
                    control = travo_control(points = 1024L, shifts = 8L, seed = control$seed,
                                            threads = control$threads),
                    cluster = if (length(idx) < n) NULL else cluster)
  list(sites = length(idx), logLik = q$logLik, se = q$se, quadrature = sum(logLi[idx]))
}

finish_fit <- function(setup, est, control, call, handle) {
  theta <- flip_signs(est$theta, setup)
  obj <- make_objective(setup, handle)
  pl <- obj$place(theta, fresh = TRUE)
  ev <- obj$eval(theta, TRUE, rows = TRUE)
  nc <- natural_coef(theta, setup)
  names(nc$est) <- coef_names(setup)
  P <- length(theta)
  vc <- matrix(NA_real_, P, P)
  na_reason <- rep("not computed", P)
  fixed <- bound_theta(theta, setup)
  dec <- NA_real_
  if (control$hessian) {
    H <- fit_hessian(theta, obj)
    vc <- fit_vcov(H, nc$J, fixed)
    na_reason <- attr(vc, "na_reason")
    free <- attr(vc, "free")
    attr(vc, "na_reason") <- attr(vc, "free") <- NULL
    # Newton decrement over the free parameters: how far the log-likelihood
    # could still rise from the estimate
    g <- ev$grad[free]
    if (length(free) && all(is.finite(g)))
      dec <- sum(g * solve(-H[free, free, drop = FALSE], g)) / 2
  }
  names(na_reason) <- names(nc$est)
  dimnames(vc) <- list(names(nc$est), names(nc$est))
  par <- nc$par
  y <- colnames(setup$Y)
  n <- setup$n
  K <- setup$K
  beta <- par$beta
  dimnames(beta) <- list(colnames(setup$X), y)
  phi <- stats::setNames(exp(par$logphi), y)
  Psi <- par$Psi
  dimnames(Psi) <- list(y, if (setup$p) paste0("F", seq_len(setup$p)) else NULL)
  mu <- ev$mu
  dimnames(mu) <- list(rownames(setup$Y), y)
  zprob <- matrix(0, n, K, dimnames = dimnames(mu))
  model_args <- list(family = setup$family, mu = unname(mu), phi = unname(phi),
                     var_power = setup$var_power, d = setup$d,
                     Psi = if (latent_dims(setup)) unname(par$Psi_ext) else matrix(0, K, 1L))
  gamma <- Rho <- NULL
  if (setup$zero != "none") {
    gamma <- par$gamma
    dimnames(gamma) <- list(colnames(setup$Z), y[setup$zi])
    etaz <- setup$Z %*% par$gamma
    if (setup$zero == "fixed") {
      zprob[, setup$zi] <- setup$link$linkinv(etaz)
      model_args$zero_prob <- unname(zprob)
    } else {
      zprob[, setup$zi] <- stats::pnorm(etaz, lower.tail = FALSE)
      Rho <- par$Rho
      dimnames(Rho) <- list(y[setup$zi], paste0("Z", seq_len(setup$L)))
      thr <- matrix(0, n, K)
      thr[, setup$zi] <- etaz
      model_args$Rho <- unname(Rho)
      model_args$zero_row <- cumsum(setup$zi) * setup$zi
      model_args$zero_threshold <- thr
    }
  }
  model <- do.call(travo_model, model_args)
  last <- est$last
  conv <- list(code = last$convergence, message = last$message, iterations = last$iterations,
               evaluations = last$evaluations, rounds = last$rounds, decrement = dec)
  # nlminb's singular or false convergence (codes 7, 8) at a point where the
  # Newton decrement is negligible is an optimum reached at the limit of the
  # objective's precision, not a stop short of it
  at_limit <- last$convergence %in% c(7L, 8L) && is.finite(dec) && dec < 1e-3
  if (!identical(last$convergence, 0L) && !at_limit)
    warning(sprintf(paste("The optimiser stopped before converging (%s); raise",
                          "travo_fit_control(maxit =) or try other starts."), last$message),
            call. = FALSE)
  else if (is.finite(dec) && dec > max(0.05, control$tol))
    warning(sprintf(paste("The gradient at the estimate is not small: the log-likelihood",
                          "could still rise by about %.2g; the estimate may be short of the",
                          "maximum."), dec), call. = FALSE)
  accuracy <- list(err = pl$err, max_err = pl$max_err, unsettled = pl$unsettled,
                   nodes = pl$nodes / max(pl$sites, 1), site_tol = setup$site_tol,
                   rounds = last$rounds)
  if (pl$unsettled > 0)
    warning(sprintf(paste("The quadrature of %d site%s did not settle on the largest rule;",
                          "their error estimates add up to %.2g."), pl$unsettled,
                    if (pl$unsettled == 1) "" else "s", pl$err), call. = FALSE)
  # with two or more latent dimensions the posterior-centred rules are verified
  # up to row norms of 0.95; beyond, their error estimates can miss errors of
  # up to 1e-2 per site, so the estimate says so
  norms <- if (latent_dims(setup) >= 2L) sqrt(rowSums(par$Psi_ext^2)) else numeric(0)
  over <- sum(norms > 0.9501)
  if (over > 0)
    warning(sprintf(paste("%d loading row%s of norm above 0.95 (largest %.4f): with two or more",
                          "factors the site rules there can miss by up to 1e-2 per site",
                          "without their error estimates showing it; the quasi-Monte-Carlo",
                          "check (check_qmc) is the independent test."),
                    over, if (over == 1) "" else "s", max(norms)), call. = FALSE)
  qmc <- NULL
  if (control$check_qmc && (latent_dims(setup) > 0L || setup$L > 0L) && setup$L <= 1L) {
    qmc <- qmc_check(model, setup, ev$logLi, control, if (is.null(handle)) NULL else handle$cl)
    if (abs(qmc$logLik - qmc$quadrature) > 4 * qmc$se + control$tol)
      warning(sprintf(paste("The log-likelihood of %d sites, %.3f, and its quasi-Monte-Carlo",
                            "check %.3f (se %.3f) disagree."), qmc$sites, qmc$quadrature,
                      qmc$logLik, qmc$se), call. = FALSE)
  }
  sp <- split_scores(ev$scores, ev$scores_cov, setup, par$lambda)
  scores <- sp$scores
  dimnames(scores) <- list(rownames(setup$Y), colnames(Psi))
  fitted <- (1 - zprob) * mu
  structure(list(
    call = call, coefficients = nc$est, vcov = vc, theta = theta, na_reason = na_reason,
    beta = beta, phi = phi, Psi = Psi, gamma = gamma, Rho = Rho,
    family = stats::setNames(setup$family, y), var_power = stats::setNames(setup$var_power, y),
    d = setup$d, n_factors = setup$p, zero = setup$zero,
    zero_link = if (setup$zero == "fixed") setup$zero_link else NULL,
    n_zero_factors = setup$L, zero_outcomes = y[setup$zi],
    logLik = ev$value, df = P, nobs = n, accuracy = accuracy, placement = obj$placement(),
    qmc = qmc, hessian_ok = if (control$hessian) !any(nzchar(na_reason[setdiff(seq_len(P), fixed)])) else NA,
    at_bound = at_bound(theta, setup, Psi, Rho),
    scores = scores, scores_cov = sp$scores_cov,
    zero_scores = if (setup$L) ev$zero_scores else NULL,
    mu = mu, zero_prob = zprob, fitted.values = fitted, logLi = ev$logLi,
    Y = setup$Y, rows = setup$rows, dropped = setup$dropped, model = model,
    setup_par = list(beta = par$beta, logphi = par$logphi, gamma = par$gamma, site = par$site,
                     u = par$u),
    site_effect = setup$site_effect,
    site_effects = if (!is.null(par$site)) stats::setNames(par$site, setup_site_labels(setup))
                   else if (!is.null(sp$site)) stats::setNames(sp$site, setup_site_labels(setup)),
    site_effects_sd = if (!is.null(sp$site_sd)) stats::setNames(sp$site_sd, setup_site_labels(setup)),
    site_variance = if (!is.null(par$lambda)) par$lambda^2,
    setup = setup, control = control, stages = est$stages, convergence = conv),
    class = "travo_fit")
}

# The evaluator's posterior means (n x q) and covariances (n x q^2, by columns)
# over the q latent dimensions, split into the count factors' (the first p) and,
# with a random site effect, the site's own effect on the latent scale,
# lambda g_i: its posterior mean and standard deviation.
split_scores <- function(S, C, setup, lambda) {
  p <- setup$p
  q <- latent_dims(setup)
  if (q == p) return(list(scores = S, scores_cov = C))
  keep <- as.vector(outer(seq_len(p), (seq_len(p) - 1L) * q, `+`))
  list(scores = S[, seq_len(p), drop = FALSE], scores_cov = C[, keep, drop = FALSE],
       site = lambda * S[, q], site_sd = lambda * sqrt(pmax(C[, q * q], 0)))
}
