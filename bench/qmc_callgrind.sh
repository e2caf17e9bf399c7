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
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n="${1:-40}"
Q="${2:-128}"
shift $(($# < 2 ? $# : 2))
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("new=$root/.lib")
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/travo-qmc-cg.XXXXXX")
[ -n "${KEEP_CG:-}" ] || trap 'rm -rf "$work"' EXIT
printf 'void travo_mark(void) {}\n' >"$work/mark.c"
(cd "$work" && R CMD SHLIB -o mark.so mark.c >/dev/null)

for b in "${builds[@]}"; do
  name=${b%%=*}
  lib=$(cd "${b#*=}" && pwd)
  cat >"$work/$name.R" <<RS
suppressPackageStartupMessages(library(travo, lib.loc = "$lib"))
source("$root/bench/qmc_problem.R")
dyn.load("$work/mark.so")
mark <- function() invisible(.C("travo_mark"))
f <- travo:::genz_conditional_vorn_qmc_cpp
probs <- list(L0 = qmc_problem($n, $Q, 0L), L1 = qmc_problem($n, $Q, 1L))
invisible(qmc_run(f, probs\$L0))  # warm-up
for (A in probs) { gc(); mark(); invisible(qmc_run(f, A)); mark() }
RS
  (cd "$work" && R_ENABLE_JIT=0 R -d "valgrind --tool=callgrind --dump-before=travo_mark --callgrind-out-file=$work/cg-$name.out" \
    --vanilla --no-echo -f "$work/$name.R" >"$work/valgrind-$name.log" 2>&1) || {
    cat "$work/valgrind-$name.log"; exit 1; }
done
Rscript --vanilla - "$work" "$n" "$Q" "${builds[@]}" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
options(width = 200)
work <- args[1]; units <- as.numeric(args[2]) * as.numeric(args[3]) * 10
names <- sub("=.*", "", args[-(1:3)])
dumps <- function(nm) {
  files <- list.files(work, paste0("^cg-", nm, "[.]out[.][0-9]+$"), full.names = TRUE)
  files <- files[order(as.integer(sub(".*[.]", "", files)))]
  files[seq(2, length(files), by = 2)]  # dumps 2, 4, ...: inside the regions
}
total <- function(f) {
  l <- grep("^(summary|totals):", readLines(f), value = TRUE)[1]
  as.numeric(strsplit(l, " +")[[1]][2])
}
# instructions of the special functions: erfc (the library's, inclusive, and the
# inline one of erfc_inline.h, whose lines callgrind books under that file,
# exclusive, as its tail calls into the library are counted already), and the
# normal quantile (with the log and square root of its tail branch)
special <- function(f) {
  ann <- function(incl) system2("callgrind_annotate",
    c(paste0("--inclusive=", incl), "--threshold=100", "--auto=no", f), stdout = TRUE)
  num <- function(l) as.numeric(gsub(",", "", sub("^ *([0-9,]+).*", "\\1", l)))
  a <- ann("yes")
  pick <- function(pat) {
    l <- grep(pat, a, value = TRUE)
    if (!length(l)) return(0)
    num(l[1])
  }
  inl <- grep("erfc_inline[.]h:", ann("no"), value = TRUE)
  pick(":erfc ") + pick("qnorm_std") + sum(num(inl))
}
tab <- data.frame(problem = c("L = 0", "L = 1"))
for (nm in names) {
  d <- dumps(nm)
  tab[[nm]] <- round(vapply(d, total, 1) / units)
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
echo "callgrind output: $work"
