# What a fit says about each site given its counts: conditional and
# leave-one-out quantile residuals, conditional means, posterior standard
# deviations of the scores; model choice by travo_select(); the user-level fuzzer.

# A fit-like object at known parameters: the model's per-site means and the
# prior placed on every site with `order` Gauss-Hermite nodes per dimension
# (a valid rule for any site; the methods read only these components).
known_fit <- function(model, Y, order = 33L) {
  n <- nrow(Y)
  K <- ncol(Y)
  p <- ncol(model$Psi)
  L <- if (model$zero == "factor") ncol(model$Rho) else 0L
  model$mu <- matrix(model$mu, n, K, byrow = TRUE)
  pz <- matrix(0, n, K)
  if (model$zero == "fixed") pz <- matrix(model$zero_prob, n, K, byrow = TRUE)
  if (model$zero == "factor") pz[, model$zero_row > 0] <-
    matrix(pnorm(model$zero_threshold[model$zero_row > 0], lower.tail = FALSE), n,
           sum(model$zero_row > 0), byrow = TRUE)
  one <- function(dim) matrix(rep(c(diag(dim)), each = n), n, dim * dim)
  j <- match(order, travo:::adaptive_orders)
  structure(list(
    model = model, Y = Y, n_factors = p, zero = model$zero, n_zero_factors = L,
    placement = list(center = matrix(0, n, p), scale = one(p), zcenter = matrix(0, n, L),
                     zscale = one(L), order = rep(j, n)),
    mu = model$mu, zero_prob = pz, fitted.values = (1 - pz) * model$mu,
    family = model$family, phi = model$phi, var_power = model$var_power, d = model$d,
    setup = list(Y = Y, rows = seq_len(n), dropped = integer(0))), class = "travo_fit")
}

test_that("at the true parameters leave-one-out residuals are standard normal; conditional ones lose the factors' correlations", {
  cases <- list(
    list(name = "no zero part", n = 1000L, order = 33L,
         model = travo_model("gamma", mu = c(3, 5, 2, 4, 6), phi = 0.5, d = 4,
                             Psi = matrix(c(0.85, 0.8, -0.75, 0.8, 0.7), 5, 1))),
    list(name = "zero factor", n = 500L, order = 13L,
         model = travo_model(c("lnorm", "gamma", "weibull", "gamma"), mu = c(4, 3, 5, 2),
                             phi = 0.6, d = 4, Psi = matrix(c(0.8, 0.75, 0.7, -0.8), 4, 1),
                             Rho = matrix(c(0.7, 0.6), 2, 1), zero_row = c(1, 0, 2, 0),
                             zero_threshold = c(0.8, 0, 1, 0))))
  for (cs in cases) {
    s <- simulate(cs$model, n = cs$n, seed = 11)
    f <- known_fit(cs$model, s$Y, cs$order)
    Rm <- residuals(f, "marginal", seed = 2)
    Rc <- residuals(f, seed = 2)
    Rl <- residuals(f, "loo", seed = 2)
    expect_identical(Rc, residuals(f, "conditional", seed = 2))
    for (k in seq_len(ncol(Rl))) {
      expect_gt(suppressWarnings(ks.test(Rl[, k], "pnorm")$p.value), 0.01)
      expect_gt(suppressWarnings(ks.test(Rm[, k], "pnorm")$p.value), 0.01)
      # conditional residuals: centred, a little narrower than N(0, 1)
      expect_lt(abs(mean(Rc[, k])), 0.08)
      expect_gt(sd(Rc[, k]), 0.8)
      expect_lt(sd(Rc[, k]), 1.02)
    }
    # the marginal residuals carry the factor: correlations of the signs of
    # Psi Psi', which the conditional residuals have shed (what is left leans
    # the other way, as the posterior uses each outcome's own count)
    A <- sign(tcrossprod(cs$model$Psi))
    up <- upper.tri(A)
    Cm <- cor(Rm)[up]
    Cc <- cor(Rc)[up]
    expect_true(all(sign(Cm) == A[up]), info = cs$name)
    expect_gt(mean(Cm * A[up]), 0.2)
    expect_lt(mean(Cc * A[up]), 0.25 * mean(Cm * A[up]))
    # the posterior on the nodes finds the simulated factors
    sc <- travo:::site_conditionals(f$model, f$Y, travo:::fit_rules(f), "posterior")
    x <- travo:::fit_rules(f)[[1]]$x
    post_mean <- vapply(sc$posterior, function(lp) sum(rowSums(exp(lp)) * x), 0)
    expect_gt(cor(post_mean, s$factors[, 1]), 0.75)
  }
})

# Conditional quantities of one site in plain R: every node pair (x_g, v_b) of
# the site's rule, cell probabilities of counts 0..y summed on the natural
# scale, cell means by integrate() of u times the gamma density.
plain_site <- function(fit, i, V) {
  ru <- travo:::fit_site_rules(fit$placement, fit$n_factors,
                               if (fit$zero == "factor") fit$n_zero_factors else 0L)[[i]]
  d <- fit$d
  Y <- fit$Y
  K <- ncol(Y)
  tin <- c(-Inf, qnorm(seq_len(d - 1) / d), Inf)
  pairs <- expand.grid(g = seq_along(ru$w), b = seq_along(ru$u))
  P <- Fy <- Fp <- E <- matrix(0, nrow(pairs), K)
  for (k in seq_len(K)) {
    y <- Y[i, k]
    mu <- fit$mu[i, k]
    phi <- fit$phi[[k]]
    cp <- cell_probs("gamma", 0:y, mu, phi, 2, d)
    q <- c(0, qgamma(seq_len(d - 1) / d, 1 / phi, rate = 1 / (phi * mu)), Inf)
    m <- d * vapply(seq_len(d), function(c) integrate(function(u) u * dgamma(u, 1 / phi, rate = 1 / (phi * mu)),
                                                       q[c], q[c + 1], rel.tol = 1e-11)$value, 0)
    psi <- if (fit$n_factors) fit$Psi[k, ] else 0
    s <- sqrt(1 - sum(psi^2))
    for (r in seq_len(nrow(pairs))) {
      f <- if (fit$n_factors) sum(ru$x[pairs$g[r], ] * psi) else 0
      W <- diff(pnorm((tin - f) / s))
      a <- 1
      if (fit$zero == "fixed") a <- 1 - fit$zero_prob[i, k]
      if (fit$zero == "factor" && colnames(Y)[k] %in% fit$zero_outcomes) {
        rho <- fit$Rho[colnames(Y)[k], ]
        a <- pnorm((fit$gamma[1, colnames(Y)[k]] - sum(ru$v[pairs$b[r], ] * rho)) / sqrt(1 - sum(rho^2)))
      }
      Fc <- function(z) if (z < 0) 0 else d * sum(colSums(cp[seq_len(z + 1), , drop = FALSE]) * W)
      P[r, k] <- (1 - a) * (y == 0) + a * d * sum(cp[y + 1, ] * W)
      Fy[r, k] <- (1 - a) + a * Fc(y)
      Fp[r, k] <- if (y == 0) 0 else (1 - a) + a * Fc(y - 1)
      E[r, k] <- a * sum(W * m)
    }
  }
  w <- ru$w[pairs$g] * ru$u[pairs$b]
  post <- w * apply(P, 1, prod)
  post <- post / sum(post)
  res <- function(wt) {
    u <- vapply(seq_len(K), function(k) sum(wt[, k] * Fp[, k]) + V[i, k] * sum(wt[, k] * P[, k]), 0)
    qnorm(u)
  }
  loo <- vapply(seq_len(K), function(k) {
    wk <- w * apply(P[, -k, drop = FALSE], 1, prod)
    wk / sum(wk)
  }, numeric(nrow(pairs)))
  xs <- if (fit$n_factors) ru$x[pairs$g, , drop = FALSE] else matrix(0, nrow(pairs), 0)
  list(conditional = res(matrix(post, nrow(pairs), K)), loo = res(matrix(loo, nrow(pairs), K)),
       mean = colSums(post * E), score = colSums(post * xs),
       score_sd = sqrt(colSums(post * xs^2) - colSums(post * xs)^2))
}

test_that("conditional and leave-one-out residuals, conditional means and score sds match a plain-R sum over the site's rule", {
  set.seed(4)
  n <- 40L
  m <- travo_model("gamma", mu = c(3, 2, 5, 1.5), phi = c(0.6, 0.9, 0.4, 0.7), d = 4,
                   Psi = matrix(c(0.8, 0.7, -0.6, 0.5), 4, 1), zero_prob = c(0.2, 0, 0.1, 0))
  Y <- simulate(m, n = n, seed = 8)$Y
  colnames(Y) <- c("ant", "bee", "cricket", "dragonfly")
  ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE, check_qmc = FALSE)
  fits <- list(
    none = suppressWarnings(travo_fit(Y, d = 4, n_factors = 1, control = ctl)),
    fixed = suppressWarnings(travo_fit(Y, d = 4, n_factors = 1, zero = "fixed", control = ctl)),
    factor = suppressWarnings(travo_fit(Y, d = 4, n_factors = 1, zero = "factor", control = ctl)),
    independent = suppressWarnings(travo_fit(Y, d = 4, n_factors = 0, zero = "fixed", control = ctl)))
  set.seed(5)
  V <- matrix(runif(n * 4), n, 4)
  for (nm in names(fits)) {
    f <- fits[[nm]]
    Rc <- residuals(f, seed = 5)
    Rl <- residuals(f, "loo", seed = 5)
    M <- fitted(f, type = "conditional")
    expect_identical(predict(f, type = "conditional"), M, info = nm)
    sc <- predict(f, type = "scores", se.fit = TRUE)
    expect_identical(sc$fit, predict(f, type = "scores"), info = nm)
    for (i in c(1L, 17L, 33L)) {
      ref <- plain_site(f, i, V)
      expect_equal(unname(Rc[i, ]), ref$conditional, tolerance = 1e-8, info = paste(nm, i))
      expect_equal(unname(Rl[i, ]), ref$loo, tolerance = 1e-8, info = paste(nm, i))
      expect_equal(unname(M[i, ]), ref$mean, tolerance = 1e-6, info = paste(nm, i))
      # the native evaluator's posterior moments on the same rule
      expect_equal(unname(sc$fit[i, ]), ref$score, tolerance = 1e-8, info = paste(nm, i))
      expect_equal(unname(sc$se.fit[i, ]), ref$score_sd, tolerance = 1e-6, info = paste(nm, i))
    }
    if (f$n_factors == 0L) {
      # nothing to condition on: the marginal residuals and means
      expect_identical(Rc, residuals(f, "marginal", seed = 5), info = nm)
      expect_identical(M, fitted(f), info = nm)
    }
  }
  # the older name of the marginal residuals
  expect_identical(residuals(fits$fixed, "quantile", seed = 3), residuals(fits$fixed, "marginal", seed = 3))
  p <- fits$none$n_factors
  expect_equal(predict(fits$none, type = "scores", se.fit = TRUE)$se.fit,
               sqrt(fits$none$scores_cov[, 1, drop = FALSE]), ignore_attr = TRUE)
  errors <- list(
    list(quote(predict(fits$none, type = "link", se.fit = TRUE)),
         "Standard errors are given for the site scores only: use type = \"scores\" with se.fit = TRUE."),
    list(quote(predict(fits$none, type = "scores", se.fit = NA)), "'se.fit' must be TRUE or FALSE."),
    list(quote(predict(fits$none, data.frame(x = 1), type = "conditional")),
         paste("Conditional means are given the sites' counts; they exist only for the sites of the fit.",
               "For new sites use type = \"response\" (the marginal means).")),
    list(quote(predict(fits$none, newdata = 3)), "'newdata' must be NULL or a data frame."),
    list(quote(residuals(fits$none, seed = Inf)), "'seed' must be NULL or one number."))
  for (e in errors) expect_error_exact(eval(e[[1]]), e[[2]])
})

test_that("cell means of the mixing variable match integrate() of u times its density", {
  dens <- list(gamma = function(u, mu, phi) dgamma(u, 1 / phi, rate = 1 / (phi * mu)),
               lnorm = function(u, mu, phi) {
                 s2 <- log1p(phi)
                 dlnorm(u, log(mu) - s2 / 2, sqrt(s2))
               },
               invgauss = function(u, mu, phi) statmod::dinvgauss(u, mean = mu, shape = mu / phi))
  qf <- list(gamma = function(v, mu, phi) qgamma(v, 1 / phi, rate = 1 / (phi * mu)),
             lnorm = function(v, mu, phi) {
               s2 <- log1p(phi)
               qlnorm(v, log(mu) - s2 / 2, sqrt(s2))
             },
             invgauss = function(v, mu, phi) statmod::qinvgauss(v, mean = mu, shape = mu / phi))
  cases <- expand.grid(family = names(dens), mu = c(0.05, 3, 400), phi = c(0.05, 1, 6), d = c(2, 5),
                       stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    got <- travo:::cell_means(cs$family, cs$mu, cs$phi, 2, cs$d)
    q <- c(0, qf[[cs$family]](seq_len(cs$d - 1) / cs$d, cs$mu, cs$phi), Inf)
    ref <- cs$d * vapply(seq_len(cs$d), function(c)
      integrate(function(u) u * dens[[cs$family]](u, cs$mu, cs$phi), q[c], q[c + 1],
                rel.tol = 1e-12, subdivisions = 2000L)$value, 0)
    expect_equal(drop(got), ref, tolerance = 1e-7, info = paste(cs, collapse = " "))
  }
})

test_that("travo_select tabulates the fits and picks the true number of factors", {
  ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE, check_qmc = FALSE)
  cases <- list(
    list(Psi = c(0.85, 0.8, 0.75, -0.8, 0.7), d = c(3, 4), seed = 21, best = 1L),
    list(Psi = rep(0, 5), d = 4, seed = 22, best = 0L))
  for (cs in cases) {
    m <- travo_model("gamma", mu = c(4, 3, 5, 2.5, 3.5), phi = 0.4, d = 4,
                     Psi = matrix(cs$Psi, 5, 1))
    Y <- simulate(m, n = 100, seed = cs$seed)$Y
    sel <- suppressWarnings(travo_select(Y, d = cs$d, n_factors = 0:1, control = ctl,
                                         criterion = "BIC"))
    expect_s3_class(sel, "travo_select")
    tab <- sel$table
    expect_identical(names(tab), c("n_factors", "d", "family", "logLik", "df", "AIC", "BIC", "delta"))
    expect_identical(tab$n_factors, rep(0:1, each = length(cs$d)))
    expect_identical(tab$d, rep(as.integer(cs$d), 2))
    expect_identical(tab$df, rep(c(10, 15), each = length(cs$d)))
    expect_equal(tab$AIC, -2 * tab$logLik + 2 * tab$df)
    expect_equal(tab$BIC, -2 * tab$logLik + log(100) * tab$df)
    expect_equal(tab$delta, tab$BIC - min(tab$BIC))
    expect_identical(sel$best$n_factors, cs$best)
    expect_equal(sel$best$logLik, max(tab$logLik[tab$n_factors == cs$best & tab$d == sel$best$d]))
    expect_output(print(sel), sprintf("Best by BIC: n_factors = %d, d = %d, family gamma", cs$best,
                                      sel$best$d))
  }
  # the best fit keeps an ordinary call that update() can change
  expect_identical(sel$best$call$n_factors, 0L)
  expect_identical(suppressWarnings(update(sel$best, n_factors = 1))$logLik, tab$logLik[2])
  errors <- list(
    list(quote(travo_select(Y, n_factors = c(0, 0.5))), "'n_factors' must hold different whole numbers >= 0."),
    list(quote(travo_select(Y, n_factors = 0, d = 1)), "'d' must be NULL or hold different whole numbers >= 2."),
    list(quote(travo_select(Y, n_factors = 0, family = 3)),
         "'family' must be NULL, a character vector of families, or a list of family arguments."),
    list(quote(travo_select(Y, n_factors = 0, d = 4, family = "nope", control = ctl)),
         "The fit with n_factors = 0, d = 4, family = \"nope\" failed: Unknown family \"nope\"; use one of \"gamma\", \"invgauss\", \"lnorm\", \"llogis\", \"weibull\", \"betaprime\"."))
  for (e in errors) expect_error_exact(eval(e[[1]]), e[[2]])
})

test_that("the user-level fuzzer runs clean for a few seconds and reports a dying child", {
  f <- testthat::test_path("..", "..", "tools", "fuzz_user.R")
  skip_if_not(file.exists(f), "tools/fuzz_user.R is not part of the built package")
  f <- normalizePath(f)
  env <- new.env()
  old <- Sys.getenv(c("FUZZ_NO_MAIN", "FUZZ_USER_SCRIPT", "FUZZ_USER_SELFTEST"), unset = NA)
  Sys.setenv(FUZZ_NO_MAIN = "1", FUZZ_USER_SCRIPT = f)
  on.exit(for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else
    do.call(Sys.setenv, as.list(old[v])))
  sys.source(f, envir = env)
  out <- file.path(tempdir(), "travo-fuzz-user")
  unlink(out, recursive = TRUE)
  fx <- file.path(tempdir(), "travo-fuzz-user-fixtures.rds")
  saveRDS(env$fuzz_user_fixtures(), fx)
  r <- env$fuzz_user_run(seconds = 8, seed = 1, out = out, call_timeout = 20, quiet = TRUE,
                         script = f, fixtures = fx)
  # how many calls fit in the time depends on the machine (and on a
  # sanitizer build): only that it ran
  expect_gt(r$calls, 0)
  expect(nrow(r$faults) == 0,
         paste(c("user-level fuzz faults:", sprintf("  %s in %s: %s: %s", r$faults$kind, r$faults$fn,
                                                    r$faults$detail, r$faults$call)), collapse = "\n"))
  Sys.setenv(FUZZ_USER_SELFTEST = "crash:2")
  unlink(out, recursive = TRUE)
  r <- env$fuzz_user_run(seconds = 20, seed = 2, out = out, call_timeout = 10, quiet = TRUE,
                         script = f, fixtures = fx)
  expect_true(nrow(r$faults) >= 1)
  expect_identical(unique(r$faults$kind), "crash")
  expect_true(all(file.exists(r$faults$file)))
})
