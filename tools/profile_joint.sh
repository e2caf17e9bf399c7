#!/usr/bin/env bash
# Instruction counts of the joint Hermite evaluator with callgrind (the technique
# of tools/profile.sh: an empty C function travo_mark, called through .C before
# and after each region, makes callgrind dump one region per file).
#
#   bash tools/profile_joint.sh [n] [other_lib]     (default n = 400)
#
# Regions, on the model of bench/joint.R (K = 10, d = 4, G = 20, Q = 2, L = 1):
# joint_hermite_cpp with and without gradients, then bare loops of the C library's
# log, erfc and exp over 1e5 arguments each (their cost per call, for the floor).
# With other_lib (a library holding another build of travo, e.g. one installed
# from an earlier revision) the two regions are also measured there, side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n="${1:-400}"
other="${2:-}"
. "$root/tools/callgrind.sh"
cg_setup travo-profile-joint

cat >"$cg_work/regions.R" <<RS
suppressPackageStartupMessages(library(travo))
source("$cg_work/mark.R")
ns <- asNamespace("travo")
K <- 10L; d <- 4L; G <- 20L
source("$root/bench/joint-model.R")
mod <- make_model($n, Q = 2L)
ja <- joint_args(mod)
jv <- ja; jv[[14]] <- FALSE
invisible(joint_run(ja)); invisible(joint_run(jv))  # warm-up
mark(); invisible(joint_run(ja)); mark()
mark(); invisible(joint_run(jv)); mark()
# arguments spread over (0.1, 5); for exp, its negative
for (fn in c("travo_bare_log", "travo_bare_erfc", "travo_bare_exp")) {
  s <- if (fn == "travo_bare_exp") -1 else 1
  mark(); invisible(.C(fn, 100000L, s * 0.1, s * 4.9e-5, 0)); mark()
}
st <- c(n = mod\$n, y0 = sum(sapply(1:3, function(l) sum(mod\$y[, l] == 0))))
writeLines(format(st), "$cg_work/stats.txt")
RS

cg_run new "$cg_work/regions.R" "$root/.lib"
[ -n "$other" ] && cg_run other "$cg_work/regions.R" "$other"

cg_report "$n" "${other:+1}" <<'RS'
n <- as.numeric(args[1]); has_other <- length(args) > 1 && args[2] == "1"
st <- as.numeric(readLines(file.path(work, "stats.txt")))
new <- cg_region_totals(work, "new")
per_call <- new[3:5] / 1e5
cat(sprintf("joint_hermite_cpp, K = 10, d = 4, G = 20, Q = 2, L = 1, n = %d (%.2f observed zeros of zero-inflated outcomes per observation)\n",
            n, st[2] / st[1]))
tab <- data.frame(region = c("value + gradient", "value"), new_instr_per_obs = round(new[1:2] / n))
if (has_other) {
  oth <- cg_region_totals(work, "other")
  tab$other_instr_per_obs <- round(oth[1:2] / n)
  tab$other_over_new <- round(oth[1:2] / new[1:2], 2)
}
print(tab, row.names = FALSE)
cat(sprintf("\nbare C library calls (loop included): log %.0f, erfc %.0f, exp %.0f instructions per call\n",
            per_call[1], per_call[2], per_call[3]))
RS
