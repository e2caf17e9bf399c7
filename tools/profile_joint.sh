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
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/travo-profile-joint.XXXXXX")
trap '[ -n "${TRAVO_PROFILE_KEEP:-}" ] && cp "$work"/*.out.* "$TRAVO_PROFILE_KEEP"/ ; rm -rf "$work"' EXIT
cat >"$work/mark.c" <<'C'
#include <math.h>
void travo_mark(void) {}
/* n bare library calls at arguments spread over (0.1, 5), summed so that none is
   optimised away (the arguments are formed here: .C would copy an R vector) */
void travo_bare_log(int *n, double *out) {
  double s = 0.0;
  for (int i = 0; i < *n; ++i) s += log(0.1 + 4.9 * i / *n);
  *out = s;
}
void travo_bare_erfc(int *n, double *out) {
  double s = 0.0;
  for (int i = 0; i < *n; ++i) s += erfc(0.1 + 4.9 * i / *n);
  *out = s;
}
void travo_bare_exp(int *n, double *out) {
  double s = 0.0;
  for (int i = 0; i < *n; ++i) s += exp(-0.1 - 4.9 * i / *n);
  *out = s;
}
C
(cd "$work" && R CMD SHLIB -o mark.so mark.c >/dev/null)

cat >"$work/regions.R" <<RS
suppressPackageStartupMessages(library(travo))
dyn.load("$work/mark.so")
mark <- function() invisible(.C("travo_mark"))
ns <- asNamespace("travo")
K <- 10L; d <- 4L; G <- 20L
source("$root/bench/joint-model.R")
mod <- make_model($n, Q = 2L)
ja <- joint_args(mod)
jv <- ja; jv[[14]] <- FALSE
invisible(joint_run(ja)); invisible(joint_run(jv))  # warm-up
mark(); invisible(joint_run(ja)); mark()
mark(); invisible(joint_run(jv)); mark()
for (fn in c("travo_bare_log", "travo_bare_erfc", "travo_bare_exp")) {
  mark(); invisible(.C(fn, 100000L, 0)); mark()
}
st <- c(n = mod\$n, y0 = sum(sapply(1:3, function(l) sum(mod\$y[, l] == 0))))
writeLines(format(st), "$work/stats.txt")
RS

run() {  # $1 library, $2 tag
  (cd "$work" && R_LIBS="$1" R -d "valgrind --tool=callgrind --dump-before=travo_mark --callgrind-out-file=$work/$2.out" \
    --vanilla --no-echo -f "$work/regions.R" >"$work/$2.log" 2>&1) || { cat "$work/$2.log"; exit 1; }
}
run "$root/.lib" new
[ -n "$other" ] && run "$other" other

Rscript --vanilla - "$work" "$n" "${other:+1}" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]; n <- as.numeric(args[2]); has_other <- length(args) > 2 && args[3] == "1"
regions <- function(tag) {
  files <- list.files(work, sprintf("^%s[.]out[.][0-9]+$", tag), full.names = TRUE)
  files <- files[order(as.integer(sub(".*[.]", "", files)))]
  total <- vapply(files, function(f) {
    l <- grep("^(summary|totals):", readLines(f), value = TRUE)[1]
    as.numeric(strsplit(l, " +")[[1]][2])
  }, 1)
  unname(total[seq(2, length(total), by = 2)])  # dumps inside the regions
}
st <- as.numeric(readLines(file.path(work, "stats.txt")))
new <- regions("new")
per_call <- new[3:5] / 1e5
cat(sprintf("joint_hermite_cpp, K = 10, d = 4, G = 20, Q = 2, L = 1, n = %d (%.2f observed zeros of zero-inflated outcomes per observation)\n",
            n, st[2] / st[1]))
tab <- data.frame(region = c("value + gradient", "value"), new_instr_per_obs = round(new[1:2] / n))
if (has_other) {
  oth <- regions("other")
  tab$other_instr_per_obs <- round(oth[1:2] / n)
  tab$other_over_new <- round(oth[1:2] / new[1:2], 2)
}
print(tab, row.names = FALSE)
cat(sprintf("\nbare C library calls (loop included): log %.0f, erfc %.0f, exp %.0f instructions per call\n",
            per_call[1], per_call[2], per_call[3]))
RS
