# travo main job: what a user does with the package. Fit factor models of six
# mixing families to the hunting-spider counts, compare them by AIC/BIC against
# the independence model, summarise the best fit and draw its ordination.
suppressPackageStartupMessages(library(travo))
cat("travo", as.character(packageVersion("travo")), "\n\n")

data(hspider, package = "travo")
Y <- hspider$abund
cat(sprintf("Hunting spiders: %d sites x %d species, %.0f%% zero counts\n\n",
            nrow(Y), ncol(Y), 100 * mean(Y == 0)))

families <- c("gamma", "invgauss", "lnorm", "weibull")
factors <- 0:2
d <- 8L   # cells of the mixing distributions
ctrl <- travo_fit_control(n_init = 1, seed = 1, threads = 2)

options(width = 120)
fits <- list()
rows <- list()
failed <- character(0)
for (fam in families) {
  for (p in factors) {
    key <- sprintf("%s/%d", fam, p)
    fit <- tryCatch(travo_fit(Y, family = fam, d = d, n_factors = p, control = ctrl),
                    error = function(e) {
                      failed[[key]] <<- conditionMessage(e)
                      NULL
                    })
    if (is.null(fit)) next
    fits[[key]] <- fit
    rows[[key]] <- data.frame(
      family = fam, factors = p, logLik = fit$logLik, df = fit$df,
      AIC = -2 * fit$logLik + 2 * fit$df,
      BIC = -2 * fit$logLik + log(fit$nobs) * fit$df,
      qmc = if (is.null(fit$qmc)) NA_real_ else fit$qmc$logLik,
      qmc_se = if (is.null(fit$qmc)) NA_real_ else fit$qmc$se,
      bound = length(fit$at_bound), seconds = fit$time)
  }
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
indep <- tab[tab$factors == 0, c("family", "AIC")]
tab$dAIC_indep <- tab$AIC - indep$AIC[match(tab$family, indep$family)]
tab <- tab[order(tab$AIC), ]

cat(sprintf("== Model comparison (d = %d cells; AIC = -2 logLik + 2 df, BIC with log(%d)) ==\n",
            d, nrow(Y)))
cat("logLik: per-site adaptive quadrature; qmc: independent quasi-Monte-Carlo\n",
    "estimate +- its standard error; dAIC_indep: AIC minus that of the same\n",
    "family's independence model; bound: loading rows at the norm bound\n", sep = "")
out <- tab
out$qmc <- ifelse(is.na(tab$qmc), "-", sprintf("%.2f +- %.2f", tab$qmc, tab$qmc_se))
out$qmc_se <- NULL
num <- c("logLik", "AIC", "BIC", "dAIC_indep")
out[num] <- lapply(out[num], round, 2)
out$seconds <- round(out$seconds, 1)
print(out, row.names = FALSE)
if (length(failed))
  cat(sprintf("fit failed: %s: %s\n", names(failed), failed), sep = "")
cat(sprintf("total fitting time: %.1f s\n\n", sum(tab$seconds)))

best_key <- sprintf("%s/%d", tab$family[1], tab$factors[1])
best <- fits[[best_key]]
best_f <- tab[tab$factors > 0, ][1, ]
best_factor <- fits[[sprintf("%s/%d", best_f$family, best_f$factors)]]
cat(sprintf("== Best fit by AIC: %s, %d factor(s) ==\n", tab$family[1], tab$factors[1]))
if (best$n_factors == 0L && !is.null(best_factor)) {
  cat(sprintf("(the independence model wins; the ordination uses the best factor model, %s with %d factor(s))\n",
              best_f$family, best_f$factors))
}
print(summary(best))

# Ordination of the best factor model: site scores and species loadings.
ord <- if (best$n_factors > 0L) best else best_factor
png("travo-ordination.png", width = 1600, height = 1600, res = 200)
drawn <- !inherits(try(plot(ord, which = "ordination"), silent = TRUE), "try-error")
if (!drawn) {
  S <- ord$scores
  P <- ord$Psi
  if (ncol(S) < 2L) {
    S <- cbind(S, 0)
    P <- cbind(P, 0)
  }
  sc <- max(abs(S[, 1:2])) / max(abs(P[, 1:2]), 1e-8)
  lim <- range(S[, 1:2], sc * P[, 1:2]) * 1.1
  plot(S[, 1], S[, 2], xlim = lim, ylim = lim, asp = 1, pch = 19, col = "grey40",
       xlab = "factor 1", ylab = "factor 2",
       main = sprintf("Hunting spiders: %s, %d factor(s)", ord$family[1], ord$n_factors))
  text(S[, 1], S[, 2], seq_len(nrow(S)), pos = 3, cex = 0.6, col = "grey40")
  abline(h = 0, v = 0, lty = 3)
  arrows(0, 0, sc * P[, 1], sc * P[, 2], length = 0.08, col = "firebrick")
  text(1.08 * sc * P[, 1], 1.08 * sc * P[, 2], rownames(P), col = "firebrick", cex = 0.8)
}
invisible(dev.off())
cat("\nordination plot written to travo-ordination.png\n")
