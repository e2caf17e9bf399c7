# Instruction counts per stage with callgrind, for measuring changes on a noisy
# machine.  An empty C function (travo_mark, compiled into a scratch library by
# tools/callgrind.sh and called through .C) is called before and after each
# stage, and R runs under `valgrind --tool=callgrind --dump-before=travo_mark`,
# so each stage lands in a dump of its own.  Prints instructions per observation per stage and
# the two functions with the largest self cost.
#
#   R_LIBS=.lib Rscript bench/profile.R [n] [stages]
#
# n defaults to 2000 observations; stages is a comma-separated subset of the
# names below (default: all).  The problem: K = 8 outcomes of six families with
# means varying by observation, p = 2 count factors, d = 8 cells, one zero factor
# on three outcomes (and the same model with fixed zero probabilities, and
# without zero part, for the methods that need them).  Stages:
#   cells-<family>   cell probabilities of one outcome (value cells, and the zero
#                    count's cells for a zero-inflated outcome)
#   <method>         travo_loglik(model, Y, method, grad) with the cells given
#   ghq-whole        the whole call travo_loglik(model, Y, "ghq", grad = TRUE),
#                    cells included
#   exp-floor        R's vectorised exp() over n * 8 * 60 arguments: the cost of
#                    the exp calls of one cell integration per outcome
# About two minutes at the default size.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
want <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else NULL
if (!nzchar(Sys.which("valgrind"))) stop("valgrind is not installed")
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE)[1])), ".."))
source(file.path(root, "tools", "callgrind.R"))
callgrind_sh <- function(...)  # the shared steps of tools/callgrind.sh
  system2("bash", c(file.path(root, "tools", "callgrind.sh"), ...))

work <- tempfile("travo-profile")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
if (callgrind_sh("mark", work) != 0) stop("the marker library did not build")

stages_script <- sprintf(r"---(
suppressPackageStartupMessages(library(travo))
source("%s/mark.R")
n <- %d
want <- %s
fams <- c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime", "gamma", "invgauss")
K <- length(fams)
set.seed(1)
x <- rnorm(n)
mu <- exp(outer(x, seq(-0.4, 0.4, length.out = K)) + rep(log(c(3, 2, 5, 1, 4, 2, 20, 0.5)), each = n))
Psi <- cbind(seq(0.7, -0.5, length.out = K), c(0, rep(c(0.3, -0.2), length.out = K - 1)))
Rho <- matrix(c(0.6, 0.4, -0.5), 3, 1)
zr <- c(1, 0, 2, 0, 0, 3, 0, 0)
mz <- travo_model(fams, mu = mu, phi = 0.5, d = 8, Psi = Psi, Rho = Rho, zero_row = zr,
                  zero_threshold = 1)
mf <- travo_model(fams, mu = mu, phi = 0.5, d = 8, Psi = Psi,
                  zero_prob = c(0.1, 0, 0.2, 0, 0, 0.15, 0, 0))
m0 <- travo_model(fams, mu = mu, phi = 0.5, d = 8, Psi = Psi)
Y <- simulate(mz, n = n, seed = 2)$Y
ctl <- travo_control(threads = 1)
cz <- travo_cells(mz, Y, ctl); cf <- travo_cells(mf, Y, ctl); c0 <- travo_cells(m0, Y, ctl)
fk <- getFromNamespace("family_kernel", "travo")
cell_stage <- function(k) {
  force(k)
  function() {
    fk(fams[k], Y[, k], mu[, k], 0.5, 2, 8L, TRUE, FALSE, 1L)
    if (zr[k] > 0) fk(fams[k], integer(n), mu[, k], 0.5, 2, 8L, TRUE, FALSE, 1L)
  }
}
stages <- list()
for (k in seq_len(K)) stages[[sprintf("cells-%%s-%%d", fams[k], k)]] <- cell_stage(k)
stages <- c(stages, list(
  "ghq (zero factor)" = function() travo_loglik(mz, Y, "ghq", TRUE, ctl, cz),
  "ghq (fixed zeros)" = function() travo_loglik(mf, Y, "ghq", TRUE, ctl, cf),
  "ghq (no zero part)" = function() travo_loglik(m0, Y, "ghq", TRUE, ctl, c0),
  "joint (zero factor)" = function() travo_loglik(mz, Y, "joint", TRUE, ctl, cz),
  "hermite (fixed zeros)" = function() travo_loglik(mf, Y, "hermite", TRUE, ctl, cf),
  "qmc (zero factor)" = function() travo_loglik(mz, Y, "qmc", FALSE, ctl, cz),
  "ghq-whole" = function() travo_loglik(mz, Y, "ghq", TRUE, ctl),
  "exp-floor" = function() exp(seq(-5, 0, length.out = n * 8 * 60))))
if (!is.null(want)) stages <- stages[vapply(names(stages), function(s)
  any(startsWith(s, want)), TRUE)]
for (s in stages) s()  # warm-up: rules built, code paged in
for (s in stages) { mark(); s(); mark() }
writeLines(names(stages), "%s/names.txt")
)---", work, n, if (is.null(want)) "NULL" else deparse(want), work)
writeLines(stages_script, file.path(work, "stages.R"))

if (callgrind_sh("run", work, "cg", file.path(work, "stages.R")) != 0)
  stop("the profiled run failed")

stage_names <- readLines(file.path(work, "names.txt"))
top <- function(f, m = 2L) {
  # the functions with the largest self cost, with their shares
  l <- grep("^ *[0-9,]+ +[(] *[0-9.]+%[)] ", cg_annotate(f, inclusive = FALSE), value = TRUE)
  # frames open across the dump (R's main loop and its callers) show 100%
  l <- l[!grepl("PROGRAM TOTALS|[(]100[.]0%[)]", l)]
  ir <- cg_count(l)
  fn <- sub(" *\\[[^]]*\\]$", "", sub("^ *[0-9,]+ +[(][^)]*[)] +", "", l))
  fn <- sub("[(]anonymous namespace[)]::", "", sub("^[^:]*:", "", fn))
  fn <- substr(sub("[(].*$", "", fn), 1, 40)
  # frames open across the dump (R's evaluator, thread start-up) hold nearly all
  tot <- cg_total(f)
  keep <- ir < 0.95 * tot
  ir <- ir[keep]; fn <- fn[keep]; l <- l[keep]
  o <- order(ir, decreasing = TRUE)[seq_len(min(m, length(l)))]
  paste(sprintf("%s %.0f%%", fn[o], 100 * ir[o] / tot), collapse = ", ")
}
region <- cg_region_dumps(work)[seq_along(stage_names)]
tot <- vapply(region, cg_total, 1)
tab <- data.frame(stage = stage_names, instr_per_obs = round(tot / n),
                  largest_self_cost = vapply(region, top, ""), row.names = NULL)
cat(sprintf("Instructions per observation, n = %d, one thread (callgrind)\n", n))
print(tab, right = FALSE, row.names = FALSE)
