# Brute-force reference of the correlation matrix of the counts of a travo
# model with one mean per outcome: nested integrate() over the one or two
# count factors (split where the cell probabilities step) and over the zero
# factors, explicit sums over the cells, and the means of the mixing variable
# within its cells in closed form (gamma and log-normal, var_power 2).

# E[U; U in cell c] * d for the equal-probability cells of d.
ref_cell_means <- function(family, mu, phi, d) {
  if (family == "gamma") {
    shape <- 1 / phi
    rate <- 1 / (phi * mu)
    q <- stats::qgamma((0:d) / d, shape, rate)
    # u dgamma(u, shape, rate) = mu dgamma(u, shape + 1, rate)
    return(d * mu * diff(stats::pgamma(q, shape + 1, rate)))
  }
  s2 <- log1p(phi)
  m <- log(mu) - s2 / 2
  lq <- stats::qnorm((0:d) / d, m, sqrt(s2))
  # u dlnorm(u, m, s) = mu dlnorm(u, m + s^2, s)
  d * mu * diff(stats::pnorm((lq - m - s2) / sqrt(s2)))
}

# E[U^2] of the mixing variable by integrate() over its density.
ref_second_moment <- function(family, mu, phi) {
  dens <- if (family == "gamma") function(u) stats::dgamma(u, 1 / phi, 1 / (phi * mu))
          else function(u) stats::dlnorm(u, log(mu) - log1p(phi) / 2, sqrt(log1p(phi)))
  stats::integrate(function(u) u^2 * dens(u), 0, Inf, rel.tol = 1e-12)$value
}

# integrate() of f over (lo, hi) in pieces between the breaks.
ref_integrate <- function(f, breaks, lo = -9, hi = 9) {
  cuts <- sort(unique(c(lo, hi, breaks[breaks > lo & breaks < hi])))
  sum(vapply(seq_len(length(cuts) - 1L), function(i)
    stats::integrate(f, cuts[i], cuts[i + 1L], rel.tol = 1e-11, abs.tol = 0,
                     subdivisions = 500L)$value, 0))
}

# E[U_k | f] at the points f (a matrix, one row per point) from the cell
# probabilities of the latent z_k = Psi_k f + s_k e_k.
ref_cond_mean <- function(f, psi, m) {
  d <- length(m)
  t <- c(-Inf, stats::qnorm(seq_len(d - 1L) / d), Inf)
  s <- sqrt(1 - sum(psi^2))
  proj <- drop(f %*% psi)
  out <- 0
  for (j in seq_len(d))
    out <- out + m[j] * (stats::pnorm((t[j + 1L] - proj) / s) - stats::pnorm((t[j] - proj) / s))
  out
}

# E_f[E(U_k | f) E(U_l | f)] over one or two standard normal factors.
ref_product_mean <- function(Psi, k, l, mk, ml) {
  d <- length(mk)
  t <- stats::qnorm(seq_len(d - 1L) / d)
  g <- function(f) ref_cond_mean(f, Psi[k, ], mk) * ref_cond_mean(f, Psi[l, ], ml)
  steps <- function(a, b) if (b == 0) numeric(0) else (t - a) / b
  if (ncol(Psi) == 1L)
    return(ref_integrate(function(x) g(cbind(x)) * stats::dnorm(x),
                         c(steps(0, Psi[k, 1]), steps(0, Psi[l, 1]))))
  inner <- function(x1) ref_integrate(function(x2) g(cbind(x1, x2)) * stats::dnorm(x2),
                                      c(steps(Psi[k, 1] * x1, Psi[k, 2]),
                                        steps(Psi[l, 1] * x1, Psi[l, 2])))
  ref_integrate(function(x1) vapply(x1, inner, 0) * stats::dnorm(x1),
                c(steps(0, Psi[k, 1]), steps(0, Psi[l, 1])))
}

# Probability that the count part of outcome k (and of k and l together) is
# active, over one or two zero factors h: Phi((q - rho h) / sqrt(1 - |rho|^2)).
ref_active <- function(model, ks) {
  if (model$zero == "none") return(1)
  if (model$zero == "fixed") return(prod(1 - model$zero_prob[ks]))
  ks <- ks[model$zero_row[ks] > 0]
  if (!length(ks)) return(1)
  act <- function(h) {
    out <- 1
    for (k in ks) {
      rho <- model$Rho[model$zero_row[k], ]
      out <- out * stats::pnorm((model$zero_threshold[k] - drop(h %*% rho)) / sqrt(1 - sum(rho^2)))
    }
    out
  }
  if (ncol(model$Rho) == 1L)
    return(ref_integrate(function(h) act(cbind(h)) * stats::dnorm(h), numeric(0)))
  ref_integrate(function(h1) vapply(h1, function(a)
    ref_integrate(function(h2) act(cbind(a, h2)) * stats::dnorm(h2), numeric(0)), 0) *
      stats::dnorm(h1), numeric(0))
}

ref_count_cor <- function(model) {
  K <- model$K
  mu <- model$mu
  m <- lapply(seq_len(K), function(k) ref_cell_means(model$family[k], mu[k], model$phi[k], model$d))
  a <- vapply(seq_len(K), function(k) ref_active(model, k), 0)
  EU2 <- vapply(seq_len(K), function(k) ref_second_moment(model$family[k], mu[k], model$phi[k]), 0)
  v <- a * (mu + EU2) - (a * mu)^2
  C <- diag(K)
  for (k in seq_len(K - 1L)) for (l in (k + 1L):K) {
    EYY <- ref_active(model, c(k, l)) * ref_product_mean(model$Psi, k, l, m[[k]], m[[l]])
    C[k, l] <- C[l, k] <- (EYY - a[k] * a[l] * mu[k] * mu[l]) / sqrt(v[k] * v[l])
  }
  C
}
