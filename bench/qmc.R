# Sequential conditional QMC (genz_conditional_vorn_qmc_cpp): this build against a
# build of earlier code (optional), 1 thread against 2, and the cost per
# observation x point x outcome against the floor, in one run.
#
#   Rscript bench/qmc.R [n] [Q]     defaults n = 5000, Q = 512 (k = 10, m = 2, d = 8)
#
# Earlier code: set TRAVO_QMC_TODAY to a library holding an installed build of it
# (e.g. R CMD INSTALL --library=/tmp/todaylib on a checkout of the earlier commit);
# its shared object is loaded beside this one under another name.
#
# The floor is what no evaluation can avoid: per unit, the d - 1 values of erfc at
# the inner cell boundaries and one normal quantile (AS 241, R's qnorm), at
# arguments spread as in the problem, as bare C calls.  Instruction counts of the
# same comparison: bench/qmc_callgrind.sh.
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1 && !is.na(args[1])) args[1] else 5000L
Q <- if (length(args) >= 2 && !is.na(args[2])) args[2] else 512L
root <- tryCatch(dirname(dirname(normalizePath(sub("^--file=", "", grep("^--file=",
  commandArgs(FALSE), value = TRUE)[1])))), error = function(e) ".")
source(file.path(root, "bench", "qmc_problem.R"))
A <- qmc_problem(n, Q, 0L)
units <- as.numeric(n) * Q * A$k

new <- travo:::genz_conditional_vorn_qmc_cpp
today <- NULL
today_lib <- Sys.getenv("TRAVO_QMC_TODAY")
if (nzchar(today_lib)) {
  so <- file.path(tempdir(), paste0("travo_today", .Platform$dynlib.ext))
  file.copy(file.path(today_lib, "travo", "libs", paste0("travo", .Platform$dynlib.ext)), so)
  sym <- getNativeSymbolInfo("_travo_genz_conditional_vorn_qmc_cpp", dyn.load(so))
  today <- function(...) .Call(sym, ...)
}

Rcpp::cppFunction(includes = "#include <cmath>", code = '
double floor_calls(double units, NumericVector tau, NumericVector a, double sd) {
  const int d = tau.size() + 1, na = a.size();
  const double sc = 0.7071067811865476 / sd, step = 0.618033988749895;
  double acc = 0.0, u = 0.318309886183791;
  long j = 0;
  for (double i = 0; i < units; i += 1.0) {
    const double ai = a[j];
    if (++j == na) j = 0;
    for (int c = 0; c < d - 1; ++c) acc += std::erfc((ai - tau[c]) * sc);
    u += step;
    if (u >= 1.0) u -= 1.0;
    acc += R::qnorm(0.0005 + 0.999 * u, 0.0, 1.0, 1, 0);
  }
  return acc;
}')
set.seed(2)
a_spread <- rnorm(4096, 0, 0.5)  # conditional means of the count latents
bare <- function() floor_calls(units, A$t_inner, a_spread, 0.9)

stopifnot(identical(qmc_run(new, A, 1L), qmc_run(new, A, 2L)))
if (!is.null(today)) {
  d <- max(abs(qmc_run(today, A) / qmc_run(new, A) - 1))
  cat(sprintf("largest relative difference to the earlier build: %.3g\n", d))
}
cat(sprintf("n = %d, Q = %d, k = %d, m = %d, d = %d: %.3g observation x point x outcome units\n",
            n, Q, A$k, A$m, A$d, units))
exprs <- list(new_1_thread = function() qmc_run(new, A, 1L),
              new_2_threads = function() qmc_run(new, A, 2L),
              floor_1_thread = bare)
if (!is.null(today))
  exprs <- c(list(today_1_thread = function() qmc_run(today, A, 1L),
                  today_2_threads = function() qmc_run(today, A, 2L)), exprs)
# Rounds in turn, every variant once per round, so that the load of a shared machine
# falls on all of them alike; medians over the rounds.
rounds <- 5L
times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
for (r in seq_len(rounds))
  for (nm in names(exprs)) times[r, nm] <- bench::system_time(exprs[[nm]]())[["real"]]
med <- apply(times, 2, median)
tab <- data.frame(expression = names(med), median_s = signif(med, 4),
                  ns_per_unit = signif(med / units * 1e9, 4),
                  ratio_to_floor = round(med / med[["floor_1_thread"]], 2))
print(tab, row.names = FALSE)
cat(sprintf("\nnew: 2 threads %.2f x faster than 1; 1 thread %.2f x the floor\n",
            med[["new_1_thread"]] / med[["new_2_threads"]],
            med[["new_1_thread"]] / med[["floor_1_thread"]]))
if (!is.null(today))
  cat(sprintf("new against today: %.2f x faster on 1 thread, %.2f x on 2 threads; today 2 threads %.2f x faster than 1\n",
              med[["today_1_thread"]] / med[["new_1_thread"]],
              med[["today_2_threads"]] / med[["new_2_threads"]],
              med[["today_1_thread"]] / med[["today_2_threads"]]))
