# Side-by-side fits of two-factor count models to two ecological data sets:
# travo (gamma and inverse-Gaussian mixing, 2 factors), glmmTMB (negative
# binomial with a rank-2 reduced-rank site term) and gllvm (NB and ZINB, 2
# latent variables, Laplace), each peer skipped when not installed.
#
# Every fit is re-evaluated by an independent "exact" log-likelihood:
# * travo: travo_loglik(method = "ghq") at the estimate on a product
#   Gauss-Hermite grid of 150 x 150 nodes, with the fit's quasi-Monte-Carlo
#   check (an unbiased estimate with its standard error) alongside;
# * glmmTMB and gllvm: the model y_ik | f_i ~ NB(mu = exp(b_k + Lambda_k . f_i),
#   size_k) (times 1 - pi_k, plus pi_k at zero, for ZINB), f_i ~ N(0, I_2),
#   sites independent, integrated in plain R by an adaptive 2-D product
#   Gauss-Hermite rule (60 nodes per dimension, centred at each site's mode and
#   scaled by its curvature), in log space. A non-adaptive 60 x 60 rule is
#   computed as well; their difference is printed as a check.
# The peers' own values (glmmTMB and gllvm: Laplace approximations) are
# printed next to the exact ones. df: the number of parameters as each package
# counts it (glmmTMB: length of the fixed parameter vector; travo: fit$df).
# AIC and BIC use the exact value.
#
# Run: R_LIBS=.lib Rscript bench/peers.R   (from the package root)
suppressPackageStartupMessages(library(travo))
have <- function(p) requireNamespace(p, quietly = TRUE)
d_travo <- as.integer(Sys.getenv("TRAVO_PEERS_D", "4"))
threads <- 2L

# ---- data ----------------------------------------------------------------
# Columns in decreasing order of prevalence (number of non-zero counts), the
# same order for every package: the loadings of travo and glmmTMB are
# identified by a lower-triangular form, which is best anchored on common
# species. The likelihood maximum does not depend on the order.
by_prevalence <- function(Y) {
  Y <- as.matrix(Y)
  storage.mode(Y) <- "integer"
  Y[, order(-colSums(Y > 0), -colSums(Y)), drop = FALSE]
}
sets <- list(hspider = by_prevalence(hspider$abund))
if (have("ade4")) {
  data(trichometeo, package = "ade4", envir = environment())
  sets$trichometeo <- by_prevalence(trichometeo$fau)
} else message("ade4 is not installed: the caddisfly data (trichometeo) are skipped")

# ---- exact evaluator of the NB / ZINB rank-2 factor model ----------------
log_sum_exp <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}
# log p(y_i | f) for one site, f a G x 2 matrix of factor values.
site_cond <- function(y, b, Lambda, size, pzero, f) {
  eta <- f %*% t(Lambda) + rep(b, each = nrow(f))
  mu <- exp(eta)
  lp <- matrix(stats::dnbinom(rep(y, each = nrow(f)), size = rep(size, each = nrow(f)),
                              mu = mu, log = TRUE), nrow(f))
  if (!is.null(pzero)) {
    pz <- rep(pzero, each = nrow(f))
    y0 <- rep(y == 0, each = nrow(f))
    lp <- ifelse(y0, log(pz + (1 - pz) * exp(lp)), log1p(-pz) + lp)
  }
  rowSums(lp)
}
nb_factor_exact <- function(Y, b, Lambda, size, pzero = NULL, nodes = 60L) {
  gq <- statmod::gauss.quad.prob(nodes, "normal")
  ix <- as.matrix(expand.grid(seq_len(nodes), seq_len(nodes)))
  Z <- cbind(gq$nodes[ix[, 1]], gq$nodes[ix[, 2]])
  lw <- log(gq$weights[ix[, 1]]) + log(gq$weights[ix[, 2]])
  q <- ncol(Lambda)
  stopifnot(q == 2L)
  adaptive <- plain <- numeric(nrow(Y))
  for (i in seq_len(nrow(Y))) {
    y <- Y[i, ]
    plain[i] <- log_sum_exp(lw + site_cond(y, b, Lambda, size, pzero, Z))
    # log joint density of (y_i, f): conditional plus the N(0, I) density
    g <- function(f) site_cond(y, b, Lambda, size, pzero, matrix(f, 1)) - sum(f^2) / 2 - log(2 * pi)
    o <- stats::optim(numeric(q), function(f) -g(f), method = "BFGS",
                      control = list(reltol = 1e-12, maxit = 500))
    H <- stats::optimHess(o$par, function(f) -g(f))
    L <- t(chol(solve(H)))
    Fz <- sweep(Z %*% t(L), 2L, o$par, "+")
    lg <- site_cond(y, b, Lambda, size, pzero, Fz) - rowSums(Fz^2) / 2 - log(2 * pi)
    adaptive[i] <- sum(log(diag(L))) + log_sum_exp(lw + lg + rowSums(Z^2) / 2 + log(2 * pi))
  }
  c(adaptive = sum(adaptive), plain = sum(plain))
}

# ---- fits ----------------------------------------------------------------
rows <- list()
add_row <- function(data, fit, reported, exact, exact_by, check, df, n, seconds, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    data = data, fit = fit, logLik_reported = reported, logLik_exact = exact,
    exact_by = exact_by, check = check, df = df,
    AIC = -2 * exact + 2 * df, BIC = -2 * exact + log(n) * df,
    seconds = seconds, note = note, stringsAsFactors = FALSE)
}
accuracy <- list()

for (nm in names(sets)) {
  Y <- sets[[nm]]
  n <- nrow(Y)
  K <- ncol(Y)
  cat(sprintf("== %s: %d sites x %d taxa, %.0f%% zeros ==\n", nm, n, K, 100 * mean(Y == 0)))

  # travo: gamma and inverse Gaussian, 2 factors
  tf <- list()
  for (fam in c("gamma", "invgauss")) {
    ctrl <- travo_fit_control(n_init = 2, seed = 1, threads = threads)
    tt <- system.time(fit <- tryCatch(travo_fit(Y, family = fam, d = d_travo, n_factors = 2,
                                                control = ctrl),
                                      error = function(e) e))[["elapsed"]]
    label <- sprintf("travo %s d=%d, 2 factors", fam, d_travo)
    if (inherits(fit, "error")) {
      add_row(nm, label, NA, NA, "-", NA, NA, n, tt, conditionMessage(fit))
      next
    }
    tf[[fam]] <- fit
    ex <- travo_loglik(fit$model, Y, "ghq",
                       control = travo_control(grid_nodes = 150L, max_grid = 1e6,
                                               threads = threads))$logLik
    qm <- if (is.null(fit$qmc)) NA else fit$qmc$logLik
    add_row(nm, label, fit$logLik, ex, "travo ghq 150^2", ex - qm, fit$df, n, tt,
            if (length(fit$at_bound)) paste("loadings at bound:", paste(fit$at_bound, collapse = " ")) else "")
    accuracy[[paste(nm, fam)]] <- data.frame(
      data = nm, family = fam, reported = fit$logLik, grid = fit$logLik_grid,
      finer_grid_steps = nrow(fit$accuracy), last_nodes = fit$nodes,
      qmc = qm, qmc_se = if (is.null(fit$qmc)) NA else fit$qmc$se, ghq150 = ex)
  }
  if (length(tf)) {
    ll <- vapply(tf, function(f) f$logLik, 0)
    cat(sprintf("best travo family on %s: %s\n", nm, names(which.max(ll))))
  }

  # glmmTMB: NB2, species intercepts and dispersions, rank-2 reduced-rank site term
  if (have("glmmTMB")) {
    long <- data.frame(y = as.vector(Y), site = factor(rep(seq_len(n), K)),
                       species = factor(rep(colnames(Y), each = n), levels = colnames(Y)))
    # starting values from residuals, as glmmTMB recommends for rr terms
    set.seed(1)
    tt <- system.time(m <- tryCatch(suppressWarnings(
      glmmTMB::glmmTMB(y ~ species + 0 + rr(species + 0 | site, d = 2),
                       dispformula = ~ species, family = glmmTMB::nbinom2, data = long,
                       control = glmmTMB::glmmTMBControl(start_method = list(method = "res")))),
      error = function(e) e))[["elapsed"]]
    if (inherits(m, "error")) {
      add_row(nm, "glmmTMB NB2 rr(d=2)", NA, NA, "-", NA, NA, n, tt, conditionMessage(m))
    } else {
      pl <- m$obj$env$parList(m$fit$par)
      # Loadings of the rr term: theta holds the K x 2 lower-triangular Lambda
      # with its diagonal first (2 values), then the entries below the diagonal
      # column by column (K - 1, then K - 2). Checked against VarCorr below.
      th <- pl$theta
      Lambda <- matrix(0, K, 2)
      Lambda[1, 1] <- th[1]
      Lambda[2, 2] <- th[2]
      Lambda[2:K, 1] <- th[2 + seq_len(K - 1)]
      Lambda[3:K, 2] <- th[2 + K - 1 + seq_len(K - 2)]
      vc <- unclass(glmmTMB::VarCorr(m)$cond[[1]])
      attributes(vc) <- attributes(vc)[c("dim", "dimnames")]
      map_err <- max(abs(tcrossprod(Lambda) - vc))
      if (map_err > 1e-6 * max(abs(vc))) warning("glmmTMB loadings mapping does not reproduce VarCorr")
      b <- unname(glmmTMB::fixef(m)$cond)
      # nbinom2: variance mu + mu^2 / size, log(size) the dispersion predictor;
      # dispformula = ~ species is an intercept plus contrasts, so the
      # per-species log size is the dispersion design times betad
      lev <- levels(long$species)
      Xd <- stats::model.matrix(~ species, data.frame(species = factor(lev, levels = lev)))
      size <- exp(drop(Xd %*% unname(pl$betad)))[match(colnames(Y), lev)]
      ex <- nb_factor_exact(Y, b, Lambda, size)
      df <- length(m$fit$par)
      # glmmTMB's logLik() is NA when its Hessian is not positive definite; its
      # Laplace value at the estimate is then the optimiser's objective
      rep_ll <- as.numeric(stats::logLik(m))
      if (!is.finite(rep_ll)) rep_ll <- -m$fit$objective
      add_row(nm, "glmmTMB NB2 rr(d=2)", rep_ll, ex[["adaptive"]],
              "R AGHQ 60^2", ex[["adaptive"]] - ex[["plain"]], df, n, tt,
              sprintf("Laplace; optimiser: %s; |Lambda Lambda' - VarCorr| = %.1e; NB sizes %.3g to %.3g",
                      m$fit$message, map_err, min(size), max(size)))
    }
  } else message("glmmTMB is not installed: skipped")

  # gllvm: NB and ZINB, 2 latent variables, Laplace
  if (have("gllvm")) {
    for (fam in c("negative.binomial", "ZINB")) {
      label <- sprintf("gllvm %s LA, 2 LV", if (fam == "ZINB") "ZINB" else "NB")
      tt <- system.time(g <- tryCatch(suppressWarnings(
        gllvm::gllvm(Y, family = fam, num.lv = 2, method = "LA", seed = 1)),
        error = function(e) e))[["elapsed"]]
      if (inherits(g, "error")) {
        add_row(nm, label, NA, NA, "-", NA, NA, n, tt, conditionMessage(g))
        next
      }
      pr <- g$params
      size <- if (fam == "ZINB") pr$ZINB.inv.phi else pr$inv.phi
      pz <- if (fam == "ZINB") pr$phi else NULL
      ok <- !is.null(pr$beta0) && !is.null(pr$theta) && ncol(as.matrix(pr$theta)) >= 2 &&
        length(size) == K && (fam != "ZINB" || length(pz) == K)
      ex <- if (ok) tryCatch(nb_factor_exact(Y, unname(pr$beta0), unname(as.matrix(pr$theta)[, 1:2]),
                                             unname(size), if (is.null(pz)) NULL else unname(pz)),
                             error = function(e) c(adaptive = NA, plain = NA))
            else c(adaptive = NA, plain = NA)
      df <- attr(stats::logLik(g), "df")
      add_row(nm, label, as.numeric(stats::logLik(g)), ex[["adaptive"]], "R AGHQ 60^2",
              ex[["adaptive"]] - ex[["plain"]], if (is.null(df)) NA else df, n, tt, "Laplace")
    }
  } else message("gllvm is not installed: skipped")
  cat("\n")
}

tab <- do.call(rbind, rows)
cat("== Two-factor fits: reported and exact log-likelihoods ==\n")
cat("logLik_reported: each package's own value (travo: grid value backed by a finer grid;\n",
    "  glmmTMB/gllvm: Laplace approximation). logLik_exact: our evaluation at the estimate\n",
    "  (exact_by: travo = travo_loglik ghq on 150 x 150 nodes; R AGHQ = adaptive 60 x 60\n",
    "  Gauss-Hermite in plain R). check: travo rows = exact minus the QMC estimate;\n",
    "  peer rows = adaptive minus non-adaptive 60 x 60 rule. AIC, BIC from logLik_exact.\n", sep = "")
out <- tab
num <- c("logLik_reported", "logLik_exact", "AIC", "BIC")
out[num] <- lapply(out[num], round, 2)
out$check <- signif(out$check, 2)
out$seconds <- round(out$seconds, 1)
options(width = 160)
print(out[, setdiff(names(out), "note")], row.names = FALSE)
notes <- out[nzchar(out$note), c("data", "fit", "note")]
if (nrow(notes)) {
  cat("\nnotes:\n")
  for (i in seq_len(nrow(notes))) cat(sprintf("  %s / %s: %s\n", notes$data[i], notes$fit[i], notes$note[i]))
}
if (length(accuracy)) {
  cat("\n== travo accuracy: reported logLik, final grid value, QMC check (1024 x 8 points) ==\n")
  acc <- do.call(rbind, accuracy)
  rownames(acc) <- NULL
  acc[c("reported", "grid", "qmc", "ghq150")] <- lapply(acc[c("reported", "grid", "qmc", "ghq150")], round, 3)
  acc$qmc_se <- round(acc$qmc_se, 3)
  print(acc, row.names = FALSE)
}
