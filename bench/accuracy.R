# Accuracy and cost of the cell probabilities at every count.
#
# For each family and count decade: the largest relative error of log P,
# |log P - log P_ref| / max(1, |log P_ref|), over every cell of a few
# (mu, phi, var_power) settings, against the plain-R reference of the test suite
# (adaptive integrate() over log u around the located peak); the same for the
# fixed-rule native kernels the package used before (where they apply); and the
# time per observation relative to a count of 10, measured side by side in one run.
#
#   Rscript bench/accuracy.R [n]     (default n = 2000 observations per timing)
suppressPackageStartupMessages({
  library(travo)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 2000L
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE)[1])), ".."))
source(file.path(root, "tests", "testthat", "helper-exact.R"))

families <- c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")
counts <- c(0, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 2^31 - 1)
settings <- list(c(phi = 0.05, vp = 1), c(phi = 0.6, vp = 2), c(phi = 5, vp = 3))
d <- 8L

# The fixed-rule kernels (registered routines), as the R layer called them before.
fixed_rule <- function(family, z, mu, phi, vp) {
  ns <- asNamespace("travo")
  rule <- function(kind, m) { r <- statmod::gauss.quad(m, kind = kind); list(x = r$nodes, w = r$weights) }
  z <- as.integer(z)
  switch(family,
    gamma = ns$I_gamma_mu_phi_cpp(z, mu, phi, d, as.integer(vp), TRUE),
    invgauss = {
      if (z > 1e5) return(NA)  # its closed form loops over the count: minutes at 2^31
      r <- rule("legendre", 40)
      ns$I_ig_mu_phi_cpp(z, mu, phi, d, as.integer(vp), r$x, r$w, TRUE, 0, 0, 1e-300)
    },
    lnorm = { r <- rule("hermite", 40); ns$I_lnorm_mu_phi_cpp(z, mu, phi, d, as.integer(vp), r$x, r$w, TRUE, 1e-15) },
    llogis = { r <- rule("laguerre", 100); ns$I_loglogistic_mu_phi_cpp(z, mu, phi, d, as.integer(vp), r$x, r$w, TRUE, 1e-12) },
    weibull = { r <- rule("laguerre", 100); ns$I_weibull_mu_phi_cpp(z, mu, phi, d, as.integer(vp), r$x, r$w, TRUE, 1e-300) },
    betaprime = ns$I_betaprime_mu_phi_cpp(z, mu, phi, d, numeric(0), numeric(0), vp, TRUE, 1e-12))
}

rel_err <- function(got, ref) max(abs(got - ref) / pmax(1, abs(ref)))

rows <- list()
for (fam in families) {
  for (z in counts) {
    err <- err_old <- 0
    for (st in settings) {
      vp <- if (fam == "betaprime" && st[["vp"]] == 3) 2.5 else st[["vp"]]
      for (mu in unique(c(2.5, max(2.5, 0.8 * z)))) {
        # settings outside a family's range (no shape matches the variance) are skipped
        got <- tryCatch(cell_probs(fam, z, mu, st[["phi"]], vp, d, log = TRUE), error = function(e) NULL)
        if (is.null(got)) next
        ref <- ref_log_cells(fam, z, mu, st[["phi"]], vp, d)
        err <- max(err, rel_err(got, ref))
        old <- suppressWarnings(tryCatch(fixed_rule(fam, z, mu, st[["phi"]], vp), error = function(e) NA))
        err_old <- max(err_old, if (anyNA(old)) NA else rel_err(old, ref), na.rm = FALSE)
      }
    }
    rows[[length(rows) + 1L]] <- data.frame(family = fam, count = format(z, scientific = z >= 1e4),
                                            max_rel_err = signif(err, 2),
                                            fixed_rule_err = signif(err_old, 2))
  }
}
acc <- do.call(rbind, rows)

# Cost per observation relative to y = 10 (mu = 2.5 and mu = 0.8 y; phi 0.6, vp 2).
# The means differ in their last digits from row to row: rows repeating a (count,
# mean) pair are integrated once, and the timing is of n integrations.
time_rows <- list()
for (fam in families) {
  base <- NULL
  for (z in counts[-1]) {
    for (mu in c(2.5, 0.8 * z)) {
      y <- rep(z, n)
      mus <- mu * (1 + 1e-12 * seq_len(n))
      t <- bench::mark(cell_probs(fam, y, mus, 0.6, 2, d, log = TRUE), iterations = 5,
                       check = FALSE, time_unit = "s")$median
      if (z == 10 && mu == 2.5) base <- t
      time_rows[[length(time_rows) + 1L]] <- data.frame(family = fam, count = z, mu = mu, s = t)
    }
  }
}
tm <- do.call(rbind, time_rows)
base <- tapply(tm$s[tm$count == 10 & tm$mu == 2.5], tm$family[tm$count == 10 & tm$mu == 2.5], identity)
tm$ratio <- tm$s / base[tm$family]
us10 <- 1e6 * base / n
worst <- aggregate(ratio ~ family + count, tm, max)

cat(sprintf("cell probabilities, d = %d: largest relative error of log P over cells and settings\n", d))
cat("(phi 0.05/vp 1, 0.6/vp 2, 5/vp 3; mu = 2.5 and mu = 0.8 * count); fixed_rule_err: the\n")
cat("registered fixed-rule kernels on the same cells (NA: not evaluated, see the script)\n\n")
wide <- reshape(acc[, c("family", "count", "max_rel_err")], idvar = "count", timevar = "family",
                direction = "wide")
names(wide) <- sub("max_rel_err.", "", names(wide))
print(wide, row.names = FALSE)
cat("\nfixed-rule kernels, same table:\n")
wide_old <- reshape(acc[, c("family", "count", "fixed_rule_err")], idvar = "count", timevar = "family",
                    direction = "wide")
names(wide_old) <- sub("fixed_rule_err.", "", names(wide_old))
print(wide_old, row.names = FALSE)
cat(sprintf("\ntime per observation relative to y = 10 (n = %d, d = %d; worst of mu = 2.5, 0.8 y)\n", n, d))
wt <- reshape(worst, idvar = "count", timevar = "family", direction = "wide")
names(wt) <- sub("ratio.", "", names(wt))
wt[-1] <- lapply(wt[-1], function(v) round(v, 2))
print(wt, row.names = FALSE)
cat("\nmicroseconds per observation at y = 10:\n")
print(round(us10, 1))
