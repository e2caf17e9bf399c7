# Conditional Hermite pipeline: each stage at 1 and 2 threads; the fused native
# pipeline (one call per row block: grid, state, reweighting, finish) against the
# chained registered stages and against a plain-R product-grid evaluation of the
# same likelihood; and, given the library of an earlier build, today's routines
# against the new ones in the same run.
#   Rscript bench/hermite.R [n] [today.so]   (default n = 20000; K = 10, G = 20, d = 8, L = 2)
# today.so: a copy of an earlier build's travo.so; it is loaded under another name
# and its routines are called through their native symbols.
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 20000L
today_so <- if (length(args) > 1) args[2] else ""
bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
source(file.path(bench_dir, "hermite_problem.R"))
if (nzchar(today_so)) {
  lib_copy <- file.path(tempdir(), "travo_today.so")
  file.copy(today_so, lib_copy, overwrite = TRUE)
  dyn.load(lib_copy)
  old <- function(name) {
    sym <- getNativeSymbolInfo(paste0("_travo_", name), "travo_today")$address
    function(...) .Call(sym, ...)
  }
}
P <- hermite_problem(n)
K <- P$K; G <- P$G; d <- P$d; L <- P$L

# the chained registered stages and the fused call, each with the interval kernel;
# f picks the library (tv: this build, old: today's)
stages <- function(threads, f = tv) {
  ik <- hermite_interval_kernel(P, threads, f)
  c(list(ik = ik), hermite_chain(P, ik, threads, f))
}
fused <- function(threads) hermite_fused(P, hermite_interval_kernel(P, threads), threads)
s <- stages(1L)

# Plain-R product grid over the L factors (G^L nodes), the same model.
product_grid <- function(rows = seq_len(n)) {
  grid <- as.matrix(expand.grid(rep(list(P$x), L)))
  wt <- Reduce(`*`, expand.grid(rep(list(P$w), L)))
  tt <- c(-Inf, P$t_inner, Inf)
  logl <- matrix(0, length(rows), nrow(grid))
  for (k in 1:K) {
    sk <- sqrt(1 - sum(P$Psi[k, ]^2))
    eta <- drop(grid %*% P$Psi[k, ])
    Om <- diff(pnorm(outer(tt, eta, "-") / sk))
    pk <- d * P$I_y[[k]][rows, , drop = FALSE] %*% Om
    if (P$zi[k]) {
      p0 <- d * P$I_0[[k]][rows, , drop = FALSE] %*% Om
      z <- P$y0[[k]][rows]
      pk <- 0.8 * pk
      pk[z, ] <- (0.8 * p0 + 0.2)[z, ]
    }
    logl <- logl + log(pk)
  }
  M <- apply(logl, 1, max)
  M + log(drop(exp(logl - M) %*% wt))
}

# Fastest of several runs: the stages allocate large R results, so single runs are
# disturbed by garbage collections triggered by earlier allocations.
run <- function(expr_list, min_iterations = 5) {
  gc(FALSE)
  b <- bench::mark(exprs = expr_list, min_iterations = min_iterations, max_iterations = 10,
                   check = FALSE, filter_gc = FALSE)
  as.numeric(b$min)
}
stage_call <- function(stage, th, f) switch(stage,
  interval_kernel = bquote(hermite_interval_kernel(P, .(th), .(f))),
  count_cache = bquote(hermite_count_cache(P, s$ik, .(th), .(f))),
  grid_L0 = bquote(hermite_grid(P, s$ik, .(th), .(f))),
  state = bquote(hermite_state(P, s$gr, .(th), .(f))),
  reweight = bquote(hermite_reweight(P, s$gr, s$st, .(th), .(f))),
  finish = bquote(hermite_finish(P, s$gr, s$st, s$rw, .(th), .(f))),
  chained = bquote(stages(.(th))),
  fused = bquote(fused(.(th))))

# Stages at 1 and 2 threads (this build).
rows <- list()
for (stage in c("interval_kernel", "count_cache", "grid_L0", "state", "reweight", "finish",
                "chained", "fused")) {
  t <- run(lapply(1:2, function(th) stage_call(stage, th, quote(tv))))
  rows[[stage]] <- data.frame(task = stage, t1_ms = 1000 * t[1], t2_ms = 1000 * t[2],
                              ratio = t[1] / t[2])
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
cat(sprintf("n = %d, K = %d, G = %d, d = %d, L = %d\n", n, K, G, d, L))
cat("fastest of 5 runs; ratio = t1 / t2 (1 vs 2 threads)\n")
cat("chained: interval kernel + the five registered stages through R lists;",
    "fused: interval kernel + hermite_pipeline_cpp\n")
print(tab, digits = 3)

# Styles side by side: the chained stages against the fused call, and the plain-R
# product grid against the fused call (it takes seconds at full size: one run).
t <- c(run(list(quote(stages(1L)), quote(fused(1L)), quote(stages(2L)), quote(fused(2L)))),
       run(list(quote(product_grid())), min_iterations = 1))
cat("\nstyles (ratio = time of the first / time of the second)\n")
print(data.frame(comparison = c("chained / fused, 1 thread", "chained / fused, 2 threads",
                                "plain-R product grid / fused, 1 thread"),
                 ratio = c(t[1] / t[2], t[3] / t[4], t[5] / t[2])), digits = 3)

# Today's build against this one, each at 1 and 2 threads (ratio = today / new).
if (nzchar(today_so)) {
  rows <- list()
  for (stage in c("count_cache", "grid_L0", "reweight", "pipeline")) {
    e <- if (stage == "pipeline") {
      list(quote(stages(1L, old)), quote(fused(1L)), quote(stages(2L, old)), quote(fused(2L)))
    } else {
      list(stage_call(stage, 1L, quote(old)), stage_call(stage, 1L, quote(tv)),
           stage_call(stage, 2L, quote(old)), stage_call(stage, 2L, quote(tv)))
    }
    t <- run(e)
    rows[[stage]] <- data.frame(task = stage, today_t1_ms = 1000 * t[1], new_t1_ms = 1000 * t[2],
                                ratio_t1 = t[1] / t[2], today_t2_ms = 1000 * t[3],
                                new_t2_ms = 1000 * t[4], ratio_t2 = t[3] / t[4],
                                today_1v2 = t[1] / t[3], new_1v2 = t[2] / t[4])
  }
  tab <- do.call(rbind, rows)
  rownames(tab) <- NULL
  cat("\ntoday (", today_so, ") against this build; pipeline: today's chained stages",
      "against the fused call\n")
  print(tab, digits = 3)
}

chk <- seq_len(min(n, 2000L))
f1 <- fused(1L)
cat(sprintf("max |pipeline - product grid| log-likelihood (first %d observations): %.2e\n",
            length(chk), max(abs(f1$log_value[chk] - product_grid(chk)))))
cat(sprintf("fused vs chained: log-likelihoods identical %s, largest relative gradient gap %.1e\n",
            identical(f1$log_value, c(s$fin$log_value)),
            max(abs(f1$grad_Psi - s$fin$grad_Psi) / abs(s$fin$grad_Psi))))
