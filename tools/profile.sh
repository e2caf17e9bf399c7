#!/usr/bin/env bash
# Instruction counts per region with callgrind, for measuring hot loops on a noisy
# machine.  An empty C function (travo_mark, built here into a scratch library and
# called through .C) is called before and after each region, and callgrind dumps
# its counters just before every call of it (--dump-before=travo_mark), so each
# region lands in a dump of its own.
#
#   bash tools/profile.sh [n]        (default n = 400 observations per region)
#
# Regions: the exact cell kernel (cell_probs, d = 8) for each family at counts
# 10, 1e6 and 2^31 - 1 (mean 2.5 and mean 0.8 x count), and as the floor of one
# cell integration the bare exp() calls of R's vectorised exp over as many
# arguments as the kernel evaluates integrand nodes (60 per cell: three
# Gauss-Legendre pieces of 20 nodes).  Prints instructions per observation and
# the ratio to the count of 10.  About a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n="${1:-400}"
export R_LIBS="$root/.lib${R_LIBS:+:$R_LIBS}"
Rscript --vanilla -e 'invisible(find.package("travo"))' >/dev/null 2>&1 || bash "$root/tools/setup.sh"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/travo-profile.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'void travo_mark(void) {}\n' >"$work/mark.c"
(cd "$work" && R CMD SHLIB -o mark.so mark.c >/dev/null)

cat >"$work/regions.R" <<RS
suppressPackageStartupMessages(library(travo))
dyn.load("$work/mark.so")
n <- $n
mark <- function() invisible(.C("travo_mark"))
regions <- list()
for (fam in c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime"))
  for (z in c(10, 1e6, 2^31 - 1)) for (mu in unique(c(2.5, 0.8 * z)))
    regions[[length(regions) + 1L]] <- list(family = fam, count = z, mu = mu)
# warm-up: the first call of each kind loads code and builds the rule
invisible(cell_probs("gamma", 1, 2, 0.5, 2, 8, log = TRUE))
x <- seq(-5, 0, length.out = n * 8 * 60)
for (r in regions) {
  y <- rep(r\$count, n)
  mu <- r\$mu * (1 + seq_len(n) * 1e-9)  # distinct means: no pair is integrated twice
  mark(); invisible(cell_probs(r\$family, y, mu, 0.6, 2, 8, log = TRUE)); mark()
}
mark(); invisible(exp(x)); mark()
writeLines(vapply(regions, function(r) sprintf("%s %.0f %.6g", r\$family, r\$count, r\$mu), ""),
           "$work/names.txt")
RS
(cd "$work" && R -d "valgrind --tool=callgrind --dump-before=travo_mark --callgrind-out-file=$work/cg.out" \
  --vanilla --no-echo -f "$work/regions.R" >"$work/valgrind.log" 2>&1) || {
  cat "$work/valgrind.log"; exit 1; }

Rscript --vanilla - "$work" "$n" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]; n <- as.numeric(args[2])
files <- list.files(work, "^cg[.]out[.][0-9]+$", full.names = TRUE)
files <- files[order(as.integer(sub(".*[.]", "", files)))]
total <- vapply(files, function(f) {
  l <- grep("^(summary|totals):", readLines(f), value = TRUE)[1]
  as.numeric(strsplit(l, " +")[[1]][2])
}, 1)
# dumps: before the first mark (start-up), then alternately inside and between regions
inside <- total[seq(2, length(total), by = 2)]
nm <- readLines(file.path(work, "names.txt"))
k <- length(nm)
f <- do.call(rbind, strsplit(nm, " "))
tab <- data.frame(family = f[, 1], count = as.numeric(f[, 2]), mu = as.numeric(f[, 3]),
                  instr_per_obs = round(inside[seq_len(k)] / n))
base <- tab$instr_per_obs[tab$count == 10][match(tab$family, tab$family[tab$count == 10])]
tab$ratio_to_10 <- round(tab$instr_per_obs / base, 2)
floor_cell <- inside[k + 1] / (n * 8)
cat(sprintf("exact cell kernel, d = 8, phi 0.6, var_power 2, %d observations per region\n", n))
print(tab, row.names = FALSE)
cat(sprintf("\nfloor: %.0f instructions per cell for 60 bare exp() calls (%.0f per observation at d = 8)\n",
            floor_cell, 8 * floor_cell))
RS
