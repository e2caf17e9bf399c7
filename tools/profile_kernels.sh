#!/usr/bin/env bash
# Instruction counts of the registered cell kernels of the gamma, inverse-Gaussian
# and beta-prime families (value and gradient), with the technique of
# tools/profile.sh: an empty C function travo_mark is called before and after
# each region and callgrind dumps its counters at every call of it.
#
#   bash tools/profile_kernels.sh [n]      (default n = 400 observations per region)
#
# Inputs as in bench/families.R: d = 8, 20 Legendre nodes, phi 0.6, var_power 1
# (every observation has its own shape, so its own cell boundaries).  Prints
# instructions per observation and the ratio to the gamma kernel of the same kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n="${1:-400}"
. "$root/tools/callgrind.sh"
cg_worktree_lib
cg_setup travo-profile

cat >"$cg_work/regions.R" <<RS
suppressPackageStartupMessages(library(travo))
source("$cg_work/mark.R")
n <- $n; d <- 8L; phi <- 0.6; vp <- 1L
set.seed(1)
mu <- exp(rnorm(n, 0.5, 0.6))
z <- rpois(n, mu * rgamma(n, 2, 2))
leg <- statmod::gauss.quad(20, "legendre")
f <- list(
  gamma_value = function() travo:::I_gamma_mu_phi_cpp(z, mu, phi, d, vp, FALSE),
  gamma_grad = function() travo:::I_gamma_mu_phi_grad_cpp(z, mu, phi, d, vp, 1e-4),
  invgauss_value = function() travo:::I_ig_mu_phi_cpp(z, mu, phi, d, vp, leg\$nodes, leg\$weights, FALSE, 0, 0, 1e-300),
  invgauss_grad = function() travo:::I_ig_mu_phi_grad_cpp(z, mu, phi, d, vp, leg\$nodes, leg\$weights, 0, 0, 1e-300),
  betaprime_value = function() travo:::I_betaprime_mu_phi_cpp(z, mu, phi, d, 0, 0, vp, FALSE, 1e-10),
  betaprime_grad = function() travo:::I_betaprime_mu_phi_grad_cpp(z, mu, phi, d, 0, 0, vp, 1e-10, 1e-4))
for (g in f) invisible(g())  # warm-up
for (g in f) { mark(); invisible(g()); mark() }
writeLines(names(f), "$cg_work/names.txt")
RS
cg_run cg "$cg_work/regions.R"

cg_report "$n" <<'RS'
n <- as.numeric(args[1])
inside <- cg_region_totals(work)
nm <- readLines(file.path(work, "names.txt"))
tab <- data.frame(kernel = nm, instr_per_obs = round(inside[seq_along(nm)] / n))
kind <- sub(".*_", "", nm)
tab$vs_gamma <- round(tab$instr_per_obs / tab$instr_per_obs[match(paste0("gamma_", kind), nm)], 2)
cat(sprintf("registered cell kernels, d = 8, phi 0.6, var_power 1, %d observations per region\n", n))
print(tab, row.names = FALSE)
RS
