# Plain-R references for the joint Hermite evaluator.
#
# Model: outcome k has a latent normal a_k u + sqrt(1 - a_k^2) eps, cut into d
# equal-probability cells; given its cell c the count has probability
# I[i, c] / (1/d) (I[i, c] = P(Y = y_i, cell c)).  So
#   P(y_i | u) = sum_c I[i, c] d P(cell c | u),
#   P(cell c | u) = Phi((t_c - a u)/s) - Phi((t_{c-1} - a u)/s),  s = sqrt(1 - a^2).
# A zero-inflated outcome is active with probability Phi((t_i - z v)/s_z).

# P(cell | u) for the d cells and its derivatives in a and in u (length(u) x d each).
jh_cells <- function(u, a, d) {
  t <- qnorm((0:d) / d)
  s <- sqrt(1 - a^2)
  E <- outer(-a * u, t, "+") / s
  Ph <- pnorm(E)
  dens <- dnorm(E)
  fin <- matrix(is.finite(t), length(u), d + 1, byrow = TRUE)
  dEa <- outer(-u / s, rep(1, d + 1)) + E * a / s^2
  dEu <- matrix(-a / s, length(u), d + 1)
  Da <- ifelse(fin, dens * dEa, 0)
  Du <- ifelse(fin, dens * dEu, 0)
  dif <- function(M) M[, -1, drop = FALSE] - M[, -(d + 1), drop = FALSE]
  list(P = dif(Ph), Pa = dif(Da), Pu = dif(Du))
}

# log P(y_i | u_g) for cell probabilities I (n x d) at nodes u, with derivatives
# in the loading norm a and in u (n x length(u) each).
jh_logp <- function(I, a, u) {
  d <- ncol(I)
  cc <- jh_cells(u, a, d)
  P <- I %*% t(d * cc$P)
  list(l = log(P), dn = (I %*% t(d * cc$Pa)) / P, du = (I %*% t(d * cc$Pu)) / P)
}

# A small model: n observations, K outcomes with d cells each; Q count factors,
# L zero factors; zero-inflated outcomes are given by zi (Rho row or 0).
jh_model <- function(n = 8, K = 3, Q = 1, L = 0, d = 4, seed = 1,
                     zi = if (L > 0) c(1L, rep(0L, K - 1)) else rep(0L, K)) {
  set.seed(seed)
  lam <- qgamma((seq_len(d) - 0.5) / d, shape = 2, rate = 2 / 3)  # cell means
  y <- matrix(rpois(n * K, 2), n, K)
  if (any(zi > 0)) y[seq(1, n, by = 2), which(zi > 0)] <- 0L
  Iy <- lapply(seq_len(K), function(k) outer(y[, k], lam, dpois) / d)
  I0 <- lapply(seq_len(K), function(k) outer(rep(0, n), lam, dpois) / d)
  Psi <- matrix(runif(K * Q, 0.25, 0.45) * sample(c(-1, 1), K * Q, TRUE), K, Q)
  K0 <- if (L > 0) max(zi) else 0L
  Rho <- if (L > 0) matrix(runif(K0 * L, 0.3, 0.5), K0, L) else matrix(0, 0, 0)
  qpb <- lapply(seq_len(K), function(k) if (zi[k] > 0) rnorm(n, 0.8, 0.3) else NULL)
  list(n = n, K = K, Q = Q, L = L, y = y, Iy = Iy, I0 = I0, Psi = Psi, Rho = Rho,
       zi = as.integer(zi), qpb = qpb)
}

# Arguments of joint_hermite_cpp for the model at loadings Psi, Rho.
jh_args <- function(m, Psi = m$Psi, Rho = m$Rho, G = 20, grad = TRUE, floor = 1e-300,
                    threads = 1L, gh = statmod::gauss.quad.prob(G, "normal")) {
  a <- sqrt(rowSums(Psi^2))
  cnt <- lapply(seq_len(m$K), function(k) jh_logp(m$Iy[[k]], a[k], gh$nodes))
  zer <- lapply(seq_len(m$K), function(k)
    if (m$zi[k] > 0) jh_logp(m$I0[[k]], a[k], gh$nodes) else NULL)
  pick <- function(L, what) lapply(L, function(e) if (is.null(e)) NULL else e[[what]])
  list(logPy_list = pick(cnt, "l"), dlogPy_dnorm_list = pick(cnt, "dn"),
       dlogPy_du_list = pick(cnt, "du"),
       logP0_list = pick(zer, "l"), dlogP0_dnorm_list = pick(zer, "dn"),
       dlogP0_du_list = pick(zer, "du"),
       y0_list = lapply(seq_len(m$K), function(k) if (m$zi[k] > 0) m$y[, k] == 0 else NULL),
       qpb_list = m$qpb, Psi = Psi, Rho = Rho, zi_pos = m$zi,
       herm_x = gh$nodes, herm_w = gh$weights, compute_grad = grad, prob_floor = floor,
       threads = as.integer(threads))
}

jh_call <- function(args, fun = "joint_hermite_cpp") do.call(getFromNamespace(fun, "travo"), unname(args))

# Brute-force log-likelihood on a product Gauss-Hermite grid over all Q + L
# factors (nodes per dimension: m_nodes).
jh_brute <- function(m, Psi = m$Psi, Rho = m$Rho, m_nodes = 24) {
  gh <- statmod::gauss.quad.prob(m_nodes, "normal")
  D <- m$Q + m$L
  idx <- as.matrix(expand.grid(rep(list(seq_len(m_nodes)), D)))
  Z <- matrix(gh$nodes[idx], ncol = D)
  lw <- rowSums(matrix(log(gh$weights[idx]), ncol = D))
  a <- sqrt(rowSums(Psi^2))
  tot <- matrix(0, m$n, nrow(Z))
  for (k in seq_len(m$K)) {
    u <- drop(Z[, seq_len(m$Q), drop = FALSE] %*% (Psi[k, ] / a[k]))
    ly <- jh_logp(m$Iy[[k]], a[k], u)$l
    if (m$zi[k] > 0) {
      r <- Rho[m$zi[k], ]
      zn <- sqrt(sum(r^2))
      v <- drop(Z[, m$Q + seq_len(m$L), drop = FALSE] %*% (r / zn))
      Pa <- pnorm(outer(m$qpb[[k]], zn * v, "-") / sqrt(1 - zn^2))
      l0 <- jh_logp(m$I0[[k]], a[k], u)$l
      y0 <- m$y[, k] == 0
      ly <- ly + log(Pa)
      ly[y0, ] <- log(Pa * exp(l0) + 1 - Pa)[y0, ]
    }
    tot <- tot + ly
  }
  tot <- sweep(tot, 2, lw, "+")
  mx <- apply(tot, 1, max)
  mx + log(rowSums(exp(tot - mx)))
}
