# Fit speed, side by side in one run: travo_fit() (default control: starts,
# standard errors, quasi-Monte-Carlo check) against glmmTMB's negative binomial
# with a rank-2 reduced-rank site term (nbinom2, rr(species + 0 | site, d = 2))
# and gllvm's negative-binomial Laplace fit, each peer when installed.  CPU
# seconds are the measure (the machine is shared); wall seconds, optimiser
# iterations and evaluations beside them.
#
# Run: R_LIBS=.lib Rscript bench/fit_speed.R [which]   (from the package root)
#   which: a comma-separated subset of spider, spider3, caddisfly, mollusk,
#          sim200, sim1000, sim5000 (default: spider,spider3,caddisfly,mollusk,sim200)
suppressPackageStartupMessages(library(travo))
have <- function(p) requireNamespace(p, quietly = TRUE)
args <- commandArgs(trailingOnly = TRUE)
which_sets <- if (length(args)) strsplit(args[1], ",")[[1]] else
  c("spider", "spider3", "caddisfly", "mollusk", "sim200")
threads <- 2L

cpu <- function(expr) {
  t0 <- proc.time()
  v <- tryCatch(expr, error = function(e) e)
  t <- proc.time() - t0
  list(value = v, cpu = t[["user.self"]] + t[["sys.self"]] + t[["user.child"]] + t[["sys.child"]],
       wall = t[["elapsed"]])
}

source(file.path("bench", "pln_data.R"))  # pln_data(), by_prevalence()

sim_gamma <- function(n, K, seed) {
  set.seed(seed)
  Psi <- cbind(runif(K, -0.7, 0.7), runif(K, -0.5, 0.5))
  Psi[1, 2] <- 0
  m <- travo_model("gamma", mu = exp(runif(K, 0, 2)), phi = runif(K, 0.3, 1.2), d = 8, Psi = Psi)
  Y <- simulate(m, n = n, seed = seed)$Y
  colnames(Y) <- paste0("s", seq_len(K))
  by_prevalence(Y)
}

sets <- list()
for (w in which_sets) {
  sets[[w]] <- switch(w,
    spider = list(Y = by_prevalence(hspider$abund), family = "gamma", p = 2),
    spider3 = list(Y = by_prevalence(hspider$abund), family = "gamma", p = 3),
    caddisfly = list(Y = by_prevalence(pln_data("trichoptera")$Abundance), family = "auto", p = 2),
    mollusk = {
      Y <- by_prevalence(pln_data("mollusk")$Abundance)
      list(Y = Y[, order(-colSums(Y))[1:20]], family = "auto", p = 2)
    },
    sim200 = list(Y = sim_gamma(200, 30, 1), family = "gamma", p = 2),
    sim1000 = list(Y = sim_gamma(1000, 30, 2), family = "gamma", p = 2),
    sim5000 = list(Y = sim_gamma(5000, 100, 3), family = "gamma", p = 2))
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
for (nm in names(sets)) {
  s <- sets[[nm]]
  Y <- s$Y
  r <- cpu(suppressWarnings(travo_fit(Y, family = s$family, d = 8, n_factors = s$p,
                                      control = travo_fit_control(threads = threads, seed = 1))))
  if (inherits(r$value, "error")) {
    add(data = nm, n = nrow(Y), K = ncol(Y), package = "travo", factors = s$p, cpu_s = r$cpu,
        wall_s = r$wall, iterations = NA, evaluations = NA, logLik = NA,
        note = conditionMessage(r$value))
  } else {
    f <- r$value
    it <- sum(vapply(Filter(function(x) is.list(x) && !is.null(x$iterations), f$stages),
                     `[[`, 0L, "iterations"))
    ev <- sum(vapply(Filter(function(x) is.list(x) && !is.null(x$evaluations), f$stages),
                     `[[`, 0L, "evaluations"))
    add(data = nm, n = nrow(Y), K = ncol(Y), package = "travo", factors = s$p, cpu_s = r$cpu,
        wall_s = r$wall, iterations = it, evaluations = ev, logLik = f$logLik,
        note = sprintf("%.0f nodes/site, %d rows at bound", f$accuracy$nodes, length(f$at_bound)))
  }
  if (have("glmmTMB") && s$p == 2) {
    long <- data.frame(y = as.vector(Y), species = factor(rep(colnames(Y), each = nrow(Y))),
                       site = factor(rep(seq_len(nrow(Y)), ncol(Y))))
    g <- cpu(suppressWarnings(glmmTMB::glmmTMB(y ~ 0 + species + rr(species + 0 | site, d = 2),
                                               family = glmmTMB::nbinom2, data = long,
                                               dispformula = ~ 0 + species)))
    if (inherits(g$value, "error")) {
      add(data = nm, n = nrow(Y), K = ncol(Y), package = "glmmTMB", factors = 2, cpu_s = g$cpu,
          wall_s = g$wall, iterations = NA, evaluations = NA, logLik = NA,
          note = conditionMessage(g$value))
    } else {
      o <- g$value$fit
      add(data = nm, n = nrow(Y), K = ncol(Y), package = "glmmTMB", factors = 2, cpu_s = g$cpu,
          wall_s = g$wall, iterations = o$iterations, evaluations = o$evaluations[["function"]],
          logLik = as.numeric(stats::logLik(g$value)), note = "Laplace value")
    }
  }
  if (have("gllvm") && s$p == 2) {
    g <- cpu(suppressWarnings(gllvm::gllvm(Y, family = "negative.binomial", num.lv = 2,
                                           method = "LA")))
    add(data = nm, n = nrow(Y), K = ncol(Y), package = "gllvm", factors = 2, cpu_s = g$cpu,
        wall_s = g$wall, iterations = NA, evaluations = NA,
        logLik = if (inherits(g$value, "error")) NA else as.numeric(stats::logLik(g$value)),
        note = "Laplace value")
  }
  cat(sprintf("done: %s\n", nm))
}
tab <- do.call(rbind, rows)
tab$ratio_to_glmmTMB <- NA_real_
for (nm in unique(tab$data)) {
  ref <- tab$cpu_s[tab$data == nm & tab$package == "glmmTMB"]
  if (length(ref) == 1L) tab$ratio_to_glmmTMB[tab$data == nm] <- tab$cpu_s[tab$data == nm] / ref
}
print(tab, row.names = FALSE, digits = 4)
