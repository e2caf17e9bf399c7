# Cell kernels of the mixing families: each family's value and gradient kernel
# against the gamma kernel (the closed-form family) and against a vectorised
# plain-R implementation of the same quadrature sums, in one run.  Each kernel
# and the gamma kernel of the same kind are timed in the same bench::mark call,
# so the ratio to gamma is a side-by-side figure; the last table gathers those
# ratios (value and gradient) per family.
#
#   Rscript bench/families.R [n]      (default n = 1e4; d = 8, 20 nodes)
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 10000L
d <- 8L; M <- 20L; phi <- 0.6; vp <- 1L
set.seed(1)
mu <- exp(rnorm(n, 0.5, 0.6))
z <- rpois(n, mu * rgamma(n, 2, 2))
leg <- statmod::gauss.quad(M, "legendre")
her <- statmod::gauss.quad(M, "hermite")
lag <- statmod::gauss.quad(M, "laguerre")
eps_u <- 1e-10
cw <- (1:d) / d - (0:(d - 1)) / d

# Vectorised bisection of f(a) = 0 over a vector of targets on [lo, hi].
bisect <- function(f, lo, hi, it = 100) {
  for (k in seq_len(it)) {
    mid <- (lo + hi) / 2
    up <- f(mid) > 0
    hi <- ifelse(up, mid, hi)
    lo <- ifelse(up, lo, mid)
  }
  (lo + hi) / 2
}

# Sum over nodes of w_m * rate-term(eta_m) * extra, by cell: eta is n x d per node.
pois_sum <- function(eta_fun, w, grad_fun = NULL) {
  P <- Dm <- Dp <- matrix(0, n, d)
  for (m in seq_along(w)) {
    eta <- eta_fun(m)
    lam <- exp(eta)
    p <- w[m] * dpois(z, lam)
    P <- P + p
    if (!is.null(grad_fun)) {
      g <- grad_fun(m, z - lam)
      Dm <- Dm + p * g$mu
      Dp <- Dp + p * g$phi
    }
  }
  if (is.null(grad_fun)) P else list(prob = P, d_mu = Dm, d_phi = Dp)
}

# ---- log-normal
ln_t <- sapply(seq_len(M), function(m) qnorm(pmin(pmax(pnorm(sqrt(2) * her$nodes[m]) * cw + (0:(d - 1)) / d, 0), 1)))
r_lnorm <- function(grad = FALSE) {
  cv2 <- mu^(vp - 2) * phi; s2 <- log1p(cv2); s <- sqrt(s2); m0 <- log(mu) - s2 / 2
  ds2m <- phi * (vp - 2) * mu^(vp - 3) / (1 + cv2); ds2p <- mu^(vp - 2) / (1 + cv2)
  w <- her$weights / sqrt(pi) / d
  eta <- function(m) outer(s, ln_t[, m]) + m0
  gf <- if (grad) function(m, e) list(mu = (1 / mu - ds2m / 2 + outer(ds2m / (2 * s), ln_t[, m])) * e,
                                      phi = (outer(ds2p / (2 * s), ln_t[, m]) - ds2p / 2) * e)
  pois_sum(eta, w, gf)
}

# ---- log-logistic and Weibull share the Laguerre map of the survival value
lag_S <- sapply(seq_len(M), function(m) exp(-lag$nodes[m]) * cw + ifelse((1:d) / d < 1, 1 - (1:d) / d, 0))
ll_t <- { F <- ifelse(lag_S < eps_u, 1 - eps_u, pmin(1 - eps_u, pmax(eps_u, 1 - pmin(lag_S, 1 - eps_u)))); log(F) - log1p(-F) }
wb_t <- { L <- log(pmax(lag_S, eps_u)); ifelse(L > -1e-300, log(1e-300), log(-L)) }
r_ll <- function(grad = FALSE) {
  cv2 <- mu^(vp - 2) * phi; tt <- log1p(cv2)
  r <- function(a) log(2 * pi * a / sin(2 * pi * a)) - 2 * log(pi * a / sin(pi * a))
  rp <- function(a) -1 / a - 2 * pi / tan(2 * pi * a) + 2 * pi / tan(pi * a)
  a <- bisect(function(a) r(a) - tt, rep(1e-10, n), rep(0.4999999999, n))
  lb <- log(mu) + log(sin(pi * a)) - log(pi) - log(a)
  dam <- (vp - 2) * cv2 / (mu * (1 + cv2)) / rp(a); dap <- cv2 / (phi * (1 + cv2)) / rp(a)
  dlb <- pi / tan(pi * a) - 1 / a
  eta <- function(m) outer(a, ll_t[, m]) + lb
  gf <- if (grad) function(m, e) {
    de <- outer(rep(1, n), ll_t[, m]) + dlb
    list(mu = (1 / mu + dam * de) * e, phi = dap * de * e)
  }
  pois_sum(eta, lag$weights / d, gf)
}
r_wb <- function(grad = FALSE) {
  cv2 <- mu^(vp - 2) * phi; tt <- log1p(cv2)
  g <- function(a) lgamma(1 + 2 * a) - 2 * lgamma(1 + a)
  a <- bisect(function(a) g(a) - tt, rep(0, n), rep(64, n))
  gp <- 2 * (digamma(2 * a + 1) - digamma(a + 1))
  ls <- log(mu) - lgamma(1 + a)
  dam <- (vp - 2) * cv2 / (mu * (1 + cv2)) / gp; dap <- cv2 / (phi * (1 + cv2)) / gp
  psi1 <- digamma(1 + a)
  eta <- function(m) outer(a, wb_t[, m]) + ls
  gf <- if (grad) function(m, e) {
    de <- outer(rep(1, n), wb_t[, m]) - psi1
    list(mu = (1 / mu + dam * de) * e, phi = dap * de * e)
  }
  pois_sum(eta, lag$weights / d, gf)
}

# ---- inverse Gaussian: closed-form total, Legendre cells, complement last cell
r_ig <- function(grad = FALSE) {
  lam <- mu^(3 - vp) / phi
  g <- 1 + lam / (2 * mu^2); h <- lam / 2; x <- 2 * sqrt(g * h); nu <- z - 0.5
  lK <- log(besselK(x, nu, expon.scaled = TRUE)) - x
  lP <- 0.5 * (log(lam) - log(2 * pi)) - lgamma(z + 1) + lam / mu + log(2) + nu / 2 * (log(h) - log(g)) + lK
  P <- exp(lP)
  Fig <- function(q) { r <- sqrt(lam / q); pnorm(r * (q / mu - 1)) + exp(2 * lam / mu + pnorm(-r * (q / mu + 1), log.p = TRUE)) }
  Q <- cbind(0, sapply(1:(d - 1), function(j) bisect(function(q) Fig(q) - j / d, rep(0, n), mu * 2^20)))
  jd <- function(u) { lu <- log(u); z * lu - u - lgamma(z + 1) + 0.5 * (log(lam) - log(2 * pi)) - 1.5 * lu - lam * (u - mu)^2 / (2 * mu^2 * u) }
  if (!grad) {
    C <- sapply(1:(d - 1), function(k) {
      half <- (Q[, k + 1] - Q[, k]) / 2; mid <- (Q[, k + 1] + Q[, k]) / 2
      rowSums(sapply(seq_len(M), function(m) half * leg$weights[m] * exp(jd(pmax(1e-300, half * leg$nodes[m] + mid)))))
    })
    return(cbind(C, pmax(1e-300, P - rowSums(C))))
  }
  # gradient: closed-form total by central differences of the log closed form is
  # not the same sum, so the plain-R gradient uses the analytic pieces
  A <- (3 - vp) / mu; f <- lam / (2 * mu^2); B <- (A - 2 / mu) * f / g; cc <- -1 / phi
  dK <- -(besselK(x, nu - 1, TRUE) + besselK(x, nu + 1, TRUE)) / (2 * besselK(x, nu, TRUE))
  t2 <- nu / 2
  gm <- lam / mu * (A - 1 / mu) + A / 2 + (A - B) * t2 + (A + B) * x / 2 * dK
  gph <- (cc + f * cc / g) * x / 2 * dK + lam / mu * cc + cc / 2 + (cc - f * cc / g) * t2
  dl <- lam * A; dlp <- -lam / phi
  dens <- function(b) exp(0.5 * (log(lam) - log(2 * pi)) - 1.5 * log(b) - lam * (b - mu)^2 / (2 * mu^2 * b))
  dF <- function(b) {
    hh <- sqrt(lam / b); l <- b / mu - 1; mm <- b / mu + 1; a2 <- -hh * mm
    E2 <- exp(2 * lam / mu + pnorm(a2, log.p = TRUE)); R <- exp(dnorm(a2, log = TRUE) - pnorm(a2, log.p = TRUE))
    dhm <- hh * (3 - vp) / mu / 2; dhp <- -hh / phi / 2
    list(mu = dnorm(l * hh) * (l * dhm - hh * b / mu^2) + E2 * (2 * lam / mu * ((3 - vp) / mu - 1 / mu) + R * (-dhm * mm + hh * b / mu^2)),
         phi = dnorm(l * hh) * l * dhp + E2 * (2 * lam / mu * (-1 / phi) - R * dhp * mm))
  }
  Qm <- Qp <- matrix(0, n, d)
  for (j in 2:d) { D <- dF(Q[, j]); rho <- dens(Q[, j]); Qm[, j] <- -D$mu / rho; Qp[, j] <- -D$phi / rho }
  out <- list(prob = matrix(0, n, d), d_mu = matrix(0, n, d), d_phi = matrix(0, n, d))
  for (k in 1:(d - 1)) {
    half <- (Q[, k + 1] - Q[, k]) / 2; mid <- (Q[, k + 1] + Q[, k]) / 2
    v <- vm <- vp_ <- 0
    for (m in seq_len(M)) {
      u <- pmax(1e-300, half * leg$nodes[m] + mid); D <- half * leg$weights[m] * exp(jd(u)); H <- (u - mu)^2 / (2 * mu^2 * u)
      v <- v + D; vm <- vm + (dl / (2 * lam) - dl * H - lam * (1 / mu^2 - u / mu^3)) * D; vp_ <- vp_ + (dlp / (2 * lam) - dlp * H) * D
    }
    fU <- exp(jd(Q[, k + 1])); fL <- if (k == 1) 0 else exp(jd(Q[, k]))
    out$prob[, k] <- v; out$d_mu[, k] <- Qm[, k + 1] * fU + vm - Qm[, k] * fL; out$d_phi[, k] <- fU * Qp[, k + 1] + vp_ - fL * Qp[, k]
  }
  out$prob[, d] <- pmax(1e-300, P - rowSums(out$prob[, -d])); out$d_mu[, d] <- gm * P - rowSums(out$d_mu[, -d]); out$d_phi[, d] <- gph * P - rowSums(out$d_phi[, -d])
  out
}

# ---- beta prime: 32-point Legendre cells on the Beta(a, a) scale
gl32 <- statmod::gauss.quad(32, "legendre")
r_bp <- function(grad = FALSE) {
  cv2 <- exp(log(mu) * (vp - 2) + log(phi)); a <- (cv2 + 1 + sqrt(cv2^2 + cv2 + 1)) / cv2
  beta <- (a - 1) * mu / a; lb <- log(beta)
  clamp <- function(v) pmin(1 - eps_u, pmax(eps_u, v))
  Q <- cbind(0, sapply(1:(d - 1), function(j) clamp(qbeta(j / d, a, a))), 1)
  dQ <- matrix(0, n, d + 1)
  if (grad) {
    # dq/da = -(dI_q(a, a)/da) / dbeta(q, a, a) below the median, mirrored above;
    # dI/da = int_0^q dbeta(t) log(4 t (1 - t)) dt + c p, by the 32-point rule on
    # [q - 12 sd, q] or, reaching 0, in t = q v^k
    cc <- 2 * (digamma(2 * a) - digamma(a) - log(2))
    k <- ifelse(a >= 8, 1, ceiling(8 / a)); sd <- 0.5 / sqrt(2 * a + 1)
    for (j in seq_len((d - 1) %/% 2)) {
      q <- qbeta(j / d, a, a); Lq <- log(q) + log1p(-q); lo <- q - 12 * sd
      J <- 0
      for (i in 1:32) {
        v <- (1 + gl32$nodes[i]) / 2
        t <- ifelse(lo > 0, (q + lo) / 2 + (q - lo) / 2 * gl32$nodes[i], q * v^k)
        wt <- gl32$weights[i] * ifelse(lo > 0, (q - lo) / 2, 0.5 * k * q * v^(k - 1))
        J <- J + wt * exp((a - 1) * (log(t) + log1p(-t) - Lq)) * log1p(-(1 - 2 * t)^2)
      }
      dQ[, j + 1] <- -J - cc * j / d * exp(lbeta(a, a) - (a - 1) * Lq)
      dQ[, d - j + 1] <- -dQ[, j + 1]
    }
    dac <- -a^2 * (a - 2)^2 / (2 * (a^2 - a + 1)); dam <- (vp - 2) * cv2 / mu * dac; dap <- cv2 / phi * dac
    lmu <- ((a - 1) / a + dam * mu / a^2) / beta; lph <- (mu / a^2 * dap) / beta
    psa <- 2 * digamma(2 * a) - 2 * digamma(a)
  }
  out <- list(prob = matrix(0, n, d), d_mu = matrix(0, n, d), d_phi = matrix(0, n, d))
  for (j in 1:d) {
    half <- (Q[, j + 1] - Q[, j]) / 2; mid <- (Q[, j + 1] + Q[, j]) / 2
    dmid <- (dQ[, j] + dQ[, j + 1]) / 2; dhalf <- (dQ[, j + 1] - dQ[, j]) / 2; dlh <- dhalf / half
    for (k in 1:32) {
      e <- clamp(gl32$nodes[k] * half + mid); lam <- beta * e / (1 - e)
      p <- gl32$weights[k] * half * dbeta(e, a, a) * dpois(z, lam)
      out$prob[, j] <- out$prob[, j] + p
      if (grad) {
        r <- 1 / ((1 - e) * e); s <- z - lam
        da <- log(e) + log1p(-e) + psa + dlh + (r * s + (1 - 2 * e) * (a - 1) * r) * (gl32$nodes[k] * dhalf + dmid)
        out$d_mu[, j] <- out$d_mu[, j] + p * (dam * da + lmu * s)
        out$d_phi[, j] <- out$d_phi[, j] + p * (dap * da + lph * s)
      }
    }
  }
  if (grad) out else out$prob
}

cases <- list(
  invgauss = list(
    val = function() travo:::I_ig_mu_phi_cpp(z, mu, phi, d, vp, leg$nodes, leg$weights, FALSE, 0, 0, 1e-300),
    grad = function() travo:::I_ig_mu_phi_grad_cpp(z, mu, phi, d, vp, leg$nodes, leg$weights, 0, 0, 1e-300),
    rval = function() r_ig(), rgrad = function() r_ig(TRUE)),
  lnorm = list(
    val = function() travo:::I_lnorm_mu_phi_cpp(z, mu, phi, d, vp, her$nodes, her$weights, FALSE, 0),
    grad = function() travo:::I_lnorm_mu_phi_grad_cpp(z, mu, phi, d, vp, her$nodes, her$weights, 0),
    rval = function() r_lnorm(), rgrad = function() r_lnorm(TRUE)),
  llogis = list(
    val = function() travo:::I_loglogistic_mu_phi_cpp(z, mu, phi, d, vp, lag$nodes, lag$weights, FALSE, eps_u),
    grad = function() travo:::I_loglogistic_mu_phi_grad_cpp(z, mu, phi, d, vp, lag$nodes, lag$weights, eps_u),
    rval = function() r_ll(), rgrad = function() r_ll(TRUE)),
  weibull = list(
    val = function() travo:::I_weibull_mu_phi_cpp(z, mu, phi, d, vp, lag$nodes, lag$weights, FALSE, eps_u),
    grad = function() travo:::I_weibull_mu_phi_grad_cpp(z, mu, phi, d, vp, lag$nodes, lag$weights, eps_u),
    rval = function() r_wb(), rgrad = function() r_wb(TRUE)),
  betaprime = list(
    val = function() travo:::I_betaprime_mu_phi_cpp(z, mu, phi, d, 0, 0, vp, FALSE, eps_u),
    grad = function() { g <- travo:::I_betaprime_mu_phi_grad_cpp(z, mu, phi, d, 0, 0, vp, eps_u, 1e-4)
                        list(prob = g$value, d_mu = g$d_mu, d_phi = g$d_phi) },
    rval = function() r_bp(), rgrad = function() r_bp(TRUE)))

gamma_val <- function() travo:::I_gamma_mu_phi_cpp(z, mu, phi, d, vp, FALSE)
gamma_grad <- function() travo:::I_gamma_mu_phi_grad_cpp(z, mu, phi, d, vp, 1e-4)
relerr <- function(a, b) max(abs(unlist(a) - unlist(b)) / (abs(unlist(b)) + 1e-12))

rows <- list()
for (f in names(cases)) {
  cs <- cases[[f]]
  for (kind in c("value", "grad")) {
    cpp <- if (kind == "value") cs$val else cs$grad
    rf <- if (kind == "value") cs$rval else cs$rgrad
    gm <- if (kind == "value") gamma_val else gamma_grad
    b <- bench::mark(cpp = cpp(), gamma = gm(), plain_R = rf(), check = FALSE, iterations = 5,
                     filter_gc = FALSE)
    t <- as.numeric(b$median)
    rows[[length(rows) + 1]] <- data.frame(
      family = f, kernel = kind, n = n, d = d, nodes = if (f == "betaprime") 32L else M,
      cpp_ms = 1e3 * t[1], gamma_ms = 1e3 * t[2], plain_R_ms = 1e3 * t[3],
      vs_gamma = t[1] / t[2], R_over_cpp = t[3] / t[1],
      max_rel_diff_R = relerr(cpp(), rf()))
  }
}
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)

val <- tab[tab$kernel == "value", ]
grd <- tab[tab$kernel == "grad", ]
ratios <- data.frame(family = val$family, value_ms = val$cpp_ms, gamma_value_ms = val$gamma_ms,
                     value_vs_gamma = val$vs_gamma, grad_ms = grd$cpp_ms,
                     gamma_grad_ms = grd$gamma_ms, grad_vs_gamma = grd$vs_gamma)
cat(sprintf("\nCost of each family's kernels relative to the gamma kernel (median times, n = %d, d = %d):\n",
            n, d))
print(format(ratios, digits = 3), row.names = FALSE)
