#!/usr/bin/env bash
# Instruction counts of the sequential conditional QMC routine with callgrind, per
# observation x point x outcome, for one or more installed builds of travo side by
# side, beside the floor: the special-function calls the method cannot avoid, timed
# as bare C calls in the same run.  Regions are bracketed by calls of an empty C
# function (travo_mark) and callgrind dumps before each call, as in tools/profile.sh.
#
#   bash bench/qmc_callgrind.sh [n] [Q] [name=library ...]
#
# Defaults: n = 40, Q = 128 (k = 10, m = 2, d = 8), one build: new=.lib.  To set
# today's code beside it, install a checkout of it into a scratch library, e.g.
#   git worktree add /tmp/today REV && R CMD INSTALL --library=/tmp/todaylib /tmp/today
#   bash bench/qmc_callgrind.sh 40 128 today=/tmp/todaylib new=.lib
# Builds should keep their debugging sections (TRAVO_KEEP_DEBUG=1) for annotation.
# KEEP_CG=1 keeps the callgrind output (its directory is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n="${1:-40}"
Q="${2:-128}"
shift $(($# < 2 ? $# : 2))
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("new=$root/.lib")
. "$root/tools/callgrind.sh"
cg_setup travo-qmc-cg

for b in "${builds[@]}"; do
  name=${b%%=*}
  lib=$(cd "${b#*=}" && pwd)
  cat >"$cg_work/$name.R" <<RS
suppressPackageStartupMessages(library(travo, lib.loc = "$lib"))
source("$root/bench/qmc_problem.R")
source("$cg_work/mark.R")
f <- travo:::genz_conditional_vorn_qmc_cpp
probs <- list(L0 = qmc_problem($n, $Q, 0L), L1 = qmc_problem($n, $Q, 1L))
invisible(qmc_run(f, probs\$L0))  # warm-up
for (A in probs) { gc(); mark(); invisible(qmc_run(f, A)); mark() }
RS
  cg_run "cg-$name" "$cg_work/$name.R"
done
cg_report "$n" "$Q" "${builds[@]}" <<'RS'
options(width = 200)
units <- as.numeric(args[1]) * as.numeric(args[2]) * 10
names <- sub("=.*", "", args[-(1:2)])
# instructions of the special functions: erfc (the library's, inclusive, and the
# inline one of erfc_inline.h, whose lines callgrind books under that file,
# exclusive, as its tail calls into the library are counted already), and the
# normal quantile (with the log and square root of its tail branch)
special <- function(f) {
  a <- cg_annotate(f)
  inl <- grep("erfc_inline[.]h:", cg_annotate(f, inclusive = FALSE), value = TRUE)
  sum(cg_inclusive(a, ":erfc "), cg_inclusive(a, "qnorm_std"), cg_count(inl), na.rm = TRUE)
}
tab <- data.frame(problem = c("L = 0", "L = 1"))
for (nm in names) {
  d <- cg_region_dumps(work, paste0("cg-", nm))
  tab[[nm]] <- round(vapply(d, cg_total, 1) / units)
  tab[[paste0("floor (", nm, ")")]] <- round(vapply(d, special, 1) / units)
}
last <- names[length(names)]
if (length(names) > 1)
  tab[[sprintf("%s / %s", names[1], last)]] <- round(tab[[names[1]]] / tab[[last]], 2)
tab[[sprintf("%s / floor", last)]] <- round(tab[[last]] / tab[[paste0("floor (", last, ")")]], 2)
cat(sprintf("instructions per observation x point x outcome (k = 10, m = 2, d = 8, %g units)\n", units))
print(tab, row.names = FALSE)
cat("floor: instructions spent inside erfc (library or inline) and the normal quantile in the same run",
    "(d - 1 = 7 erfc and one quantile per unit; with a zero factor one more of each",
    "per zero-inflated outcome)\n", sep = "\n")
RS
