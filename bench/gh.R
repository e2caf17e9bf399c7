# Cached Gauss-Hermite evaluators (L0 and L1) against a vectorised plain-R
# implementation of the same sums and gradients (BLAS products, log-sum-exp and
# posterior weights over the whole grid), threads 1 against 2, and the peak
# memory of blocked against unblocked evaluation.  Ends with a table of ratios
# measured side by side in this run.
#
#   R_LIBS=.lib Rscript bench/gh.R [n]     (default n = 20000)
#
# Problem: K = 10 outcomes, d0 = 8 cells, p = 2 count factors on 15 x 15 nodes,
# 15 zero-factor nodes for L1 with 5 zero-inflated outcomes (one slot each).
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 20000L
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})

K <- 10L; d0 <- 8L; p <- 2L; nq <- 15L; QB <- 15L; m <- 5L
set.seed(42)
g1 <- statmod::gauss.quad.prob(nq, "normal")
idx <- as.matrix(expand.grid(seq_len(nq), seq_len(nq)))
Znode <- matrix(g1$nodes[idx], ncol = 2)
Wnode <- g1$weights[idx[, 1]] * g1$weights[idx[, 2]]
gB <- statmod::gauss.quad.prob(QB, "normal")
t_inner <- qnorm(seq_len(d0 - 1) / d0)
Psi <- matrix(runif(K * p, -0.4, 0.4), K, p)
Rho <- runif(m, -0.5, 0.5)
cells <- function() matrix(runif(n * d0, 0.005, 0.12), n, d0)
I_y_list <- replicate(K, cells(), simplify = FALSE)
zi_pos <- c(seq_len(m), rep(0L, K - m))
I_0_list <- lapply(zi_pos, function(z) if (z > 0) cells() else NULL)
qpb_list <- replicate(m, rnorm(n, 0.8, 0.5), simplify = FALSE)
y0_list <- replicate(K, runif(n) < 0.4, simplify = FALSE)

# ---- plain-R reference ------------------------------------------------------
pcell <- function(psi, Z, t) {
  s <- sqrt(1 - sum(psi^2))
  F <- pnorm(outer(c(t, Inf), drop(Z %*% psi), "-") / s)
  pmax(rbind(F[1, ], F[-1, , drop = FALSE] - F[-nrow(F), , drop = FALSE]), 0)
}
dpcell <- function(psi, Z, t) { # d0 x (Q * p), column c * Q + q
  s <- sqrt(1 - sum(psi^2))
  diffs <- outer(t, drop(Z %*% psi), "-")
  dens <- dnorm(diffs / s)
  do.call(cbind, lapply(seq_along(psi), function(c) {
    Qh <- (diffs * psi[c] / s^3 - matrix(Z[, c] / s, nrow(diffs), ncol(diffs), byrow = TRUE)) * dens
    rbind(Qh[1, ], Qh[-1, , drop = FALSE] - Qh[-nrow(Qh), , drop = FALSE], -Qh[nrow(Qh), ])
  }))
}
rowmax <- function(M) M[cbind(seq_len(nrow(M)), max.col(M, ties.method = "first"))]

L0_R <- function(grad) {
  A <- lapply(seq_len(K), function(j) I_y_list[[j]] %*% pcell(Psi[j, ], Znode, t_inner))
  LA <- Reduce(`+`, lapply(A, log)) + matrix(log(Wnode), n, length(Wnode), byrow = TRUE)
  mx <- rowmax(LA)
  E <- exp(LA - mx)
  S <- rowSums(E)
  out <- list(nll = -sum(mx + log(S)))
  if (grad) {
    post <- E / S
    Q <- length(Wnode)
    out$grad_Psi <- t(vapply(seq_len(K), function(j) {
      dA <- I_y_list[[j]] %*% dpcell(Psi[j, ], Znode, t_inner)
      vapply(seq_len(p), function(c) -sum(post * dA[, (c - 1) * Q + seq_len(Q)] / A[[j]]), 0)
    }, numeric(p)))
  }
  out
}

# L1 value, and with grad = TRUE the gradient in Psi and Rho, over the full
# QN x QB grid of each chunk of rows (arrays nb x QN x QB).
L1_R <- function(grad = FALSE, chunk = 250L) {
  QN <- nrow(Znode)
  zb <- gB$nodes
  Pc <- lapply(seq_len(K), function(j) pcell(Psi[j, ], Znode, t_inner))
  dPc <- if (grad) lapply(seq_len(K), function(j) dpcell(Psi[j, ], Znode, t_inner))
  bexp <- rep(seq_len(QB), each = QN) # column b of an nb x QB matrix at grid cell (q, b)
  total <- 0
  gPsi <- matrix(0, K, p)
  gRho <- numeric(m)
  for (v in seq(1L, n, by = chunk)) {
    rows <- v:min(n, v + chunk - 1L)
    nb <- length(rows)
    grid <- function(M) array(M, c(nb, QN, QB))
    la <- matrix(log(Wnode), nb, QN, byrow = TRUE)
    lb <- matrix(log(gB$weights), nb, QB, byrow = TRUE)
    G <- 0
    keep <- vector("list", K)
    for (j in seq_len(K)) {
      A <- I_y_list[[j]][rows, ] %*% Pc[[j]]
      l <- zi_pos[j]
      if (l == 0) {
        la <- la + log(A)
        keep[[j]] <- list(A = A)
        next
      }
      X <- outer(qpb_list[[l]][rows], Rho[l] * zb, "-") / sqrt(1 - Rho[l]^2)
      P <- pnorm(X)
      y0 <- y0_list[[j]][rows]
      la <- la + (!y0) * log(A)
      lb <- lb + (!y0) * log(P)
      A0 <- I_0_list[[j]][rows, ] %*% Pc[[j]]
      F <- 1 + grid(A0 - 1) * grid(P[, bexp])
      G <- G + y0 * log(F)
      keep[[j]] <- list(A = A, A0 = A0, P = P, X = X, F = F, y0 = y0)
    }
    G <- G + grid(la) + grid(lb[, bexp])
    dim(G) <- c(nb, QN * QB)
    mx <- rowmax(G)
    lse <- mx + log(rowSums(exp(G - mx)))
    total <- total - sum(lse)
    if (!grad) next
    post <- grid(exp(G - lse))
    wq <- rowSums(post, dims = 2)                        # nb x QN
    wb <- rowSums(aperm(post, c(1, 3, 2)), dims = 2)     # nb x QB
    for (j in seq_len(K)) {
      kj <- keep[[j]]
      l <- zi_pos[j]
      cols <- function(c) (c - 1) * QN + seq_len(QN)
      dA <- I_y_list[[j]][rows, ] %*% dPc[[j]]
      if (l == 0) {
        for (c in seq_len(p)) gPsi[j, c] <- gPsi[j, c] - sum(wq * dA[, cols(c)] / kj$A)
        next
      }
      y0 <- kj$y0
      dA0 <- I_0_list[[j]][rows, ] %*% dPc[[j]]
      R <- (!y0) * wq / kj$A
      R0 <- y0 * rowSums(post * grid(kj$P[, bexp]) / kj$F, dims = 2)
      for (c in seq_len(p))
        gPsi[j, c] <- gPsi[j, c] - sum(R * dA[, cols(c)]) - sum(R0 * dA0[, cols(c)])
      sz <- sqrt(1 - Rho[l]^2)
      dPdr <- dnorm(kj$X) * (kj$X * Rho[l] / sz^2 - matrix(zb / sz, nb, QB, byrow = TRUE))
      gP0 <- rowSums(aperm(post * grid(kj$A0 - 1) / kj$F, c(1, 3, 2)), dims = 2)
      gRho[l] <- gRho[l] - sum(((!y0) * wb / kj$P + y0 * gP0) * dPdr)
    }
  }
  list(nll = total, grad_Psi = gPsi, grad_Rho = gRho)
}

L0_cpp <- function(fun, threads, grad, budget = 64, block = 4096L)
  fun(I_y_list, Psi, Znode, Wnode, t_inner, d0, block, grad, 1e-300, as.integer(threads),
      budget, 2L)
L1_cpp <- function(threads, grad, budget = 64, block = 4096L)
  travo:::gh_L1_eval_cpp_cached(I_y_list, I_0_list, qpb_list, y0_list, as.integer(zi_pos), Psi,
                                Rho, Znode, Wnode, gB$nodes, gB$weights, t_inner, d0, block,
                                grad, 1e-300, as.integer(threads), budget)
L0d <- travo:::gh_pm_L0_eval_cpp_cached
L0o <- travo:::gh_pm_L0_eval_cpp_cached_obsblock

# ---- peak memory ------------------------------------------------------------
# Peak resident memory of one call above the resident memory before it, from the
# kernel's high-water mark (reset through /proc/self/clear_refs).  Each call runs
# in a fresh R process whose allocator returns large blocks to the system, so the
# peak is not hidden by memory kept from earlier calls.
status_kb <- function(field) {
  x <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", x))
}
mem_cases <- list(
  L0_obsblock_2threads = function(budget) L0_cpp(L0o, 2, TRUE, budget, n),
  L0_legacy_1thread = function(budget) L0_cpp(L0d, 1, TRUE, budget, n),
  L1_2threads = function(budget) L1_cpp(2, TRUE, budget, n))
if (length(args) >= 3 && args[2] == "--mem") {
  gc()
  writeLines("5", "/proc/self/clear_refs")
  base <- status_kb("VmRSS")
  invisible(mem_cases[[args[3]]](as.numeric(args[4])))
  cat((status_kb("VmHWM") - base) / 1024, "\n")
  quit(save = "no")
}
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
peak_mb <- function(case, budget) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), n, "--mem", case, budget),
                 stdout = TRUE, env = "MALLOC_MMAP_THRESHOLD_=65536")
  as.numeric(tail(out, 1))
}

# ---- agreement --------------------------------------------------------------
r0 <- L0_R(TRUE)
c0 <- L0_cpp(L0d, 2, TRUE)
c1 <- L1_cpp(2, TRUE)
r1 <- L1_R(TRUE)
cat(sprintf("n = %d, K = %d, d0 = %d, p = %d, QN = %d, QB = %d, zero-inflated outcomes = %d\n",
            n, K, d0, p, nrow(Znode), QB, m))
cat(sprintf("agreement: L0 |nll diff| = %.2e, L0 max |grad diff| = %.2e\n",
            abs(r0$nll - c0$nll), max(abs(r0$grad_Psi - c0$grad_Psi))))
cat(sprintf(paste("           L1 |nll diff| / |nll| = %.2e, L1 max |grad diff| / max |grad| =",
                  "%.2e (Psi), %.2e (Rho)\n\n"),
            abs(r1$nll - c1$nll) / abs(r1$nll),
            max(abs(r1$grad_Psi - c1$grad_Psi)) / max(abs(r1$grad_Psi)),
            max(abs(r1$grad_Rho - c1$grad_Rho)) / max(abs(r1$grad_Rho))))

# ---- timings ----------------------------------------------------------------
show <- function(title, bm, ref) {
  med <- as.numeric(bm$median)
  tab <- data.frame(expression = as.character(bm$expression), median_s = signif(med, 4),
                    speedup_vs_R = signif(med[ref] / med, 3))
  cat("==", title, "==\n")
  print(tab, row.names = FALSE)
  cat("\n")
}
opts <- list(check = FALSE, min_iterations = 1L, max_iterations = 5L, min_time = 1,
             filter_gc = FALSE)
bm0 <- do.call(bench::mark, c(list(exprs = alist(
  R_value = L0_R(FALSE),
  cpp_legacy_1thread = L0_cpp(L0d, 1, FALSE),
  cpp_obsblock_1thread = L0_cpp(L0o, 1, FALSE),
  cpp_obsblock_2threads = L0_cpp(L0o, 2, FALSE))), opts))
show("L0 value", bm0, 1)
bm0g <- do.call(bench::mark, c(list(exprs = alist(
  R_value_grad = L0_R(TRUE),
  cpp_legacy_1thread = L0_cpp(L0d, 1, TRUE),
  cpp_obsblock_1thread = L0_cpp(L0o, 1, TRUE),
  cpp_obsblock_2threads = L0_cpp(L0o, 2, TRUE))), opts))
show("L0 value + gradient", bm0g, 1)
bm1 <- do.call(bench::mark, c(list(exprs = alist(
  R_value = L1_R(),
  cpp_1thread = L1_cpp(1, FALSE),
  cpp_2threads = L1_cpp(2, FALSE))), opts))
show("L1 value", bm1, 1)
bm1g <- do.call(bench::mark, c(list(exprs = alist(
  R_value_grad = L1_R(TRUE),
  cpp_1thread = L1_cpp(1, TRUE),
  cpp_2threads = L1_cpp(2, TRUE))), opts))
show("L1 value + gradient", bm1g, 1)
med <- function(bm) as.numeric(bm$median)
ratios <- data.frame(
  evaluator = c("L0 value", "L0 value + gradient", "L1 value", "L1 value + gradient"),
  cpp_1thread_vs_R = signif(c(med(bm0)[1] / med(bm0)[3], med(bm0g)[1] / med(bm0g)[3],
                              med(bm1)[1] / med(bm1)[2], med(bm1g)[1] / med(bm1g)[2]), 3),
  threads_2_vs_1 = signif(c(med(bm0)[3] / med(bm0)[4], med(bm0g)[3] / med(bm0g)[4],
                            med(bm1)[2] / med(bm1)[3], med(bm1g)[2] / med(bm1g)[3]), 3))
cat("== ratios (one run, medians; > 1 means faster) ==\n")
print(ratios, row.names = FALSE)
cat("\n")

mem <- data.frame(call = names(mem_cases),
                  budget_64_MiB = vapply(names(mem_cases), peak_mb, 0, budget = 64),
                  unblocked = vapply(names(mem_cases), peak_mb, 0, budget = Inf))
cat("== peak memory above baseline (MiB; R results included) ==\n")
print(mem, row.names = FALSE, digits = 4)
