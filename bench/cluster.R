# Row shards on a cluster of R workers against one process.
#
#   R_LIBS=.lib Rscript bench/cluster.R [max_n] [workers]
#
# max_n: largest number of rows (default 1e5; 1e6 adds the largest size, some
# minutes more); workers: size of the local PSOCK cluster (default 2).
#
# Problem: K = 20 gamma outcomes, d = 6 cells, p = 2 count factors; method
# "ghq" (10 x 10 product grid) with the gradient.  Three measurements:
#   1. overhead of one evaluation round over tiny shards (10 rows per worker)
#      of the fit objective, against one process on the same rows, and the
#      bare round of the parallel package (no-op function) with parameter
#      messages below and above one 4 KiB socket write;
#   2. travo_loglik() at n = 1e4, 1e5 (and 1e6): one process with 1 thread
#      against `workers` workers with 1 thread each; "eval" is the evaluation
#      alone (cells excluded locally, shard loading excluded on the cluster),
#      and one evaluation of the fit objective (value and gradient in all
#      parameters) with the shards loaded beforehand, the step a fit repeats;
#   3. the whole travo_loglik() call, and the peak R heap per worker (gc() "max used", Ncells + Vcells, above the
#      worker's idle heap) against the peak of one process.
# Times are the better of two runs.  On a shared, busy machine the wall-clock
# ratios say little (two workers need two free cores); the CPU columns (the
# caller's CPU seconds of the whole call against the busiest worker's plus the
# caller's) give the speed-up the split allows when the cores are free.
args <- commandArgs(trailingOnly = TRUE)
max_n <- if (length(args) >= 1L) as.numeric(args[1]) else 1e5
workers <- if (length(args) >= 2L) as.integer(args[2]) else 2L
suppressPackageStartupMessages({
  library(travo)
  library(parallel)
})

K <- 20L
p <- 2L
d <- 6L
set.seed(1)
Psi <- matrix(runif(K * p, -0.45, 0.45), K, p)
Psi[upper.tri(Psi)] <- 0
make_model <- function() travo_model("gamma", mu = runif(K, 0.5, 5), phi = 0.6, d = d, Psi = Psi)
ctl <- travo_control(grid_nodes = 10L, threads = 1L)

cl <- makePSOCKcluster(workers)
invisible(clusterEvalQ(cl, NULL))

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 0)
  min(t)
}
per_call <- function(times, f) {   # seconds per call, better of three batches
  min(vapply(1:3, function(b) system.time(for (i in seq_len(times)) f())[["elapsed"]], 0)) / times
}

# ---- 1. overhead per evaluation ----------------------------------------------
cat(sprintf("travo row shards: %d local workers, K = %d, p = %d, d = %d, method \"ghq\" with gradient\n",
            workers, K, p, d))
cat("(machine shared with other jobs: times are noisy; ratios from one run)\n\n")
tiny_n <- 10L * workers
m_tiny <- make_model()
Y_tiny <- simulate(m_tiny, n = tiny_n, seed = 2)$Y
colnames(Y_tiny) <- paste0("y", seq_len(K))
setup <- travo:::fit_setup(Y_tiny, ~ 1, NULL, "gamma", 2, d, p, "none", ~ 1, "logit", 1L,
                           travo_fit_control(threads = 1L))
rule <- travo:::fit_rule(setup, 10L, 5L)
theta <- rnorm(max(unlist(setup$layout)), sd = 0.2)
sharded <- setup
sharded$cluster <- travo:::fit_shards_open(cl, setup)
t_local <- per_call(50, function() travo:::fit_loglik(theta, setup, rule, TRUE))
t_shard <- per_call(50, function() travo:::fit_loglik(theta, sharded, rule, TRUE))
# the same shard evaluations timed on the workers themselves
t_worker <- max(unlist(clusterCall(cl, function(id, theta, size) {
  f <- function() travo:::fit_shard_eval(id, NULL, theta, 2L, "none", 10L, 5L, size, TRUE, FALSE)
  min(vapply(1:3, function(b) system.time(for (i in 1:50) f())[["elapsed"]], 0)) / 50
}, sharded$cluster$id, theta, rule$size)))
travo:::shard_close(sharded$cluster)
noop <- function(...) NULL
t_bare <- per_call(50, function() clusterCall(cl, noop))
t_small <- per_call(20, function() clusterCall(cl, noop, numeric(400)))
t_big <- per_call(20, function() clusterCall(cl, noop, numeric(600)))
ov <- data.frame(
  what = c(sprintf("fit objective, %d rows, one process", tiny_n),
           sprintf("fit objective, %d x 10 rows on the cluster (round)", workers),
           "  slowest shard, timed on its worker",
           "  overhead of the cluster path (round - slowest shard)",
           "bare parallel round (no-op)",
           "bare round + 400 doubles (3.2 KB)",
           "bare round + 600 doubles (4.8 KB)"),
  parameters = c(rep(length(theta), 4L), 0, 400, 600),
  ms = round(1e3 * c(t_local, t_shard, t_worker, t_shard - t_worker, t_bare, t_small, t_big), 2))
cat("1. per evaluation (milliseconds)\n")
print(ov, row.names = FALSE, right = FALSE)
cat("\n")

# ---- 2 and 3. speed-up and memory ---------------------------------------------
heap_mb <- function(g) sum(g[, "max used"] * c(56, 8)) / 2^20   # Ncells 56 B, Vcells 8 B
worker_heap <- function() vapply(clusterCall(cl, gc), heap_mb, 0)
worker_cpu <- function() vapply(clusterCall(cl, function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}), identity, 0)
idle <- {
  invisible(clusterCall(cl, gc, reset = TRUE))
  worker_heap()
}
sizes <- c(1e4, 1e5, 1e6)
sizes <- sizes[sizes <= max_n]
# One evaluation of the fit objective (value and gradient) on n rows: one
# process against the shards, loaded beforehand as in a fit.
objective_row <- function(Y, nn, reps) {
  colnames(Y) <- paste0("y", seq_len(K))
  s <- travo:::fit_setup(Y, ~ 1, NULL, "gamma", 2, d, p, "none", ~ 1, "logit", 1L,
                         travo_fit_control(threads = 1L))
  r <- travo:::fit_rule(s, 10L, 5L)
  sh <- s
  sh$cluster <- travo:::fit_shards_open(cl, s)
  on.exit(travo:::shard_close(sh$cluster))
  wall <- cpu <- c(Inf, Inf)
  for (i in seq_len(reps)) {
    st <- system.time(a <- travo:::fit_loglik(theta, s, r, TRUE))
    wall[1] <- min(wall[1], st[["elapsed"]])
    cpu[1] <- min(cpu[1], st[["user.self"]] + st[["sys.self"]])
    w0 <- worker_cpu()
    st <- system.time(b <- travo:::fit_loglik(theta, sh, r, TRUE))
    wall[2] <- min(wall[2], st[["elapsed"]])
    cpu[2] <- min(cpu[2], max(worker_cpu() - w0) + st[["user.self"]] + st[["sys.self"]])
  }
  data.frame(what = "fit objective", n = nn, wall_1proc_s = round(wall[1], 2),
             wall_cluster_s = round(wall[2], 2), wall_speedup = round(wall[1] / wall[2], 2),
             cpu_1proc_s = round(cpu[1], 2), cpu_cluster_s = round(cpu[2], 2),
             cpu_speedup = round(cpu[1] / cpu[2], 2),
             rel_diff = signif(max(abs(a$value - b$value) / abs(a$value),
                                   max(abs(a$grad - b$grad)) / max(abs(a$grad))), 2))
}

rows <- mem <- list()
for (n in sizes) {
  m <- make_model()
  Y <- simulate(m, n = n, seed = 3)$Y
  reps <- if (n >= 1e6) 1L else 2L
  loc <- clu <- NULL
  t_loc <- t_clu <- c(call = Inf, eval = Inf)
  invisible(gc(reset = TRUE))
  base_heap <- heap_mb(gc())
  cpu_loc <- cpu_clu <- Inf
  for (r in seq_len(reps)) {
    st <- system.time(loc <- travo_loglik(m, Y, "ghq", grad = TRUE, control = ctl))
    t_loc <- pmin(t_loc, c(st[["elapsed"]], loc$time))
    cpu_loc <- min(cpu_loc, st[["user.self"]] + st[["sys.self"]])
  }
  local_heap <- heap_mb(gc()) - base_heap
  invisible(clusterCall(cl, gc, reset = TRUE))
  for (r in seq_len(reps)) {
    w0 <- worker_cpu()
    st <- system.time(clu <- travo_loglik(m, Y, "ghq", grad = TRUE, control = ctl,
                                          cluster = cl))
    t_clu <- pmin(t_clu, c(st[["elapsed"]], clu$time))
    # CPU seconds of the busiest worker plus the caller's own
    cpu_clu <- min(cpu_clu, max(worker_cpu() - w0) + st[["user.self"]] + st[["sys.self"]])
  }
  wh <- worker_heap() - idle
  stopifnot(abs(clu$logLik - loc$logLik) <= 1e-10 * abs(loc$logLik),
            max(abs(clu$grad$Psi - loc$grad$Psi)) <= 1e-10 * max(abs(loc$grad$Psi)))
  nn <- format(n, scientific = FALSE, big.mark = ",")
  rows[[length(rows) + 1L]] <- data.frame(
    what = "travo_loglik", n = nn,
    wall_1proc_s = round(t_loc[["eval"]], 2), wall_cluster_s = round(t_clu[["eval"]], 2),
    wall_speedup = round(t_loc[["eval"]] / t_clu[["eval"]], 2),
    cpu_1proc_s = round(cpu_loc, 2), cpu_cluster_s = round(cpu_clu, 2),
    cpu_speedup = round(cpu_loc / cpu_clu, 2),
    rel_diff = signif(abs(clu$logLik - loc$logLik) / abs(loc$logLik), 2))
  mem[[length(mem) + 1L]] <- data.frame(
    n = nn, call_1proc_s = round(t_loc[["call"]], 2), call_cluster_s = round(t_clu[["call"]], 2),
    heap_1proc_MB = round(local_heap), heap_per_worker_MB = round(max(wh)))
  rm(loc, clu)
  rows[[length(rows) + 1L]] <- objective_row(Y, nn, reps)
  rm(Y)
  invisible(gc())
}
cat(sprintf(paste("2. speed-up, 1 process x 1 thread against %d workers x 1 thread",
                  "(travo_loglik: evaluation alone; fit objective: one evaluation, shards loaded)\n"),
            workers))
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("\n3. whole travo_loglik call (shards loaded, cells computed) and peak R heap\n")
print(do.call(rbind, mem), row.names = FALSE, right = FALSE)
stopCluster(cl)
