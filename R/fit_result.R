# Assemble a travo_fit object from the estimate: signs of the factors, the
# Hessian and covariance, named coefficients, fitted values, posterior scores,
# the model at the estimate and the quasi-Monte-Carlo check.

# Flip factor columns so that the diagonal of the loadings is positive (the
# likelihood is invariant under a sign change of one factor).
flip_signs <- function(theta, spec) {
  par <- unpack_theta(theta, spec)
  V <- par$V
  for (j in seq_len(spec$p)) if (V[j, j] < 0) V[, j] <- -V[, j]
  VR <- par$VR
  if (spec$zero == "factor")
    for (l in seq_len(spec$L)) if (VR[l, l] < 0) VR[, l] <- -VR[, l]
  pack_theta(spec, par$beta, par$logphi, V, par$gamma, VR)
}

# Hessian of the log-likelihood by central differences of the analytic gradient.
fit_hessian <- function(theta, spec, rule) {
  P <- length(theta)
  H <- matrix(0, P, P)
  for (j in seq_len(P)) {
    h <- 1e-4 * max(1, abs(theta[j]))
    up <- dn <- theta
    up[j] <- up[j] + h
    dn[j] <- dn[j] - h
    H[, j] <- (fit_loglik(up, spec, rule, TRUE)$grad - fit_loglik(dn, spec, rule, TRUE)$grad) / (2 * h)
  }
  (H + t(H)) / 2
}

# Names of the natural parameters, in the order of coef().
coef_names <- function(spec) {
  y <- colnames(spec$Y)
  nm <- c(paste0(rep(y, each = ncol(spec$X)), ":", colnames(spec$X)),
          paste0("log_phi:", y))
  if (spec$p > 0L) {
    idx <- which(spec$psi_free, arr.ind = TRUE)
    nm <- c(nm, sprintf("Psi[%s,%d]", y[idx[, 1]], idx[, 2]))
  }
  if (spec$zero != "none") {
    yz <- y[spec$zi]
    nm <- c(nm, paste0("zero:", rep(yz, each = ncol(spec$Z)), ":", colnames(spec$Z)))
  }
  if (spec$zero == "factor") {
    idx <- which(spec$rho_free, arr.ind = TRUE)
    nm <- c(nm, sprintf("Rho[%s,%d]", y[spec$zi][idx[, 1]], idx[, 2]))
  }
  nm
}

# Natural parameters (coef order) from theta, and the Jacobian of that map.
natural_coef <- function(theta, spec) {
  par <- unpack_theta(theta, spec)
  ix <- spec$layout
  est <- c(par$beta, par$logphi)
  if (spec$p > 0L) est <- c(est, par$Psi[spec$psi_free])
  if (spec$zero != "none") est <- c(est, par$gamma)
  if (spec$zero == "factor") est <- c(est, par$Rho[spec$rho_free])
  J <- diag(length(theta))
  ball_jac <- function(V, free, idx) {
    # d Psi_k / d v_k = c (h I - h^3 v v^T) on the free entries of each row
    for (k in seq_len(nrow(V))) {
      js <- which(free[k, ])
      if (!length(js)) next
      v <- V[k, ]
      h <- 1 / sqrt(1 + sum(v^2))
      Jk <- spec$max_norm * (h * diag(length(v)) - h^3 * tcrossprod(v))
      pos <- match(k + (js - 1L) * nrow(V), which(free))
      J[idx[pos], idx[pos]] <<- Jk[js, js, drop = FALSE]
    }
  }
  if (spec$p > 0L) ball_jac(par$V, spec$psi_free, ix$psi)
  if (spec$zero == "factor") ball_jac(par$VR, spec$rho_free, ix$rho)
  list(est = est, J = J, par = par)
}

# Entries of theta of the loading rows that sit at the norm cap, where the ball
# map is flat and the likelihood has no curvature left.
bound_theta <- function(theta, spec) {
  par <- unpack_theta(theta, spec)
  out <- integer(0)
  at <- function(P, free, idx) {
    rows <- which(sqrt(rowSums(P^2)) > 0.99 * spec$max_norm)
    lin <- which(free)
    idx[((lin - 1L) %% nrow(P) + 1L) %in% rows]
  }
  if (spec$p > 0L) out <- at(par$Psi, spec$psi_free, spec$layout$psi)
  if (spec$zero == "factor") out <- c(out, at(par$Rho, spec$rho_free, spec$layout$rho))
  out
}

# Covariance of the natural parameters from the Hessian H in theta: J (-H)^-1 J'.
# Where -H is not positive definite, loading rows at the cap are held fixed
# (their standard errors are NA) and the rest is tried again.
fit_vcov <- function(H, J, fixed) {
  P <- nrow(H)
  vc <- matrix(NA_real_, P, P)
  ch <- tryCatch(chol(-H), error = function(e) NULL)
  if (!is.null(ch)) return(structure(J %*% chol2inv(ch) %*% t(J), ok = TRUE))
  free <- setdiff(seq_len(P), fixed)
  if (length(fixed) && length(free)) {
    ch <- tryCatch(chol(-H[free, free, drop = FALSE]), error = function(e) NULL)
    if (!is.null(ch)) {
      Vt <- matrix(0, P, P)
      Vt[free, free] <- chol2inv(ch)
      vc <- J %*% Vt %*% t(J)
      vc[fixed, ] <- NA
      vc[, fixed] <- NA
      return(structure(vc, ok = TRUE))
    }
  }
  warning("The Hessian at the estimate is not negative definite; standard errors are NA.",
          call. = FALSE)
  structure(vc, ok = FALSE)
}

# Names of the loading rows (count and zero) within 1% of the cap.
at_bound <- function(Psi, Rho, cap) {
  near <- function(P, tag) {
    if (is.null(P) || !ncol(P)) return(character(0))
    hit <- sqrt(rowSums(P^2)) > 0.99 * cap
    if (any(hit)) paste0(tag, "[", rownames(P)[hit], "]") else character(0)
  }
  c(near(Psi, "Psi"), near(Rho, "Rho"))
}

finish_fit <- function(spec, est, control, call) {
  theta <- flip_signs(est$theta, spec)
  rule <- est$rule
  ev <- fit_loglik(theta, spec, rule, TRUE)
  nc <- natural_coef(theta, spec)
  names(nc$est) <- coef_names(spec)
  P <- length(theta)
  vc <- matrix(NA_real_, P, P)
  hess_ok <- NA
  if (control$hessian) {
    H <- fit_hessian(theta, spec, rule)
    vc <- fit_vcov(H, nc$J, bound_theta(theta, spec))
    hess_ok <- attr(vc, "ok")
    attr(vc, "ok") <- NULL
  }
  dimnames(vc) <- list(names(nc$est), names(nc$est))
  par <- nc$par
  y <- colnames(spec$Y)
  n <- spec$n
  K <- spec$K
  beta <- par$beta
  dimnames(beta) <- list(colnames(spec$X), y)
  phi <- stats::setNames(exp(par$logphi), y)
  Psi <- par$Psi
  dimnames(Psi) <- list(y, if (spec$p) paste0("F", seq_len(spec$p)) else NULL)
  mu <- ev$mu
  dimnames(mu) <- list(rownames(spec$Y), y)
  zprob <- matrix(0, n, K, dimnames = dimnames(mu))
  model_args <- list(family = spec$family, mu = mu, phi = unname(phi),
                     var_power = spec$var_power, d = spec$d,
                     Psi = if (spec$p) unname(Psi) else matrix(0, K, 1L))
  gamma <- Rho <- NULL
  if (spec$zero != "none") {
    gamma <- par$gamma
    dimnames(gamma) <- list(colnames(spec$Z), y[spec$zi])
    etaz <- spec$Z %*% par$gamma
    if (spec$zero == "fixed") {
      zprob[, spec$zi] <- spec$link$linkinv(etaz)
      model_args$zero_prob <- unname(zprob)
    } else {
      zprob[, spec$zi] <- stats::pnorm(etaz, lower.tail = FALSE)
      Rho <- par$Rho
      dimnames(Rho) <- list(y[spec$zi], paste0("Z", seq_len(spec$L)))
      thr <- matrix(0, n, K)
      thr[, spec$zi] <- etaz
      model_args$Rho <- unname(Rho)
      model_args$zero_row <- cumsum(spec$zi) * spec$zi
      model_args$zero_threshold <- thr
    }
  }
  model <- do.call(travo_model, model_args)
  acc <- est$accuracy
  # the reported value: the estimate on the next finer grid, when it fits
  logLik <- ev$value
  grows <- spec$p > 0L || spec$zero == "factor"
  fr <- finer_rule(spec, est$nodes, est$zero_nodes)
  if (grows && fr$size <= control$max_grid) {
    logLik <- fit_loglik(theta, spec, fr, FALSE)$value
    acc <- rbind(acc, data.frame(nodes = est$nodes, zero_nodes = est$zero_nodes,
                                 logLik = ev$value, logLik_finer = logLik))
  }
  qmc <- NULL
  if (control$check_qmc && spec$p > 0L && spec$L <= 1L) {
    q <- travo_loglik(model, spec$Y, "qmc",
                      control = travo_control(points = 1024L, shifts = 8L, seed = control$seed,
                                              threads = control$threads))
    qmc <- list(logLik = q$logLik, se = q$se)
    if (abs(q$logLik - logLik) > 4 * q$se + control$tol)
      warning(sprintf(paste("The grid log-likelihood %.3f and its quasi-Monte-Carlo check",
                            "%.3f (se %.3f) disagree; raise 'nodes' or lower 'max_norm'."),
                      logLik, q$logLik, q$se), call. = FALSE)
  }
  scores <- ev$scores
  dimnames(scores) <- list(rownames(spec$Y), colnames(Psi))
  fitted <- (1 - zprob) * mu
  structure(list(
    call = call, coefficients = nc$est, vcov = vc, theta = theta,
    beta = beta, phi = phi, Psi = Psi, gamma = gamma, Rho = Rho,
    family = stats::setNames(spec$family, y), var_power = stats::setNames(spec$var_power, y),
    d = spec$d, n_factors = spec$p, zero = spec$zero,
    zero_link = if (spec$zero == "fixed") spec$zero_link else NULL,
    n_zero_factors = spec$L, zero_outcomes = y[spec$zi],
    logLik = logLik, logLik_grid = ev$value, df = P, nobs = n,
    accuracy = acc, refined = est$refined, nodes = est$nodes, zero_nodes = est$zero_nodes,
    qmc = qmc, hessian_ok = hess_ok,
    at_bound = at_bound(Psi, Rho, spec$max_norm),
    scores = scores, zero_scores = if (spec$L) ev$zero_scores else NULL,
    mu = mu, zero_prob = zprob, fitted.values = fitted, logLi = ev$logLi,
    Y = spec$Y, rows = spec$rows, dropped = spec$dropped, model = model,
    spec_par = list(beta = par$beta, logphi = par$logphi, gamma = par$gamma),
    spec = spec, rule = rule, control = control, stages = est$stages,
    convergence = Filter(is.list, est$stages)[[length(Filter(is.list, est$stages))]]),
    class = "travo_fit")
}
