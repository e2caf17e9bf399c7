#!/usr/bin/env bash
# Instruction counts per observation of the Hermite stages with callgrind (the
# technique of tools/profile.sh): the count cache, the L0 grid, the chained
# registered stages and the fused pipeline (when the library has it), and as the
# floor the bare log() calls the count cache and the grid cannot avoid (one per
# node and outcome part) and the multiply-adds of the (rows x d)(d x G) products.
# Inputs are those of bench/hermite.R (bench/hermite_problem.R) at n rows.
#
#   bash bench/hermite_callgrind.sh [lib] [n]     (default: the worktree's .lib, n = 2000)
#
# Run it once with the library of the code before a change and once with the new
# one to put the two side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(cd "${1:-$root/.lib}" && pwd)
n="${2:-2000}"
. "$root/tools/callgrind.sh"
cg_setup travo-hcg
cat >"$cg_work/regions.R" <<RS
suppressPackageStartupMessages(library(travo))
source("$cg_work/mark.R")
source("$root/bench/hermite_problem.R")
P <- hermite_problem($n)
ik <- hermite_interval_kernel(P, 1L)
cc <- function() hermite_count_cache(P, ik, 1L)
gr <- function() hermite_grid(P, ik, 1L)
chain <- function() hermite_chain(P, ik, 1L)
fused <- exists("hermite_pipeline_cpp", asNamespace("travo"))
pipe <- function() hermite_fused(P, ik, 1L)
# warm-up: first calls load code and touch memory
invisible(cc()); invisible(gr()); invisible(chain()); if (fused) invisible(pipe())
nlog_cc <- P\$n * P\$G * (P\$K + sum(P\$zi))  # count and zero parts at every node
nlog_gr <- P\$n * P\$G * P\$K                 # one log per node and outcome
# a collection before each region keeps R's garbage collector out of it
gc(FALSE); mark(); invisible(cc()); mark()
gc(FALSE); mark(); invisible(gr()); mark()
gc(FALSE); mark(); invisible(chain()); mark()
gc(FALSE); mark(); if (fused) invisible(pipe()); mark()
# the floor: bare log() calls at arguments 0.5 + 1e-7 i
mark(); invisible(.C("travo_bare_log", as.integer(nlog_cc), 0.5, 1e-7, 0)); mark()
mark(); invisible(.C("travo_bare_log", as.integer(nlog_gr), 0.5, 1e-7, 0)); mark()
RS
cg_run cg "$cg_work/regions.R" "$lib"
cg_report "$n" "$lib" <<'RS'
n <- as.numeric(args[1])
dumps <- cg_region_dumps(work)
inside <- vapply(dumps, cg_total, 1, USE.NAMES = FALSE)
nm <- c("count cache (grad)", "L0 grid (grad)", "chained stages grid..finish (grad)",
        "fused pipeline (grad)", "bare log() calls of the count cache (300 per obs)",
        "bare log() calls of the L0 grid (200 per obs)")
cat(sprintf("library %s, n = %d, K = 10, G = 20, d = 8, L = 2, 1 thread\n", args[2], n))
ipo <- round(inside[seq_along(nm)] / n)
# the routine's own share of a region: the inclusive count of its native entry
# (the rest is R evaluating the call and allocating)
native <- function(file, sym) {
  if (!nzchar(sym)) return(NA_real_)
  cg_inclusive(cg_annotate(file), paste0(":_travo_", sym, " "), fixed = TRUE)
}
syms <- c("hermite_count_cache_cpp", "hermite_grid_L0_cpp", "", "hermite_pipeline_cpp", "", "")
nat <- round(mapply(native, dumps[seq_along(nm)], syms) / n)
print(data.frame(region = nm, instr_per_obs = ipo, native_per_obs = nat), row.names = FALSE)
# floor: the logs plus the multiply-adds of the products (d x G per node matrix and
# row), one instruction per multiply-add (two-wide packed multiply and add)
fma_cc <- 8 * 20 * 3 * 15; fma_gr <- 8 * 20 * 2 * 10
cat(sprintf("floor count cache: %d logs + %d multiply-adds = %.0f instr/obs\n", 300, fma_cc, ipo[5] + fma_cc))
cat(sprintf("floor L0 grid:     %d logs + %d multiply-adds = %.0f instr/obs\n", 200, fma_gr, ipo[6] + fma_gr))
RS
