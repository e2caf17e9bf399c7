#!/usr/bin/env bash
# Instruction counts per region with callgrind, for measuring hot loops on a noisy
# machine.  An empty C function (travo_mark, built into a scratch library by
# tools/callgrind.sh and called through .C) is called before and after each region,
# and callgrind dumps its counters just before every call of it
# (--dump-before=travo_mark), so each region lands in a dump of its own.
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
. "$root/tools/callgrind.sh"
cg_worktree_lib
cg_setup travo-profile

cat >"$cg_work/regions.R" <<RS
suppressPackageStartupMessages(library(travo))
source("$cg_work/mark.R")
n <- $n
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
           "$cg_work/names.txt")
RS
cg_run cg "$cg_work/regions.R"

cg_report "$n" <<'RS'
n <- as.numeric(args[1])
inside <- cg_region_totals(work)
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
