# Plain-R references for the Gauss-Hermite evaluators.

# Cell probabilities of one outcome at the count nodes: d0 x Q matrix with
# pi(c | z_q) = Phi((t_c - psi.z_q) / s) - Phi((t_{c-1} - psi.z_q) / s).
gh_pcell <- function(psi, Z, t_inner) {
  s <- sqrt(1 - sum(psi^2))
  mu <- drop(Z %*% psi)
  cuts <- c(-Inf, t_inner, Inf)
  pmax(apply(outer(cuts, mu, "-") / s, 2, function(x) diff(pnorm(x))), 0)
}

# Product Gauss-Hermite nodes for p standard normal factors: list(Z = Q x p, w).
gh_grid <- function(n1, p) {
  g <- statmod::gauss.quad.prob(n1, "normal")
  idx <- as.matrix(expand.grid(rep(list(seq_len(n1)), p)))
  list(Z = matrix(g$nodes[idx], ncol = p),
       w = apply(matrix(g$weights[idx], ncol = p), 1, prod))
}

# A small L0/L1 problem: k outcomes, cell-probability inputs of n observations.
gh_fixture <- function(n = 6, k = 3, p = 2, d0 = 4, nN = 3, nB = 4, zi_pos = c(0L, 1L, 2L),
                       seed = 1) {
  set.seed(seed)
  m <- max(zi_pos, 0L)
  cellmat <- function() matrix(runif(n * d0, 0.02, 0.3), n, d0)
  N <- gh_grid(nN, p)
  B <- statmod::gauss.quad.prob(nB, "normal")
  list(
    I_y_list = replicate(k, cellmat(), simplify = FALSE),
    I_0_list = lapply(zi_pos, function(z) if (z > 0) cellmat() else NULL),
    qpb_list = replicate(m, rnorm(n, 0.5, 0.6), simplify = FALSE),
    y0_list = replicate(k, runif(n) < 0.5, simplify = FALSE),
    zi_pos = as.integer(zi_pos),
    Psi = matrix(runif(k * p, -0.45, 0.45), k, p),
    Rho = runif(m, -0.6, 0.6),
    Znode_N = N$Z, Wnode_N = N$w, Znode_B = B$nodes, Wnode_B = B$weights,
    t_inner = sort(qnorm(seq_len(d0 - 1) / d0) + rnorm(d0 - 1, 0, 0.05)),
    d0 = as.integer(d0)
  )
}

# Per-observation log-likelihood of the L1 model over the product grid:
# L_i = sum_q sum_b wN_q wB_b prod_j f_j(i, q, b).
gh_L1_ref <- function(fx, Psi = fx$Psi, Rho = fx$Rho) {
  n <- nrow(fx$I_y_list[[1]])
  k <- nrow(Psi)
  QN <- nrow(fx$Znode_N)
  QB <- length(fx$Znode_B)
  Pc <- lapply(seq_len(k), function(j) gh_pcell(Psi[j, ], fx$Znode_N, fx$t_inner))
  pb <- lapply(seq_along(Rho), function(l)
    pnorm(outer(fx$qpb_list[[l]], Rho[l] * fx$Znode_B, "-") / sqrt(1 - Rho[l]^2)))  # n x QB
  vapply(seq_len(n), function(i) {
    G <- outer(fx$Wnode_N, fx$Wnode_B)
    for (j in seq_len(k)) {
      A <- drop(fx$I_y_list[[j]][i, ] %*% Pc[[j]])
      l <- fx$zi_pos[j]
      if (l == 0) {
        G <- G * A
      } else if (isTRUE(fx$y0_list[[j]][i])) {
        A0 <- drop(fx$I_0_list[[j]][i, ] %*% Pc[[j]])
        G <- G * (1 - outer(rep(1, QN), pb[[l]][i, ]) + outer(A0, pb[[l]][i, ]))
      } else {
        G <- G * outer(A, pb[[l]][i, ])
      }
    }
    log(sum(G))
  }, 0)
}

# Per-observation log-likelihood of the L0 model: L_i = sum_q w_q prod_j A_j(i, q).
gh_L0_ref <- function(I_y_list, Psi, Znode, Wnode, t_inner) {
  k <- nrow(Psi)
  Aprod <- 1
  for (j in seq_len(k)) Aprod <- Aprod * (I_y_list[[j]] %*% gh_pcell(Psi[j, ], Znode, t_inner))
  log(drop(Aprod %*% Wnode))
}

# Arguments of the L1 routines from a fixture.
gh_L1_args <- function(fx, block_size = 64L, compute_grad = TRUE, prob_floor = 1e-300,
                       threads = 1L, mem_budget_mb = 64) {
  list(fx$I_y_list, fx$I_0_list, fx$qpb_list, fx$y0_list, fx$zi_pos, fx$Psi, fx$Rho,
       fx$Znode_N, fx$Wnode_N, fx$Znode_B, fx$Wnode_B, fx$t_inner, fx$d0,
       as.integer(block_size), compute_grad, prob_floor, as.integer(threads), mem_budget_mb)
}

gh_L0_args <- function(fx, block_size = 64L, compute_grad = TRUE, prob_floor = 1e-300,
                       threads = 1L, mem_budget_mb = 64, rescale_every = 2L) {
  list(fx$I_y_list, fx$Psi, fx$Znode_N, fx$Wnode_N, fx$t_inner, fx$d0, as.integer(block_size),
       compute_grad, prob_floor, as.integer(threads), mem_budget_mb, as.integer(rescale_every))
}

# A ZIP block built from a smooth model so that its derivatives are known:
# PNy_k(i, q) = Phi(a_ik + psi_k . z_q), PN0_k(i, q) = Phi(b_ik + psi_k . z_q).
gh_zip_fixture <- function(n = 7, K = 3, P = 2, nq = 3, zi = c(FALSE, TRUE, TRUE), seed = 2) {
  set.seed(seed)
  g <- gh_grid(nq, P)
  list(a = matrix(rnorm(n * K, -0.5), n, K), b = matrix(rnorm(n * K, 0.8), n, K),
       Z = g$Z, WN = g$w, Psi = matrix(runif(K * P, -0.5, 0.5), K, P),
       pb = replicate(K, runif(n, 0.2, 0.9), simplify = FALSE),
       y0 = replicate(K, runif(n) < 0.5, simplify = FALSE), zi = zi, P = P)
}

# The twelve arguments of gh_L0_ZIP_block_cpp at loadings Psi.
gh_zip_args <- function(zf, Psi = zf$Psi, compute_grad = TRUE, prob_floor = 1e-300,
                        threads = 1L) {
  K <- nrow(Psi)
  lin <- function(base, k) base[, k] + matrix(drop(zf$Z %*% Psi[k, ]), nrow(base), nrow(zf$Z),
                                              byrow = TRUE)
  deriv <- function(base, k) do.call(cbind, lapply(seq_len(zf$P), function(c)
    dnorm(lin(base, k)) * matrix(zf$Z[, c], nrow(base), nrow(zf$Z), byrow = TRUE)))
  list(lapply(seq_len(K), function(k) pnorm(lin(zf$a, k))),
       lapply(seq_len(K), function(k) pnorm(lin(zf$b, k))),
       lapply(seq_len(K), function(k) deriv(zf$a, k)),
       lapply(seq_len(K), function(k) deriv(zf$b, k)),
       zf$pb, zf$y0, zf$zi, zf$WN, as.integer(zf$P), compute_grad, prob_floor,
       as.integer(threads))
}

# Plain-R negative log-likelihood of the ZIP block (probabilities floored at prob_floor).
gh_zip_ref <- function(args) {
  PNy <- args[[1]]; PN0 <- args[[2]]; pb <- args[[5]]; y0 <- args[[6]]; zi <- args[[7]]
  WN <- args[[8]]
  fl <- args[[11]]
  cl <- function(x) {
    x[!is.finite(x)] <- fl
    pmax(x, fl)
  }
  prodf <- 1
  for (k in seq_along(PNy)) {
    y0m <- matrix(y0[[k]], nrow(PNy[[k]]), ncol(PNy[[k]]))
    f <- if (!zi[k]) cl(PNy[[k]]) else ifelse(y0m, (1 - pb[[k]]) + pb[[k]] * cl(PN0[[k]]),
                                              cl(PNy[[k]]) * pb[[k]])
    prodf <- prodf * cl(f)
  }
  -sum(log(drop(prodf %*% WN)))
}
