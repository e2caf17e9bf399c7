# The four likelihood methods side by side on the same models, as the number
# of outcomes K, the number of count factors p and the number of observations
# n grow: time per evaluation (median of bench::mark) and accuracy against a
# fine product-grid reference (largest per-observation difference).
# Models have no zero part, so every method can evaluate them.
# Usage: Rscript bench/methods.R [n] [threads]   (default n = 2000, threads = 1;
#        the n axis uses n/4, n and 4n)
suppressPackageStartupMessages({ library(travo); library(bench) })
args <- commandArgs(trailingOnly = TRUE)
n0 <- if (length(args) >= 1) as.integer(args[1]) else 2000L
threads <- if (length(args) >= 2) as.integer(args[2]) else 1L

families <- c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")
make_model <- function(K, p) {
  set.seed(100 * K + p)
  # loadings of norm 0.45..0.75 spread over the factors
  A <- matrix(rnorm(K * p), K, p)
  Psi <- A / sqrt(rowSums(A^2)) * runif(K, 0.45, 0.75)
  travo_model(rep_len(families, K), mu = runif(K, 0.8, 5), phi = runif(K, 0.3, 0.6),
              d = 6L, Psi = Psi)
}
ref_nodes <- c(40L, 20L, 12L)        # reference grid nodes per factor for p = 1, 2, 3

scenarios <- rbind(data.frame(axis = "K", K = c(4L, 8L, 16L), p = 2L, n = n0),
                   data.frame(axis = "p", K = 8L, p = c(1L, 3L), n = n0),
                   data.frame(axis = "n", K = 8L, p = 2L, n = c(n0 %/% 4L, 4L * n0)))
rows <- list()
for (s in seq_len(nrow(scenarios))) {
  sc <- scenarios[s, ]
  model <- make_model(sc$K, sc$p)
  Y <- simulate(model, n = sc$n, seed = s)$Y
  cells <- travo_cells(model, Y)
  ref <- travo_loglik(model, Y, "ghq", cells = cells,
                      control = travo_control(grid_nodes = ref_nodes[sc$p], max_grid = 1e6,
                                              threads = threads))$logLi
  ctrl <- travo_control(threads = threads, seed = 1)
  run <- function(meth) travo_loglik(model, Y, meth, cells = cells, control = ctrl)
  bm <- bench::mark(hermite = run("hermite"), ghq = run("ghq"), joint = run("joint"),
                    qmc = run("qmc"), iterations = 2, memory = FALSE, filter_gc = FALSE,
                    check = function(a, b) TRUE)   # keep the results, methods differ
  acc <- vapply(bm$result, function(r) max(abs(r$logLi - ref)), 0)
  secs <- as.numeric(bm$median)
  rows[[s]] <- data.frame(axis = sc$axis, K = sc$K, p = sc$p, n = sc$n,
                          method = c("hermite", "ghq", "joint", "qmc"),
                          seconds = signif(secs, 3),
                          ratio_to_ghq = signif(secs / secs[2], 3),
                          max_obs_diff = signif(acc, 2))
  cat(sprintf("scenario %d/%d done (K = %d, p = %d, n = %d)\n", s, nrow(scenarios),
              sc$K, sc$p, sc$n))
}
tab <- do.call(rbind, rows)
cat(sprintf("\nthreads = %d; ghq with %d nodes per factor, hermite/joint with %d nodes,",
            threads, travo_control()$grid_nodes, travo_control()$nodes),
    sprintf("qmc with %d points x %d shifts\n", travo_control()$points, travo_control()$shifts))
print(tab, row.names = FALSE)
