# Assemble a travo_fit object from the estimate: signs of the factors, the
# Hessian and covariance, named coefficients, fitted values, posterior scores,
# the model at the estimate and the quasi-Monte-Carlo check.

# Flip factor columns so that the diagonal of the loadings is positive (the
# likelihood is invariant under a sign change of one factor).
flip_signs <- function(theta, setup) {
  par <- unpack_theta(theta, setup)
  V <- par$V
  for (j in seq_len(setup$p)) if (V[j, j] < 0) V[, j] <- -V[, j]
  VR <- par$VR
  if (setup$zero == "factor")
    for (l in seq_len(setup$L)) if (VR[l, l] < 0) VR[, l] <- -VR[, l]
  pack_theta(setup, par$beta, par$logphi, V, par$gamma, VR)
}

# Hessian of the log-likelihood by central differences of the analytic gradient.
fit_hessian <- function(theta, setup, rule) {
  P <- length(theta)
  H <- matrix(0, P, P)
  for (j in seq_len(P)) {
    h <- 1e-4 * max(1, abs(theta[j]))
    up <- dn <- theta
    up[j] <- up[j] + h
    dn[j] <- dn[j] - h
    H[, j] <- (fit_loglik(up, setup, rule, TRUE)$grad - fit_loglik(dn, setup, rule, TRUE)$grad) / (2 * h)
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
  nm
}

# Natural parameters (coef order) from theta, and the Jacobian of that map.
natural_coef <- function(theta, setup) {
  par <- unpack_theta(theta, setup)
  ix <- setup$layout
  est <- c(par$beta, par$logphi)
  if (setup$p > 0L) est <- c(est, par$Psi[setup$psi_free])
  if (setup$zero != "none") est <- c(est, par$gamma)
  if (setup$zero == "factor") est <- c(est, par$Rho[setup$rho_free])
  J <- diag(length(theta))
  ball_jac <- function(V, free, idx) {
    # d Psi_k / d v_k = c (h I - h^3 v v^T) on the free entries of each row
    for (k in seq_len(nrow(V))) {
      js <- which(free[k, ])
      if (!length(js)) next
      v <- V[k, ]
      h <- 1 / sqrt(1 + sum(v^2))
      Jk <- setup$max_norm * (h * diag(length(v)) - h^3 * tcrossprod(v))
      pos <- match(k + (js - 1L) * nrow(V), which(free))
      J[idx[pos], idx[pos]] <<- Jk[js, js, drop = FALSE]
    }
  }
  if (setup$p > 0L) ball_jac(par$V, setup$psi_free, ix$psi)
  if (setup$zero == "factor") ball_jac(par$VR, setup$rho_free, ix$rho)
  list(est = est, J = J, par = par)
}

# Entries of theta of the loading rows that sit at the norm cap, where the ball
# map is flat and the likelihood has no curvature left.
bound_theta <- function(theta, setup) {
  par <- unpack_theta(theta, setup)
  out <- integer(0)
  at <- function(P, free, idx) {
    rows <- which(sqrt(rowSums(P^2)) > 0.99 * setup$max_norm)
    lin <- which(free)
    idx[((lin - 1L) %% nrow(P) + 1L) %in% rows]
  }
  if (setup$p > 0L) out <- at(par$Psi, setup$psi_free, setup$layout$psi)
  if (setup$zero == "factor") out <- c(out, at(par$Rho, setup$rho_free, setup$layout$rho))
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

finish_fit <- function(setup, est, control, call) {
  theta <- flip_signs(est$theta, setup)
  rule <- est$rule
  ev <- fit_loglik(theta, setup, rule, TRUE, rows = TRUE)
  nc <- natural_coef(theta, setup)
  names(nc$est) <- coef_names(setup)
  P <- length(theta)
  vc <- matrix(NA_real_, P, P)
  hess_ok <- NA
  if (control$hessian) {
    H <- fit_hessian(theta, setup, rule)
    vc <- fit_vcov(H, nc$J, bound_theta(theta, setup))
    hess_ok <- attr(vc, "ok")
    attr(vc, "ok") <- NULL
  }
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
  model_args <- list(family = setup$family, mu = mu, phi = unname(phi),
                     var_power = setup$var_power, d = setup$d,
                     Psi = if (setup$p) unname(Psi) else matrix(0, K, 1L))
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
  acc <- est$accuracy
  # the reported value: the estimate on the next finer grid, when it fits
  logLik <- ev$value
  grows <- setup$p > 0L || setup$zero == "factor"
  fr <- finer_rule(setup, est$nodes, est$zero_nodes)
  if (grows && fr$size <= control$max_grid) {
    logLik <- fit_loglik(theta, setup, fr, FALSE)$value
    acc <- rbind(acc, data.frame(nodes = est$nodes, zero_nodes = est$zero_nodes,
                                 logLik = ev$value, logLik_finer = logLik))
  }
  qmc <- NULL
  if (control$check_qmc && setup$p > 0L && setup$L <= 1L) {
    q <- travo_loglik(model, setup$Y, "qmc",
                      control = travo_control(points = 1024L, shifts = 8L, seed = control$seed,
                                              threads = control$threads),
                      cluster = if (is.null(setup$cluster)) NULL else setup$cluster$cl)
    qmc <- list(logLik = q$logLik, se = q$se)
    if (abs(q$logLik - logLik) > 4 * q$se + control$tol)
      warning(sprintf(paste("The grid log-likelihood %.3f and its quasi-Monte-Carlo check",
                            "%.3f (se %.3f) disagree; raise 'nodes' or lower 'max_norm'."),
                      logLik, q$logLik, q$se), call. = FALSE)
  }
  scores <- ev$scores
  dimnames(scores) <- list(rownames(setup$Y), colnames(Psi))
  fitted <- (1 - zprob) * mu
  structure(list(
    call = call, coefficients = nc$est, vcov = vc, theta = theta,
    beta = beta, phi = phi, Psi = Psi, gamma = gamma, Rho = Rho,
    family = stats::setNames(setup$family, y), var_power = stats::setNames(setup$var_power, y),
    d = setup$d, n_factors = setup$p, zero = setup$zero,
    zero_link = if (setup$zero == "fixed") setup$zero_link else NULL,
    n_zero_factors = setup$L, zero_outcomes = y[setup$zi],
    logLik = logLik, logLik_grid = ev$value, df = P, nobs = n,
    accuracy = acc, refined = est$refined, nodes = est$nodes, zero_nodes = est$zero_nodes,
    qmc = qmc, hessian_ok = hess_ok,
    at_bound = at_bound(Psi, Rho, setup$max_norm),
    scores = scores, zero_scores = if (setup$L) ev$zero_scores else NULL,
    mu = mu, zero_prob = zprob, fitted.values = fitted, logLi = ev$logLi,
    Y = setup$Y, rows = setup$rows, dropped = setup$dropped, model = model,
    setup_par = list(beta = par$beta, logphi = par$logphi, gamma = par$gamma),
    setup = setup, rule = rule, control = control, stages = est$stages,
    convergence = Filter(is.list, est$stages)[[length(Filter(is.list, est$stages))]]),
    class = "travo_fit")
}
