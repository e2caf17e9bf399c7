# Instructions per observation of the cell probabilities of one outcome (d = 8,
# phi = 0.6, var_power 2), value and gradient path, for each family at counts
# 0, 10, 1000 and 1e6 and on the mixed problem of the fit (counts 0-60, means
# 0.5-20): today's exact kernel (cell_log_exact_cpp through family_log_cells)
# against the fit's routine (fit_cells_all) at the optimiser's tolerance 1e-10
# and at the final value's 1e-13.  Counted with callgrind (tools/callgrind.sh):
# an empty C function is called around each region and every call starts a new
# dump.  The floor beside the figures: d x 15 bare exp() calls, one per node of
# the smallest Kronrod rule (15 points) on each of the d cells, the integrand
# evaluations no cell can do without.
#
# At 100 observations per region (per observation, value / gradient, 1e-10):
# gamma, in closed form up to shape 1500: counts 0 and 10 12.9k-13.8k /
# 15.5k-17.0k, the mixed problem 11.5k / 13.8k, count 1000 26.8k / 33.4k (3x-7.5x
# fewer than the exact kernel), count 1e6 (quadrature) 32.6k / 35.8k.  The other
# families: counts 1000 and 1e6 25k-48k / 30k-56k, 1.9x-3.0x fewer than the
# exact kernel (cells whose peak is a steep end are one 10-point Gauss-Laguerre
# sum, sides close to their quadratic model one 15- or 21-point Kronrod rule);
# counts 0 and 10 33k-67k / 41k-80k (1.1x-1.5x), the mixed problem 36k-61k /
# 43k-73k (1.5x-2.0x).  At 1e-13: up to 75k / 95k.  The floor of the quadrature
# is 9.0k.
#
# Second part (plain timing, no callgrind): one optimiser step at n = 1000,
# K = 30 with two covariates (every observation its own mean), six families or
# gamma only: the per-site adaptive evaluator with its cells cached, and one
# fit_cells_all call, for the share of the cells in the step.  Gamma: 0.047 s of
# cells beside 0.240 s of evaluator, 16% (45% before the closed form).
#
#   R_LIBS=.lib Rscript bench/cells.R [n] [parts]
#
# n: observations per region (default 100); parts: "instr", "share" or both
# (default).  About two minutes.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 100L
parts <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else c("instr", "share")
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE)[1])), ".."))
source(file.path(root, "tools", "callgrind.R"))
fams <- c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")

if ("instr" %in% parts) {
  if (!nzchar(Sys.which("valgrind"))) stop("valgrind is not installed")
  # the profiled R runs in a scratch directory: library paths made absolute
  libs <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1]]
  Sys.setenv(R_LIBS = paste(normalizePath(libs[nzchar(libs)], mustWork = FALSE), collapse = ":"))
  callgrind_sh <- function(...) system2("bash", c(file.path(root, "tools", "callgrind.sh"), ...))
  work <- tempfile("travo-cells")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  if (callgrind_sh("mark", work) != 0) stop("the marker library did not build")
  script <- sprintf(r"---(
suppressPackageStartupMessages(library(travo))
source("%s/mark.R")
n <- %d
fams <- c(%s)
fl <- getFromNamespace("family_log_cells", "travo")
fa <- getFromNamespace("fit_cells_all", "travo")
set.seed(1)
problems <- list()
u <- (seq_len(n) - 0.5) / n
for (z in c(0, 10, 1000, 1e6)) {
  # count 0 over means 0.5 to 20, a count z over means z e^{-1} to z e^{1}
  mu <- if (z == 0) 0.5 * 40^u else z * exp(2 * u - 1)
  problems[[format(z, scientific = FALSE)]] <- list(z = rep(as.integer(z), n), mu = mu)
}
problems[["mix 0-60"]] <- list(z = as.integer(round(60 * u[sample(n)])), mu = 0.5 * 40^u)
kernels <- list(
  today = function(f, p, g) fl(f, p$z, p$mu, 0.6, 8L, 2, g, 1L),
  "new 1e-10" = function(f, p, g) fa(f, matrix(p$z), matrix(p$mu), 0.6, 8L, 2, g, 1L, 1e-10),
  "new 1e-13" = function(f, p, g) fa(f, matrix(p$z), matrix(p$mu), 0.6, 8L, 2, g, 1L, 1e-13))
regions <- NULL
for (f in fams) for (pn in names(problems)) for (g in c(FALSE, TRUE)) for (kn in names(kernels))
  regions <- rbind(regions, data.frame(family = f, count = pn, path = if (g) "gradient" else "value",
                                       kernel = kn))
run <- function(r) kernels[[r$kernel]](r$family, problems[[r$count]], r$path == "gradient")
for (f in fams) for (kn in names(kernels)) kernels[[kn]](f, problems[[1]], TRUE)  # warm-up
for (i in seq_len(nrow(regions))) { r <- regions[i, ]; mark(); run(r); mark() }
nexp <- as.integer(n * 8 * 15)
mark(); .C("travo_bare_exp", nexp, -5, 5 / nexp, 0); mark()
write.csv(regions, "%s/regions.csv", row.names = FALSE)
)---", work, n, paste(sprintf('"%s"', fams), collapse = ", "), work)
  writeLines(script, file.path(work, "cells.R"))
  if (callgrind_sh("run", work, "cg", file.path(work, "cells.R")) != 0) stop("the profiled run failed")
  regions <- read.csv(file.path(work, "regions.csv"))
  tot <- cg_region_totals(work)
  regions$instr <- round(tot[seq_len(nrow(regions))] / n)
  floor_obs <- round(tot[nrow(regions) + 1] / n)
  w <- reshape(regions, idvar = c("family", "count", "path"), timevar = "kernel", direction = "wide")
  names(w) <- sub("^instr[.]", "", names(w))
  w <- w[order(w$path == "gradient", match(w$family, fams)), ]
  w$floor <- floor_obs
  w$`today/new 1e-10` <- round(w$today / w$`new 1e-10`, 1)
  cat(sprintf("Instructions per observation, d = 8, phi = 0.6, var_power 2, %d observations per region,",
              n), "one thread (callgrind)\n")
  cat(sprintf("floor: %d instructions per observation (d x 15 bare exp() calls)\n\n", floor_obs))
  print(w, row.names = FALSE)
}

if ("share" %in% parts) {
  suppressPackageStartupMessages(library(travo))
  ns <- asNamespace("travo")
  nn <- 1000L; K <- 30L; d <- 8L; p <- 2L
  tm <- function(f, reps = 3) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 1))
  cat(sprintf("\nOne fit-objective evaluation with gradient, n = %d, K = %d, two covariates, p = %d, d = %d,",
              nn, K, p, d), "2 threads\n(wall-clock seconds, median of 3; the ratios are what counts).",
      "The evaluator is timed with its cells\ncached (same parameters), the cells by fit_cells_all alone;",
      "a step of the optimiser needs both.\n")
  rows <- list()
  for (set in c("six families", "gamma")) {
    set.seed(2)
    data <- data.frame(x1 = rnorm(nn), x2 = rnorm(nn))
    B <- rbind(log(seq(1, 10, length.out = K)), rnorm(K, 0, 0.3), rnorm(K, 0, 0.3))
    mu0 <- exp(cbind(1, data$x1, data$x2) %*% B)
    family <- if (set == "gamma") rep("gamma", K) else rep(fams, length.out = K)
    Y <- matrix(rpois(nn * K, mu0 * rgamma(nn * K, 2, 2)), nn, K)
    ctl <- travo_fit_control(threads = 2L)
    setup <- ns$fit_setup(Y, ~ x1 + x2, data, family, 2, d, p, "none", NULL, "probit", 0L, ctl)
    mu <- exp(setup$X %*% B)
    phi <- rep(0.6, K)
    V <- matrix(0, K, p)
    V[setup$psi_free] <- rnorm(sum(setup$psi_free), 0, 0.2)
    theta <- ns$pack_theta(setup, B, log(phi), V)
    cells <- function(grad, tol) ns$fit_cells_all(setup$family, setup$Y, mu, phi, d, setup$var_power,
                                                  grad, setup$threads, tol)
    # the fit's objective with each site's rule placed at theta
    obj <- ns$make_objective(setup)
    invisible(utils::capture.output(obj$place(theta, fresh = TRUE)))
    invisible(obj$eval(theta, TRUE))
    t <- c(evaluator = tm(function() obj$eval(theta, TRUE)),
           cells_grad_1e13 = tm(function() cells(TRUE, 1e-13)),
           cells_grad_1e10 = tm(function() cells(TRUE, 1e-10)),
           cells_value_1e13 = tm(function() cells(FALSE, 1e-13)))
    rows[[set]] <- data.frame(families = set, t(round(t, 3)),
                              cells_share = sprintf("%.0f%%", 100 * t[[2]] / (t[[1]] + t[[2]])))
  }
  print(do.call(rbind, rows), row.names = FALSE)
}
