# Joint Hermite evaluator against a product-grid Gauss-Hermite evaluator on the
# same zero-inflated factor model, its cost as the number of count factors grows,
# and its speed-up from one to two threads.
#
# Run from the package root after tools/setup.sh:
#   R_LIBS=.lib Rscript bench/joint.R [n]        (n defaults to 5000)
# The product grid is the package's L1 cached evaluator when it is installed
# (gh_L1_eval_cpp_cached), otherwise a vectorised plain-R product grid.
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 5000L
K <- 10L
d <- 4L          # cells per outcome
G <- 20L         # joint evaluator: nodes per latent
m_grid <- 15L    # product grid: nodes per factor dimension
q_max <- 6L
ns <- asNamespace("travo")
bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
have_L1 <- exists("gh_L1_eval_cpp_cached", envir = ns)
cat(sprintf("joint Hermite benchmark: n = %d, K = %d, d = %d cells, G = %d, grid %d per dimension\n",
            n, K, d, G, m_grid))
cat("product grid:", if (have_L1) "gh_L1_eval_cpp_cached" else "plain R (gh_L1_eval_cpp_cached not installed)",
    "\n\n")

# ---- model ----------------------------------------------------------------
source(file.path(bench_dir, "joint-model.R"))

# Product grid over the Q count factors (m_grid^Q nodes) and the zero factor.
grid_nodes <- function(Q) {
  gh <- statmod::gauss.quad.prob(m_grid, "normal")
  idx <- as.matrix(expand.grid(rep(list(seq_len(m_grid)), Q)))
  list(Z = matrix(gh$nodes[idx], ncol = Q), w = apply(matrix(gh$weights[idx], ncol = Q), 1, prod),
       zb = gh$nodes, wb = gh$weights)
}

grid_args_L1 <- function(mod, gn, threads = 1L) {
  list(mod$Py, lapply(seq_len(K), function(k) mod$P0), mod$qpb,
       lapply(seq_len(K), function(k) mod$y[, k] == 0), mod$zi, mod$Psi, mod$Rho,
       gn$Z, gn$w, gn$zb, gn$wb, t_inner, d, 512L, TRUE, 1e-300, as.integer(threads), 256)
}

# Plain R: log sum over count nodes q and zero nodes b of
#   w_q w_b prod_k f_k(q, b), observations in chunks to bound memory.
grid_plain <- function(mod, gn, chunk = 500L) {
  QN <- nrow(gn$Z)
  QB <- length(gn$zb)
  Pc <- lapply(seq_len(K), function(k) {
    a <- sqrt(sum(mod$Psi[k, ]^2))
    cells(drop(gn$Z %*% mod$Psi[k, ]) / a, a)$P  # QN x d
  })
  pb <- lapply(1:3, function(l) {
    s <- sqrt(1 - mod$Rho[l]^2)
    pnorm(outer(mod$qpb[[l]], mod$Rho[l] * gn$zb, "-") / s)  # n x QB
  })
  out <- numeric(mod$n)
  for (st in seq(1L, mod$n, by = chunk)) {
    rows <- st:min(mod$n, st + chunk - 1L)
    nr <- length(rows)
    la <- matrix(log(gn$w), nr, QN, byrow = TRUE)
    lb <- matrix(log(gn$wb), nr, QB, byrow = TRUE)
    arr <- NULL
    for (k in seq_len(K)) {
      A <- mod$Py[[k]][rows, , drop = FALSE] %*% t(Pc[[k]])
      if (mod$zi[k] == 0L) {
        la <- la + log(A)
        next
      }
      P <- pb[[mod$zi[k]]][rows, , drop = FALSE]
      y0 <- mod$y[rows, k] == 0
      la[!y0, ] <- la[!y0, ] + log(A[!y0, , drop = FALSE])
      lb[!y0, ] <- lb[!y0, ] + log(P[!y0, , drop = FALSE])
      # observed zeros: log(1 - P + P A0), an (obs, q, b) array term
      A0 <- mod$P0[rows, , drop = FALSE] %*% t(Pc[[k]])
      bq <- rep(seq_len(QB), each = QN)  # (q, b) pairs, q fastest
      term <- log1p(array(A0 - 1, c(nr, QN, QB)) * array(P[, bq], c(nr, QN, QB)))
      term[!y0, , ] <- 0
      arr <- if (is.null(arr)) term else arr + term
    }
    tot <- array(la, c(nr, QN, QB)) + array(lb[, rep(seq_len(QB), each = QN)], c(nr, QN, QB))
    if (!is.null(arr)) tot <- tot + arr
    dim(tot) <- c(nr, QN * QB)
    mx <- apply(tot, 1, max)
    out[rows] <- mx + log(rowSums(exp(tot - mx)))
  }
  out
}

# ---- 1. joint evaluator against the product grid (Q = 2, L = 1) ----------------
mod <- make_model(n, Q = 2L)
ja <- joint_args(mod)
gn <- grid_nodes(2L)
grid_run <- if (have_L1) {
  ga <- grid_args_L1(mod, gn)
  function() drop(do.call(ns$gh_L1_eval_cpp_cached, ga)$logLi)
} else {
  function() grid_plain(mod, gn)
}
lv_joint <- joint_run(ja)$log_value
lv_grid <- grid_run()
b1 <- bench::mark(joint = joint_run(ja), product_grid = grid_run(), check = FALSE,
                  min_iterations = 2, max_iterations = 5, filter_gc = FALSE)
t1 <- as.numeric(b1$median)
cat("== joint evaluator vs product grid (Q = 2, L = 1) ==\n")
cat("(joint and gh_L1_eval_cpp_cached with gradients; the plain-R grid computes values only)\n")
print(data.frame(method = c("joint", if (have_L1) "gh_L1_eval_cpp_cached" else "plain-R grid"),
                 nodes_per_obs = c(sprintf("%d + up to %d per zi outcome", K * G, G^2),
                                   sprintf("%d", m_grid^3)),
                 median_s = signif(t1, 3), ratio_to_joint = signif(t1 / t1[1], 3)),
      row.names = FALSE)
cat(sprintf("largest |log-likelihood difference|: %.3g  (mean %.3g)\n\n",
            max(abs(lv_joint - lv_grid)), mean(abs(lv_joint - lv_grid))))

# ---- 2. joint cost as Q grows (L = 1) -----------------------------------------
cat("== joint evaluator as the number of count factors grows (L = 1) ==\n")
rows <- lapply(seq_len(q_max), function(Q) {
  jq <- joint_args(make_model(n, Q, seed = 10 + Q))
  bm <- bench::mark(joint_run(jq), min_iterations = 2, max_iterations = 5, filter_gc = FALSE)
  data.frame(Q = Q, D = Q + 1L, median_s = signif(as.numeric(bm$median), 3),
             product_grid_nodes = sprintf("%.3g", m_grid^(Q + 1)))
})
tq <- do.call(rbind, rows)
tq$ratio_to_Q1 <- signif(tq$median_s / tq$median_s[1], 3)
print(tq, row.names = FALSE)
cat("\n")

# ---- 3. threads 1 against 2 ----------------------------------------------------
cat("== joint evaluator, threads 1 vs 2 (Q = 2, L = 1) ==\n")
ja2 <- ja
ja2[[16]] <- 2L
b3 <- bench::mark(threads_1 = joint_run(ja), threads_2 = joint_run(ja2), check = FALSE,
                  min_iterations = 3, max_iterations = 10, filter_gc = FALSE)
t3 <- as.numeric(b3$median)
print(data.frame(threads = 1:2, median_s = signif(t3, 3), speedup = signif(t3[1] / t3, 3)),
      row.names = FALSE)
cat(sprintf("identical log_value for 1 and 2 threads: %s\n",
            identical(joint_run(ja)$log_value, joint_run(ja2)$log_value)))
