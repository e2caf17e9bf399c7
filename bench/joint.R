# Joint Hermite evaluator against a product-grid Gauss-Hermite evaluator on the
# same zero-inflated factor model, its cost as the number of count factors grows,
# and its speed-up from one to two threads; each beside the evaluator of an
# earlier revision ("before"), built from git in the same run.
#
# Run from the package root after tools/setup.sh:
#   R_LIBS=.lib Rscript bench/joint.R [n] [rev]   (n defaults to 5000)
# rev is the git revision of the earlier evaluator (default 98a1f87, the one
# before the factored residual pass; "none" skips it).  Its src/joint_hermite.cpp
# and headers are compiled with Rcpp::sourceCpp into a temporary directory.
# The product grid is the package's L1 cached evaluator when it is installed
# (gh_L1_eval_cpp_cached), otherwise a vectorised plain-R product grid.
# Instruction counts of the same model: tools/profile_joint.sh.
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 5000L
base_rev <- if (length(args) >= 2) args[2] else "98a1f87"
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

# ---- the earlier evaluator, from git -----------------------------------------
# Returns a function taking the argument list of joint_hermite_cpp, or NULL.
build_before <- function(rev) {
  if (identical(rev, "none")) return(NULL)
  root <- dirname(bench_dir)
  dir <- file.path(tempdir(), "joint-before")
  dir.create(dir, showWarnings = FALSE)
  show <- function(f) {
    txt <- suppressWarnings(system2("git", c("-C", shQuote(root), "show", paste0(rev, ":src/", f)),
                                    stdout = TRUE, stderr = FALSE))
    if (!is.null(attr(txt, "status"))) return(NULL)
    writeLines(txt, file.path(dir, f))
    txt
  }
  src <- show("joint_hermite.cpp")
  if (is.null(src)) {
    cat(sprintf("(revision %s not found: no 'before' column)\n\n", rev))
    return(NULL)
  }
  incl <- unique(sub('^#include "([^"]+)".*', "\\1", grep('^#include "', src, value = TRUE)))
  for (h in incl) show(h)
  writeLines(c("// [[Rcpp::depends(RcppArmadillo)]]", src), file.path(dir, "joint_hermite.cpp"))
  env <- new.env()
  Sys.setenv(PKG_CXXFLAGS = "-pthread", PKG_LIBS = "-pthread")
  Rcpp::sourceCpp(file.path(dir, "joint_hermite.cpp"), env = env, rebuild = TRUE)
  function(ja) do.call(env$joint_hermite_cpp, ja)
}
before_run <- build_before(base_rev)
have_before <- !is.null(before_run)
if (have_before) cat(sprintf("before: joint_hermite_cpp of revision %s\n\n", base_rev))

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
r_joint <- joint_run(ja)
lv_joint <- r_joint$log_value
lv_grid <- grid_run()
runs <- list(joint = quote(joint_run(ja)), product_grid = quote(grid_run()))
if (have_before) runs$joint_before <- quote(before_run(ja))
b1 <- do.call(bench::mark, c(runs, list(check = FALSE, min_iterations = 2, max_iterations = 5,
                                        filter_gc = FALSE)))
t1 <- as.numeric(b1$median)
cat("== joint evaluator vs product grid and the earlier evaluator (Q = 2, L = 1) ==\n")
cat("(joint and gh_L1_eval_cpp_cached with gradients; the plain-R grid computes values only)\n")
print(data.frame(method = c("joint", if (have_L1) "gh_L1_eval_cpp_cached" else "plain-R grid",
                            if (have_before) "joint, before"),
                 nodes_per_obs = c(sprintf("%d + up to %d per zi outcome", K * G, G^2),
                                   sprintf("%d", m_grid^3), if (have_before) "same"),
                 median_s = signif(t1, 3), ratio_to_joint = signif(t1 / t1[1], 3)),
      row.names = FALSE)
cat(sprintf("largest |log-likelihood difference| to the grid: %.3g  (mean %.3g)\n",
            max(abs(lv_joint - lv_grid)), mean(abs(lv_joint - lv_grid))))
if (have_before) {
  r_before <- before_run(ja)
  rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
  cat(sprintf("largest relative difference to the earlier evaluator: log_value %.2g, grad_Psi %.2g, grad_Rho %.2g\n",
              rel(r_joint$log_value, r_before$log_value), rel(r_joint$grad_Psi, r_before$grad_Psi),
              rel(r_joint$grad_Rho, r_before$grad_Rho)))
}
cat("\n")

# ---- 2. joint cost as Q grows (L = 1) -----------------------------------------
cat("== joint evaluator as the number of count factors grows (L = 1) ==\n")
rows <- lapply(seq_len(q_max), function(Q) {
  jq <- joint_args(make_model(n, Q, seed = 10 + Q))
  runs <- list(joint = quote(joint_run(jq)))
  if (have_before) runs$before <- quote(before_run(jq))
  bm <- do.call(bench::mark, c(runs, list(check = FALSE, min_iterations = 2, max_iterations = 5,
                                          filter_gc = FALSE)))
  tm <- as.numeric(bm$median)
  out <- data.frame(Q = Q, D = Q + 1L, median_s = signif(tm[1], 3),
                    product_grid_nodes = sprintf("%.3g", m_grid^(Q + 1)))
  if (have_before) {
    out$before_s <- signif(tm[2], 3)
    out$before_over_joint <- signif(tm[2] / tm[1], 3)
  }
  out
})
tq <- do.call(rbind, rows)
tq$ratio_to_Q1 <- signif(tq$median_s / tq$median_s[1], 3)
print(tq, row.names = FALSE)
cat("\n")

# ---- 3. threads 1 against 2 ----------------------------------------------------
cat("== joint evaluator, threads 1 vs 2 (Q = 2, L = 1) ==\n")
ja2 <- ja
ja2[[16]] <- 2L
runs <- list(threads_1 = quote(joint_run(ja)), threads_2 = quote(joint_run(ja2)))
if (have_before) {
  runs$before_1 <- quote(before_run(ja))
  runs$before_2 <- quote(before_run(ja2))
}
b3 <- do.call(bench::mark, c(runs, list(check = FALSE, min_iterations = 3, max_iterations = 10,
                                        filter_gc = FALSE)))
t3 <- as.numeric(b3$median)
tt <- data.frame(threads = 1:2, median_s = signif(t3[1:2], 3), speedup = signif(t3[1] / t3[1:2], 3))
if (have_before) {
  tt$before_s <- signif(t3[3:4], 3)
  tt$before_speedup <- signif(t3[3] / t3[3:4], 3)
  tt$before_over_joint <- signif(t3[3:4] / t3[1:2], 3)
}
print(tt, row.names = FALSE)
cat(sprintf("identical log_value for 1 and 2 threads: %s\n",
            identical(joint_run(ja)$log_value, joint_run(ja2)$log_value)))
