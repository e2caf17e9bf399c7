# Model of the joint Hermite benchmark (sourced by bench/joint.R and
# tools/profile_joint.sh): K outcomes with d cells each, G Hermite nodes.
# Expects K, d and G to be defined by the caller.

# ---- model ----------------------------------------------------------------
# Outcome k: latent a_k u + sqrt(1 - a_k^2) eps cut into d equal-probability cells;
# P(y | cell c) = Poisson(y; lam_c).  Outcomes 1..3 are zero-inflated on the one
# zero factor (Rho slot k), with per-observation probit thresholds qpb.
lam <- qgamma((seq_len(d) - 0.5) / d, shape = 2, rate = 2 / 3)
t_inner <- qnorm(seq_len(d - 1) / d)
make_model <- function(n, Q, seed = 1) {
  set.seed(seed)
  dir <- matrix(rnorm(K * Q), K, Q)
  Psi <- dir / sqrt(rowSums(dir^2)) * runif(K, 0.3, 0.55)
  zi <- c(1L, 2L, 3L, rep(0L, K - 3L))
  Rho <- runif(3, 0.3, 0.5) * c(1, -1, 1)
  qpb <- lapply(1:3, function(l) rnorm(n, 0.9, 0.3))
  y <- matrix(rpois(n * K, 2), n, K)
  for (l in 1:3) y[runif(n) > pnorm(qpb[[l]]), l] <- 0L
  Py <- lapply(seq_len(K), function(k) outer(y[, k], lam, dpois))  # P(y | cell)
  P0 <- matrix(dpois(0, lam), n, d, byrow = TRUE)
  list(n = n, Q = Q, Psi = Psi, Rho = Rho, zi = zi, qpb = qpb, y = y, Py = Py, P0 = P0)
}

# P(cell | u) for a latent with loading norm a at nodes u, with a and u derivatives.
cells <- function(u, a) {
  tt <- c(-Inf, t_inner, Inf)
  s <- sqrt(1 - a^2)
  E <- outer(-a * u, tt, "+") / s
  fin <- matrix(is.finite(tt), length(u), d + 1, byrow = TRUE)
  dens <- ifelse(fin, dnorm(E), 0)
  Ea <- ifelse(fin, E, 0)
  Da <- dens * (outer(-u / s, rep(1, d + 1)) + Ea * a / s^2)
  Du <- dens * (-a / s)
  dif <- function(M) M[, -1, drop = FALSE] - M[, -(d + 1), drop = FALSE]
  list(P = dif(pnorm(E)), Pa = dif(Da), Pu = dif(Du))
}

# Arguments of joint_hermite_cpp: per-node log-probabilities at the G nodes.
joint_args <- function(mod, threads = 1L) {
  gh <- statmod::gauss.quad.prob(G, "normal")
  a <- sqrt(rowSums(mod$Psi^2))
  tab <- function(P, k) {
    cc <- cells(gh$nodes, a[k])
    pr <- P %*% t(cc$P)
    list(l = log(pr), dn = (P %*% t(cc$Pa)) / pr, du = (P %*% t(cc$Pu)) / pr)
  }
  cnt <- lapply(seq_len(K), function(k) tab(mod$Py[[k]], k))
  zer <- lapply(seq_len(K), function(k) if (mod$zi[k] > 0) tab(mod$P0, k) else NULL)
  pick <- function(L, w) lapply(L, function(e) if (is.null(e)) NULL else e[[w]])
  list(pick(cnt, "l"), pick(cnt, "dn"), pick(cnt, "du"),
       pick(zer, "l"), pick(zer, "dn"), pick(zer, "du"),
       lapply(seq_len(K), function(k) if (mod$zi[k] > 0) mod$y[, k] == 0 else NULL),
       lapply(seq_len(K), function(k) if (mod$zi[k] > 0) mod$qpb[[mod$zi[k]]] else NULL),
       mod$Psi, matrix(mod$Rho, 3, 1), mod$zi, gh$nodes, gh$weights, TRUE, 1e-300,
       as.integer(threads))
}
joint_run <- function(ja) do.call(ns$joint_hermite_cpp, ja)
