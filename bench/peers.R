# Two-factor count models on three ecological data sets, compared by AIC:
# travo (family = "auto", and the single-family gamma fit), glmmTMB (negative
# binomial with a rank-2 reduced-rank site term and a dispersion per species)
# and gllvm (NB, 2 latent variables, Laplace), each peer skipped when not
# installed.
#
# Data: spider (hspider$abund, 28 x 12), caddisfly (PLNmodels' trichoptera
# Abundance, 49 x 17) and mollusk (PLNmodels' mollusk Abundance, the 20 most
# abundant species, 163 x 20). PLNmodels is not installed; its data are read
# from its source package (downloaded once into TRAVO_PLN_DIR, default the
# session's temporary folder), as in bench/fit_speed.R.
#
# Log-likelihoods:
# * travo reports the exact likelihood (per-site adaptive quadrature, backed
#   by a finer grid); the fit's quasi-Monte-Carlo check (fit$qmc, an unbiased
#   estimate with its standard error) is printed beside it.
# * glmmTMB and gllvm report Laplace approximations. Their exact value at
#   their estimate is computed here for the model y_ik | f_i ~ NB(mu =
#   exp(b_k + Lambda_k . f_i), size_k), f_i ~ N(0, I_2), sites independent, by
#   an adaptive 2-D product Gauss-Hermite rule in plain R (60 nodes per
#   dimension, centred at each site's mode and scaled by its curvature, in log
#   space); the same rule with 90 nodes shows how far the value is settled.
#   The evaluator is checked before use against two values it must reproduce
#   to 1e-6: glmmTMB's own (exact) log-likelihood of the model without the
#   factor term (the factor model with zero loadings), and a rank-1 model whose
#   per-site integral is one-dimensional and is done by integrate().
#
# df: the number of free parameters. travo's fit$df counts the continuous
# parameters only; with family = "auto" the family of each outcome is chosen
# from the data too, and the script adds one df per outcome whose family was
# chosen (it checks first whether fit$df already does). glmmTMB: the length of
# its parameter vector. AIC and BIC use the exact log-likelihood.
#
# Every fit runs on one thread; CPU seconds (user + system) are the measure.
#
# Run: R_LIBS=.lib Rscript bench/peers.R [which]   (from the package root)
#   which: a comma-separated subset of spider, caddisfly, mollusk (default all)
#   TRAVO_PEERS_NINIT: starts of travo's factor part (default 3, the default
#   of travo_fit_control()); TRAVO_PEERS_GAMMA=0 skips the gamma fits;
#   TRAVO_PEERS_OUT: a file to save the table in (RDS).
suppressPackageStartupMessages(library(travo))
have <- function(p) requireNamespace(p, quietly = TRUE)
args <- commandArgs(trailingOnly = TRUE)
which_sets <- if (length(args)) strsplit(args[1], ",")[[1]] else c("spider", "caddisfly", "mollusk")
threads <- 1L
n_init <- as.integer(Sys.getenv("TRAVO_PEERS_NINIT", "3"))
with_gamma <- Sys.getenv("TRAVO_PEERS_GAMMA", "1") != "0"
tol_check <- 1e-6

cpu <- function(expr) {
  warn <- character(0)
  t0 <- proc.time()
  v <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warn <<- c(warn, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  t <- proc.time() - t0
  list(value = v, warnings = unique(warn),
       cpu = t[["user.self"]] + t[["sys.self"]] + t[["user.child"]] + t[["sys.child"]],
       wall = t[["elapsed"]])
}

# ---- data ----------------------------------------------------------------
source(file.path("bench", "pln_data.R"))  # pln_data(), by_prevalence()

sets <- list()
for (w in which_sets) {
  sets[[w]] <- switch(w,
    spider = by_prevalence(hspider$abund),
    caddisfly = by_prevalence(pln_data("trichoptera")$Abundance),
    mollusk = {
      Y <- by_prevalence(pln_data("mollusk")$Abundance)
      Y <- Y[, order(-colSums(Y))[1:20]]
      by_prevalence(Y)
    },
    stop("unknown data set: ", w))
}

# ---- exact evaluator of the NB / ZINB rank-2 factor model ----------------
log_sum_exp <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}
# log p(y_i | f) for one site, f a G x 2 matrix of factor values.
site_cond <- function(y, b, Lambda, size, pzero, f) {
  eta <- f %*% t(Lambda) + rep(b, each = nrow(f))
  lp <- matrix(stats::dnbinom(rep(y, each = nrow(f)), size = rep(size, each = nrow(f)),
                              mu = exp(eta), log = TRUE), nrow(f))
  if (!is.null(pzero)) {
    pz <- rep(pzero, each = nrow(f))
    y0 <- rep(y == 0, each = nrow(f))
    lp <- ifelse(y0, log(pz + (1 - pz) * exp(lp)), log1p(-pz) + lp)
  }
  rowSums(lp)
}
# Per-site log-likelihoods: adaptive and plain (non-adaptive) 60 x 60 rules.
nb_factor_exact <- function(Y, b, Lambda, size, pzero = NULL, nodes = 60L) {
  stopifnot(ncol(Lambda) == 2L, nrow(Lambda) == ncol(Y), length(b) == ncol(Y),
            length(size) == ncol(Y))
  gq <- statmod::gauss.quad.prob(nodes, "normal")
  ix <- as.matrix(expand.grid(seq_len(nodes), seq_len(nodes)))
  Z <- cbind(gq$nodes[ix[, 1]], gq$nodes[ix[, 2]])
  lw <- log(gq$weights[ix[, 1]]) + log(gq$weights[ix[, 2]])
  adaptive <- plain <- numeric(nrow(Y))
  for (i in seq_len(nrow(Y))) {
    y <- Y[i, ]
    plain[i] <- log_sum_exp(lw + site_cond(y, b, Lambda, size, pzero, Z))
    # log joint density of (y_i, f): conditional plus the N(0, I) density
    g <- function(f) site_cond(y, b, Lambda, size, pzero, matrix(f, 1)) - sum(f^2) / 2 - log(2 * pi)
    o <- stats::optim(numeric(2), function(f) -g(f), method = "BFGS",
                      control = list(reltol = 1e-12, maxit = 500))
    H <- stats::optimHess(o$par, function(f) -g(f))
    L <- t(chol(solve(H)))
    Fz <- sweep(Z %*% t(L), 2L, o$par, "+")
    lg <- site_cond(y, b, Lambda, size, pzero, Fz) - rowSums(Fz^2) / 2 - log(2 * pi)
    adaptive[i] <- sum(log(diag(L))) + log_sum_exp(lw + lg + rowSums(Z^2) / 2 + log(2 * pi))
  }
  list(adaptive = adaptive, plain = plain)
}
# Rank-1 factor model, one site at a time by integrate() over the factor.
nb_rank1_integrate <- function(Y, b, l, size) {
  vapply(seq_len(nrow(Y)), function(i) {
    y <- Y[i, ]
    g <- function(f) vapply(f, function(x) sum(stats::dnbinom(y, size = size, mu = exp(b + l * x),
                                                              log = TRUE)), 0) +
      stats::dnorm(f, log = TRUE)
    m <- stats::optimize(g, c(-10, 10), maximum = TRUE, tol = 1e-10)$maximum
    gm <- g(m)
    v <- stats::integrate(function(f) exp(g(f) - gm), m - 40, m + 40, rel.tol = 1e-12,
                          abs.tol = 0, subdivisions = 2000L)$value
    gm + log(v)
  }, 0)
}

# glmmTMB's nbinom2 fit with a dispersion per species, and its parts.
glmmtmb_long <- function(Y) {
  data.frame(y = as.vector(Y), site = factor(rep(seq_len(nrow(Y)), ncol(Y))),
             species = factor(rep(colnames(Y), each = nrow(Y)), levels = colnames(Y)))
}
# nbinom2: variance mu + mu^2 / size, log(size) the dispersion predictor.
# dispformula = ~ species is an intercept plus contrasts, so the per-species
# log size is the dispersion design matrix times betad (not exp(betad)).
glmmtmb_size <- function(m, Y) {
  pl <- m$obj$env$parList(m$fit$par)
  Xd <- m$obj$env$data$Xd
  logsize <- drop(as.matrix(Xd) %*% pl$betad)
  sp <- m$frame$species
  by_sp <- tapply(logsize, sp, function(v) v[1])
  spread <- max(tapply(logsize, sp, function(v) diff(range(v))))
  if (spread > 1e-12) stop("glmmTMB's dispersion is not one value per species")
  # the same through the model matrix of the dispersion formula
  lev <- levels(sp)
  Xs <- stats::model.matrix(~ species, data.frame(species = factor(lev, levels = lev)))
  if (max(abs(drop(Xs %*% pl$betad) - by_sp[lev])) > 1e-10)
    stop("glmmTMB's dispersion design does not match ~ species")
  exp(unname(by_sp[colnames(Y)]))
}

check_evaluator <- function(Y, nm) {
  long <- glmmtmb_long(Y)
  m0 <- suppressWarnings(glmmTMB::glmmTMB(y ~ species + 0, dispformula = ~ species,
                                          family = glmmTMB::nbinom2, data = long))
  b0 <- unname(glmmTMB::fixef(m0)$cond)
  s0 <- glmmtmb_size(m0, Y)
  # logLik() is NA when glmmTMB finds its Hessian not positive definite (a
  # dispersion running to the Poisson limit); its objective is the same value
  ll_peer <- -m0$fit$objective
  ll_glm <- sum(stats::dnbinom(Y, size = rep(s0, each = nrow(Y)), mu = rep(exp(b0), each = nrow(Y)),
                               log = TRUE))
  ll_ev <- sum(nb_factor_exact(Y, b0, matrix(0, ncol(Y), 2), s0)$adaptive)
  # rank 1: the loadings of the first factor set to a spread of values
  l1 <- seq(1.5, -1.2, length.out = ncol(Y))
  ll_int <- sum(nb_rank1_integrate(Y, b0, l1, s0))
  ll_ev1 <- sum(nb_factor_exact(Y, b0, cbind(l1, 0), s0)$adaptive)
  d <- c(zero_loadings_vs_glmmTMB = ll_ev - ll_peer, glmmTMB_vs_dnbinom = ll_peer - ll_glm,
         rank1_vs_integrate = ll_ev1 - ll_int)
  cat(sprintf("evaluator check on %s: no factor term %.6f (glmmTMB %.6f); rank 1 %.6f (integrate %.6f)\n",
              nm, ll_ev, ll_peer, ll_ev1, ll_int))
  if (any(!is.finite(d)) || max(abs(d)) > tol_check)
    stop(sprintf("the exact NB evaluator disagrees on %s: %s", nm,
                 paste(names(d), signif(d, 3), sep = " = ", collapse = ", ")))
  invisible(d)
}

# ---- fits ----------------------------------------------------------------
rows <- list()
add_row <- function(data, fit, df, exact, reported, n, cpu_s, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    data = data, fit = fit, df = df, logLik_exact = exact, logLik_reported = reported,
    AIC = -2 * exact + 2 * df, BIC = -2 * exact + log(n) * df, cpu_s = cpu_s, note = note,
    stringsAsFactors = FALSE)
}
short <- function(w) if (length(w)) paste("warnings:", paste(substr(w, 1, 140), collapse = " | ")) else ""
joinn <- function(...) { x <- c(...); paste(x[nzchar(x)], collapse = "; ") }

for (nm in names(sets)) {
  Y <- sets[[nm]]
  n <- nrow(Y)
  K <- ncol(Y)
  cat(sprintf("== %s: %d sites x %d taxa, %.0f%% zeros ==\n", nm, n, K, 100 * mean(Y == 0)))
  if (have("glmmTMB")) check_evaluator(Y, nm)

  # travo: family = "auto" (each outcome's best marginal family) and gamma
  for (fam in c("auto", if (with_gamma) "gamma")) {
    ctrl <- travo_fit_control(n_init = n_init, seed = 1, threads = threads)
    r <- cpu(travo_fit(Y, family = fam, n_factors = 2, control = ctrl))
    fit <- r$value
    label <- sprintf("travo %s, 2 factors", fam)
    if (inherits(fit, "error")) {
      add_row(nm, label, NA, NA, NA, n, r$cpu, conditionMessage(fit))
      next
    }
    # is the choice of families in fit$df? fit$df against the number of
    # continuous parameters of the fit
    df_fit <- attr(stats::logLik(fit), "df")
    chosen <- if (fam == "auto") K else 0L
    counted <- df_fit > length(fit$theta)
    df <- if (counted) df_fit else df_fit + chosen
    fams <- table(fit$family)
    q <- fit$qmc
    note <- joinn(
      if (fam == "auto") sprintf("families %s; df = fit$df %d + %d family choices (not in fit$df)",
                                 paste(names(fams), fams, sep = " ", collapse = ", "), df_fit,
                                 if (counted) 0L else chosen) else "",
      if (!is.null(q)) sprintf("QMC check %.2f (se %.2f) vs %.2f on %d sites", q$logLik, q$se,
                               q$quadrature, q$sites) else "no QMC check",
      sprintf("%d rows at bound%s", length(fit$at_bound),
              if (length(fit$at_bound)) paste0(" (", paste(fit$at_bound, collapse = " "), ")") else ""),
      sprintf("%d unsettled sites", fit$accuracy$unsettled),
      sprintf("%.0f nodes/site", fit$accuracy$nodes),
      short(r$warnings))
    add_row(nm, label, df, fit$logLik, fit$logLik, n, r$cpu, note)
    cat(sprintf("%s: logLik %.3f, df %d, %.1f CPU s\n", label, fit$logLik, df, r$cpu))
  }

  # glmmTMB: NB2, species intercepts and dispersions, rank-2 reduced-rank site term
  if (have("glmmTMB")) {
    long <- glmmtmb_long(Y)
    set.seed(1)
    # starting values from residuals, as glmmTMB recommends for rr terms
    r <- cpu(glmmTMB::glmmTMB(y ~ species + 0 + rr(species + 0 | site, d = 2),
                              dispformula = ~ species, family = glmmTMB::nbinom2, data = long,
                              control = glmmTMB::glmmTMBControl(start_method = list(method = "res"))))
    m <- r$value
    label <- "glmmTMB NB2 rr(d = 2)"
    if (inherits(m, "error")) {
      add_row(nm, label, NA, NA, NA, n, r$cpu, conditionMessage(m))
    } else {
      pl <- m$obj$env$parList(m$fit$par)
      # Loadings of the rr term: theta holds the K x 2 lower-triangular Lambda
      # with its diagonal first (2 values), then the entries below the diagonal
      # column by column (K - 1, then K - 2). Checked against VarCorr.
      th <- pl$theta
      Lambda <- matrix(0, K, 2)
      Lambda[1, 1] <- th[1]
      Lambda[2, 2] <- th[2]
      Lambda[2:K, 1] <- th[2 + seq_len(K - 1)]
      Lambda[3:K, 2] <- th[2 + K - 1 + seq_len(K - 2)]
      vc <- unclass(glmmTMB::VarCorr(m)$cond[[1]])
      attributes(vc) <- attributes(vc)[c("dim", "dimnames")]
      map_err <- max(abs(tcrossprod(Lambda) - vc))
      if (map_err > 1e-6 * max(abs(vc))) stop("glmmTMB loadings mapping does not reproduce VarCorr")
      b <- unname(glmmTMB::fixef(m)$cond)
      size <- glmmtmb_size(m, Y)
      ex <- nb_factor_exact(Y, b, Lambda, size)
      # the same rule with 90 nodes per dimension: how far the 60-node value is settled
      ex90 <- nb_factor_exact(Y, b, Lambda, size, nodes = 90L)
      df <- length(m$fit$par)
      # glmmTMB's logLik() is NA when its Hessian is not positive definite; its
      # Laplace value at the estimate is then the optimiser's objective
      rep_ll <- as.numeric(stats::logLik(m))
      if (!is.finite(rep_ll)) rep_ll <- -m$fit$objective
      add_row(nm, label, df, sum(ex$adaptive), rep_ll, n, r$cpu,
              joinn(sprintf(paste("Laplace value reported; optimiser: %s; exact value with 60",
                                  "minus 90 nodes %.1e (non-adaptive 60 x 60 rule: %.1e off)"),
                            m$fit$message, sum(ex$adaptive) - sum(ex90$adaptive),
                            sum(ex$plain) - sum(ex$adaptive)),
                    sprintf("NB sizes %.3g to %.3g", min(size), max(size)), short(r$warnings)))
      cat(sprintf("%s: exact %.3f, Laplace %.3f, df %d, %.1f CPU s\n", label, sum(ex$adaptive),
                  rep_ll, df, r$cpu))
    }
  } else message("glmmTMB is not installed: skipped")

  # gllvm: NB, 2 latent variables, Laplace
  if (have("gllvm")) {
    r <- cpu(gllvm::gllvm(Y, family = "negative.binomial", num.lv = 2, method = "LA", seed = 1))
    g <- r$value
    label <- "gllvm NB LA, 2 LV"
    if (inherits(g, "error")) {
      add_row(nm, label, NA, NA, NA, n, r$cpu, conditionMessage(g))
    } else {
      pr <- g$params
      ex <- tryCatch(sum(nb_factor_exact(Y, unname(pr$beta0), unname(as.matrix(pr$theta)[, 1:2]),
                                         unname(pr$inv.phi))$adaptive),
                     error = function(e) NA_real_)
      add_row(nm, label, attr(stats::logLik(g), "df"), ex, as.numeric(stats::logLik(g)), n, r$cpu,
              joinn("Laplace value reported", short(r$warnings)))
    }
  } else message("gllvm is not installed: skipped")
  if (nzchar(Sys.getenv("TRAVO_PEERS_OUT"))) saveRDS(do.call(rbind, rows), Sys.getenv("TRAVO_PEERS_OUT"))
  cat("\n")
}

tab <- do.call(rbind, rows)
if (nzchar(Sys.getenv("TRAVO_PEERS_OUT"))) saveRDS(tab, Sys.getenv("TRAVO_PEERS_OUT"))
out <- tab
num <- c("logLik_exact", "logLik_reported", "AIC", "BIC")
out[num] <- lapply(out[num], round, 2)
out$cpu_s <- round(out$cpu_s, 1)
options(width = 200)
cat("== Two-factor fits ==\n")
cat("logLik_exact: travo's own value (exact likelihood by adaptive quadrature); for the peers,\n",
    "  the adaptive 60 x 60 Gauss-Hermite evaluation at their estimate. logLik_reported: each\n",
    "  package's own value (glmmTMB, gllvm: Laplace). AIC, BIC from logLik_exact.\n\n", sep = "")
print(out[, setdiff(names(out), "note")], row.names = FALSE)
cat("\nnotes:\n")
for (i in seq_len(nrow(out))) if (nzchar(out$note[i]))
  cat(sprintf("  %s / %s: %s\n", out$data[i], out$fit[i], out$note[i]))
cat("\n| data | fit | df | logLik exact | logLik reported | AIC | BIC | CPU s |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(out)))
  cat(sprintf("| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.1f |\n", out$data[i], out$fit[i],
              out$df[i], out$logLik_exact[i], out$logLik_reported[i], out$AIC[i], out$BIC[i],
              out$cpu_s[i]))
cat("\n")
for (nm in unique(tab$data)) {
  s <- tab[tab$data == nm & is.finite(tab$AIC), ]
  tr <- s[startsWith(s$fit, "travo"), ]
  pe <- s[!startsWith(s$fit, "travo"), ]
  if (!nrow(tr) || !nrow(pe)) {
    cat(sprintf("%s: no comparison (travo or peer rows missing)\n", nm))
    next
  }
  bt <- tr[which.min(tr$AIC), ]
  bp <- pe[which.min(pe$AIC), ]
  cat(sprintf("%s: travo's best AIC %.2f (%s) is %s the peers' best %.2f (%s) by %.2f\n", nm,
              bt$AIC, bt$fit, if (bt$AIC < bp$AIC) "below" else "above", bp$AIC, bp$fit,
              abs(bp$AIC - bt$AIC)))
}
