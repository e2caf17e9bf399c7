#!/usr/bin/env bash
# Instruction counts per observation of the Hermite stages with callgrind (the
# technique of tools/profile.sh): the count cache, the L0 grid, the chained
# registered stages and the fused pipeline (when the library has it), and as the
# floor the bare log() calls the count cache and the grid cannot avoid (one per
# node and outcome part) and the multiply-adds of the (rows x d)(d x G) products.  Inputs are those of bench/hermite.R at n rows.
#
#   bash bench/hermite_callgrind.sh [lib] [n]     (default: the worktree's .lib, n = 2000)
#
# Run it once with the library of the code before a change and once with the new
# one to put the two side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(cd "${1:-$root/.lib}" && pwd)
n="${2:-2000}"
work=$(mktemp -d "${TMPDIR:-/tmp}/travo-hcg.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'void travo_mark(void) {}\n' >"$work/mark.c"
# the floor: n bare log() calls in a C loop (arguments made in the loop: no
# vector for .C to copy)
cat >"$work/logs.c" <<'C'
#include <math.h>
void travo_logs(int *n, double *s) {
  double t = 0.0;
  for (int i = 0; i < *n; ++i) t += log(0.5 + 1e-7 * i);
  *s = t;
}
C
(cd "$work" && R CMD SHLIB -o mark.so mark.c logs.c >/dev/null)
cat >"$work/regions.R" <<RS
.libPaths(c("$lib", .libPaths()))
suppressPackageStartupMessages(library(travo))
dyn.load("$work/mark.so")
mark <- function() invisible(.C("travo_mark"))
tv <- function(name) getFromNamespace(name, "travo")
n <- $n; K <- 10L; G <- 20L; d <- 8L; L <- 2L
set.seed(42)
Psi <- matrix(runif(K * L, -0.45, 0.45), K, L)
mu <- matrix(exp(rnorm(n * K, 0.5, 0.6)), n, K)
y <- matrix(rpois(n * K, mu), n, K)
I_y <- lapply(1:K, function(k) tv("I_gamma_mu_phi_cpp")(y[, k], mu[, k], 0.6, d, 2L, FALSE))
I_0 <- lapply(1:K, function(k) tv("I_gamma_mu_phi_cpp")(integer(n), mu[, k], 0.6, d, 2L, FALSE))
zi <- rep(c(FALSE, TRUE), length.out = K)
pb <- rep(list(rep(0.8, n)), K)
y0 <- lapply(1:K, function(k) y[, k] == 0)
off <- rep(list(numeric(n)), K)
t_inner <- qnorm((1:(d - 1)) / d)
gh <- statmod::gauss.quad.prob(G, "normal")
x <- gh\$nodes; w <- gh\$weights
NW <- cbind(w, w * x, w * (x^2 - 1) / 2)
ik <- tv("hermite_interval_kernel_cpp")(Psi, x, t_inner, d, 1L)
rows <- seq_len(n)
cc <- function() tv("hermite_count_cache_cpp")(I_y, off, I_0, off, ik\$OmegaT_list,
  ik\$dOmegaT_dr_list, ik\$dOmegaT_dx_list, zi, rows, d, TRUE, 1e-300, 1L)
gr <- function() tv("hermite_grid_L0_cpp")(I_y, off, I_0, off, ik\$OmegaT_list,
  ik\$dOmegaT_dr_list, pb, y0, zi, rows, NW, d, TRUE, 1e-300, 1L)
chain <- function() {
  g <- gr()
  st <- tv("hermite_state_cpp")(Psi, g\$C0, g\$C1, g\$C2, 1e-8, 1L)
  rw <- tv("hermite_reweight_cpp")(g\$LH, g\$dLH, list(), st\$mux, st\$varx, st\$logbase, g\$C0,
    g\$C1, g\$C2, g\$D0, g\$D1, g\$D2, x, w, TRUE, FALSE, 1e-12, 1L)
  tv("hermite_finish_cpp")(Psi, g\$C0, g\$C1, g\$C2, g\$D0, g\$D1, g\$D2, st\$logbase, st\$mux,
    st\$varx, st\$mu, st\$Vpack, rw\$CORR, rw\$CORR_MU, rw\$CORR_VAR, rw\$CORR_R, numeric(0),
    TRUE, 1e-8, 1L)
}
fused <- exists("hermite_pipeline_cpp", asNamespace("travo"))
pipe <- function() tv("hermite_pipeline_cpp")(I_y, off, I_0, off, ik\$OmegaT_list,
  ik\$dOmegaT_dr_list, pb, y0, zi, rows, Psi, x, w, d, TRUE, 1e-300, 1e-8, 1e-12, 1L)
# warm-up: first calls load code and touch memory
invisible(cc()); invisible(gr()); invisible(chain()); if (fused) invisible(pipe())
nlog_cc <- n * G * (K + sum(zi))          # count and zero parts at every node
nlog_gr <- n * G * K                      # one log per node and outcome
# a collection before each region keeps R's garbage collector out of it
gc(FALSE); mark(); invisible(cc()); mark()
gc(FALSE); mark(); invisible(gr()); mark()
gc(FALSE); mark(); invisible(chain()); mark()
gc(FALSE); mark(); if (fused) invisible(pipe()); mark()
mark(); invisible(.C("travo_logs", as.integer(nlog_cc), 0)); mark()
mark(); invisible(.C("travo_logs", as.integer(nlog_gr), 0)); mark()
RS
(cd "$work" && R -d "valgrind --tool=callgrind --dump-before=travo_mark --callgrind-out-file=$work/cg.out" \
  --vanilla --no-echo -f "$work/regions.R" >"$work/valgrind.log" 2>&1) || { cat "$work/valgrind.log"; exit 1; }
Rscript --vanilla - "$work" "$n" "$lib" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]; n <- as.numeric(args[2])
files <- list.files(work, "^cg[.]out[.][0-9]+$", full.names = TRUE)
files <- files[order(as.integer(sub(".*[.]", "", files)))]
total <- vapply(files, function(f) {
  l <- grep("^(summary|totals):", readLines(f), value = TRUE)[1]
  as.numeric(strsplit(l, " +")[[1]][2])
}, 1)
inside <- total[seq(2, length(total), by = 2)]
nm <- c("count cache (grad)", "L0 grid (grad)", "chained stages grid..finish (grad)",
        "fused pipeline (grad)", "bare log() calls of the count cache (300 per obs)",
        "bare log() calls of the L0 grid (200 per obs)")
cat(sprintf("library %s, n = %d, K = 10, G = 20, d = 8, L = 2, 1 thread\n", args[3], n))
ipo <- round(inside[seq_along(nm)] / n)
# the routine's own share of a region: the inclusive count of its native entry
# (the rest is R evaluating the call and allocating)
native <- function(file, sym) {
  if (!nzchar(sym)) return(NA_real_)
  out <- system2("callgrind_annotate", c("--inclusive=yes", file), stdout = TRUE, stderr = FALSE)
  l <- grep(paste0(":_travo_", sym, " "), out, value = TRUE, fixed = TRUE)
  if (!length(l)) return(NA_real_)
  sum(as.numeric(gsub(",", "", sub("^ *([0-9,]+).*", "\\1", l))))
}
dumps <- files[seq(2, length(files), by = 2)]
syms <- c("hermite_count_cache_cpp", "hermite_grid_L0_cpp", "", "hermite_pipeline_cpp", "", "")
nat <- round(mapply(native, dumps[seq_along(nm)], syms) / n)
print(data.frame(region = nm, instr_per_obs = ipo, native_per_obs = nat), row.names = FALSE)
# floor: the logs plus the multiply-adds of the products (d x G per node matrix and
# row), one instruction per multiply-add (two-wide packed multiply and add)
fma_cc <- 8 * 20 * 3 * 15; fma_gr <- 8 * 20 * 2 * 10
cat(sprintf("floor count cache: %d logs + %d multiply-adds = %.0f instr/obs\n", 300, fma_cc, ipo[5] + fma_cc))
cat(sprintf("floor L0 grid:     %d logs + %d multiply-adds = %.0f instr/obs\n", 200, fma_gr, ipo[6] + fma_gr))
RS
