# fit_cells_all: the cells of all outcomes of a fit in one native call, against
# the exact kernel of family_log_cells(), the negative-binomial closed form of
# the gamma cells, integrate() over the probability level, and numDeriv.

fit_cells_all <- tv("fit_cells_all")
family_log_cells <- tv("family_log_cells")
fams <- c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")
counts <- c(0L, 10L, 1000L, 1000000L, 2147483647L)
# a mean beside each count (a count of 0 at a mean of 2.5)
count_means <- function(z) ifelse(z == 0, 2.5, 1.3 * z)

test_that("every family and count agrees with the exact kernel, one call for all outcomes", {
  d <- 8L
  for (phi in c(0.1, 2)) {
    Y <- matrix(counts, length(counts), length(fams))
    mu <- matrix(count_means(counts), length(counts), length(fams))
    for (tol in c(1e-13, 1e-10)) {
      got <- fit_cells_all(fams, Y, mu, rep(phi, length(fams)), d, rep(2, length(fams)), TRUE, 2L, tol)
      expect_length(got, length(fams))
      for (k in seq_along(fams)) {
        ref <- family_log_cells(fams[k], Y[, k], mu[, k], phi, d, 2, TRUE, 1L)
        g <- got[[k]]
        expect_named(g, c("logP", "dlogP_dmu", "dlogP_dphi"))
        lab <- sprintf("%s phi %g tol %g", fams[k], phi, tol)
        expect_true(all(is.finite(g$logP)), label = lab)
        expect_lte(max(abs(g$logP - ref$logP) / pmax(1, abs(ref$logP))), 1e-9, label = lab)
        # derivatives: relative to the largest of the row (a derivative near 0 in
        # one cell is a cancellation of the row's scale), on rows whose
        # log-probabilities keep their digits (|log P| below 1e7)
        ok <- apply(abs(ref$logP), 1, max) < 1e7
        for (nm in c("dlogP_dmu", "dlogP_dphi")) {
          sc <- apply(abs(ref[[nm]]), 1, max)
          err <- abs(g[[nm]] - ref[[nm]]) / pmax(sc, 1e-300)
          expect_lte(max(err[ok, ]), 1e-8, label = paste(lab, nm))
        }
      }
    }
  }
})

test_that("the value path, repeated pairs, and thread counts give the same cells", {
  set.seed(5)
  n <- 40L
  Y <- cbind(rpois(n, 4), rpois(n, 30), 0L)
  storage.mode(Y) <- "integer"
  mu <- cbind(rep(c(3, 5), length.out = n), exp(rnorm(n, 3)), rep(2, n))
  f <- c("weibull", "gamma", "betaprime")
  a <- fit_cells_all(f, Y, mu, c(0.5, 1.5, 0.3), 4L, c(2, 1, 2.5), TRUE, 1L)
  b <- fit_cells_all(f, Y, mu, c(0.5, 1.5, 0.3), 4L, c(2, 1, 2.5), TRUE, 2L)
  v <- fit_cells_all(f, Y, mu, c(0.5, 1.5, 0.3), 4L, c(2, 1, 2.5), FALSE, 2L)
  expect_identical(a, b)
  for (k in seq_along(f)) {
    # the gradient path also judges the score integrals, so its pieces may differ
    expect_equal(v[[k]]$logP, a[[k]]$logP, tolerance = 1e-12)
    expect_null(v[[k]]$dlogP_dmu)
    expect_null(v[[k]]$dlogP_dphi)
    # rows repeating a (count, mean) pair are copies of the first
    key <- paste(Y[, k], mu[, k])
    first <- match(key, key)
    expect_identical(a[[k]]$logP, a[[k]]$logP[first, , drop = FALSE])
  }
})

# log of the gamma cells in closed form: the negative-binomial probability times
# a difference of regularised incomplete gamma functions of shape y + alpha at
# the rescaled cell boundaries, taken from the lower tails left of the peak and
# from the upper tails right of it, so that neither difference cancels.
gamma_cells_closed <- function(y, mu, phi, d, var_power = 2) {
  alpha <- mu^(2 - var_power) / phi
  x <- c(0, stats::qgamma(seq_len(d - 1) / d, alpha, rate = alpha / mu), Inf) * (1 + alpha / mu)
  a <- y + alpha
  lnb <- stats::dnbinom(y, size = alpha, mu = mu, log = TRUE)
  lo <- x[-(d + 1)]
  hi <- x[-1]
  left <- hi <= a
  l1 <- ifelse(left, stats::pgamma(hi, a, log.p = TRUE), stats::pgamma(lo, a, lower.tail = FALSE, log.p = TRUE))
  l2 <- ifelse(left, stats::pgamma(lo, a, log.p = TRUE), stats::pgamma(hi, a, lower.tail = FALSE, log.p = TRUE))
  lnb + l1 + log1p(-exp(l2 - l1))
}

test_that("gamma cells match the negative-binomial closed form on both sides of the peak", {
  d <- 8L
  cases <- expand.grid(z = counts, phi = c(0.1, 0.6, 4))
  for (i in seq_len(nrow(cases))) {
    z <- cases$z[i]
    for (mu in unique(c(count_means(z), if (z > 0) z / 3 else 0.05))) {
      got <- fit_cells_all("gamma", matrix(z), matrix(mu), cases$phi[i], d, 2, FALSE, 1L)[[1]]$logP[1, ]
      ref <- gamma_cells_closed(z, mu, cases$phi[i], d)
      lab <- sprintf("z %g mu %g phi %g", z, mu, cases$phi[i])
      expect_lte(max(abs(got - ref) / pmax(1, abs(ref))), 1e-9, label = lab)
      # the cells sum to the negative-binomial probability
      tot <- max(got) + log(sum(exp(got - max(got))))
      expect_lte(abs(tot - stats::dnbinom(z, size = 1 / cases$phi[i], mu = mu, log = TRUE)) /
                   max(1, abs(tot)), 1e-9, label = lab)
    }
  }
})

test_that("gamma cells at small and moderate shapes y + alpha agree with R's incomplete gamma", {
  # the kernel takes these in closed form (series left of the peak, continued
  # fraction right of it, the cell across the peak as 1 - P - Q); shapes above
  # 1500 and cells whose difference would cancel go to quadrature: both sides of
  # each switch are in the table, with alpha from 0.05 to 250 and every var_power
  cases <- expand.grid(z = c(0L, 1L, 7L, 40L, 150L, 700L, 1490L, 1520L), mu = c(0.02, 1, 30, 2000),
                       phi = c(0.004, 0.1, 1, 20), vp = c(1, 2, 3))
  alpha <- cases$mu^(2 - cases$vp) / cases$phi
  # (R's qgamma returns 0 for the lower quantiles below alpha = 0.02)
  cases <- cases[alpha >= 0.02 & cases$z + alpha < 1e4, ]
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    got <- fit_cells_all("gamma", matrix(cs$z), matrix(cs$mu), cs$phi, 8L, cs$vp, FALSE, 1L)[[1]]$logP[1, ]
    ref <- gamma_cells_closed(cs$z, cs$mu, cs$phi, 8L, cs$vp)
    ok <- is.finite(ref) & ref > -700
    err <- max(abs(got - ref)[ok] / pmax(1, abs(ref[ok])))
    expect_lte(err, 1e-11, label = sprintf("z %d mu %g phi %g vp %g", cs$z, cs$mu, cs$phi, cs$vp))
  }
  # one cell is the negative binomial itself, two cells meet at the median
  for (d in 1:2) {
    got <- fit_cells_all("gamma", matrix(c(0L, 5L, 60L)), matrix(c(3, 3, 3)), 0.5, d, 2, FALSE, 1L)[[1]]$logP
    expect_equal(got, matrix(vapply(c(0, 5, 60), gamma_cells_closed, numeric(d), mu = 3, phi = 0.5,
                                     d = d), ncol = d, byrow = TRUE),
                 tolerance = 1e-12)
  }
})

test_that("gamma cells in closed form carry the exact kernel's derivatives, and numDeriv's", {
  fl <- tv("family_log_cells")
  z <- c(0L, 0L, 3L, 12L, 60L, 200L, 290L, 1200L)
  mu <- c(0.05, 4, 2, 30, 45, 150, 400, 1000)
  for (vp in c(1, 2, 3)) for (phi in c(0.02, 0.7, 15)) {
    g <- fit_cells_all("gamma", matrix(z), matrix(mu), phi, 6L, vp, TRUE, 1L)[[1]]
    r <- fl("gamma", z, mu, phi, 6L, vp, TRUE, 1L)
    lab <- sprintf("vp %g phi %g", vp, phi)
    expect_lte(max(abs(g$logP - r$logP) / pmax(1, abs(r$logP))), 1e-12, label = lab)
    for (nm in c("dlogP_dmu", "dlogP_dphi")) {
      sc <- apply(abs(r[[nm]]), 1, max)
      expect_lte(max(abs(g[[nm]] - r[[nm]]) / sc), 1e-8, label = paste(lab, nm))
    }
  }
  for (i in c(1, 3, 5, 7, 8)) {
    lp <- function(m, p) fit_cells_all("gamma", matrix(z[i]), matrix(m), p, 6L, 2, FALSE, 1L)[[1]]$logP[1, ]
    got <- fit_cells_all("gamma", matrix(z[i]), matrix(mu[i]), 0.7, 6L, 2, TRUE, 1L)[[1]]
    jm <- numDeriv::jacobian(function(m) lp(m, 0.7), mu[i])[, 1]
    jp <- numDeriv::jacobian(function(p) lp(mu[i], p), 0.7)[, 1]
    expect_lte(max(abs(got$dlogP_dmu[1, ] - jm)) / max(abs(jm), 1e-3), 1e-7, label = paste("z", z[i]))
    expect_lte(max(abs(got$dlogP_dphi[1, ] - jp)) / max(abs(jp), 1e-3), 1e-7, label = paste("z", z[i]))
  }
})

test_that("many narrow gamma cells, whose tail differences would cancel, keep their digits", {
  # with 400 cells the tails at neighbouring bounds differ by well under a
  # percent: those observations are integrated by quadrature instead
  fl <- tv("family_log_cells")
  z <- c(0L, 2L, 25L)
  mu <- c(0.3, 2, 25)
  g <- fit_cells_all("gamma", matrix(z), matrix(mu), 0.05, 400L, 2, TRUE, 1L)[[1]]
  r <- fl("gamma", z, mu, 0.05, 400L, 2, TRUE, 1L)
  expect_lte(max(abs(g$logP - r$logP) / pmax(1, abs(r$logP))), 1e-12)
  cg <- t(vapply(1:3, function(i) gamma_cells_closed(z[i], mu[i], 0.05, 400L), numeric(400)))
  expect_lte(max(abs(g$logP - cg) / pmax(1, abs(cg))), 1e-9)
  expect_lte(max(abs(g$dlogP_dmu - r$dlogP_dmu) / apply(abs(r$dlogP_dmu), 1, max)), 1e-8)
})

test_that("far cells keep their digits where the incomplete-gamma difference cancels", {
  # count 1e6 at mean 1e6: the peak cell holds nearly all the mass; the cells
  # left of it are differences of two lower tails near 0 (as upper tails both
  # are 1), the cells right of it differences of two upper tails (as lower tails
  # both are 1); either difference taken on the wrong side is 0
  z <- 1000000L
  mu <- 1e6
  phi <- 0.6
  got <- fit_cells_all("gamma", matrix(z), matrix(mu), phi, 8L, 2, TRUE, 1L)[[1]]
  ref <- gamma_cells_closed(z, mu, phi, 8L)
  alpha <- 1 / phi
  x <- c(0, stats::qgamma(1:7 / 8, alpha, rate = alpha / mu), Inf) * (1 + alpha / mu)
  naive <- log(stats::pgamma(x[-1], z + alpha) - stats::pgamma(x[-9], z + alpha))
  expect_true(any(!is.finite(naive)))
  expect_true(all(is.finite(got$logP)))
  expect_lte(max(abs(got$logP[1, ] - ref) / pmax(1, abs(ref))), 1e-9)
  expect_true(all(is.finite(got$dlogP_dmu)) && all(is.finite(got$dlogP_dphi)))
})

test_that("cells of every family match integrate() over the probability level", {
  # P(Y = y, U in cell k) = int_{(k-1)/d}^{k/d} dpois(y, Q(v)) dv, Q the quantile
  # function of the mixing distribution
  fq <- tv("family_quantile")
  d <- 4L
  cases <- expand.grid(f = fams, z = c(0L, 3L, 12L), phi = c(0.3, 1.5), stringsAsFactors = FALSE)
  mu <- 4
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    got <- fit_cells_all(cs$f, matrix(cs$z), matrix(mu), cs$phi, d, 2, FALSE, 1L)[[1]]$logP[1, ]
    ref <- vapply(seq_len(d), function(k) {
      g <- function(v) stats::dpois(cs$z, fq(cs$f, v, mu, cs$phi, 2))
      log(stats::integrate(g, (k - 1) / d, k / d, rel.tol = 1e-11, subdivisions = 500L)$value)
    }, 1)
    expect_lte(max(abs(got - ref)), 1e-7, label = sprintf("%s z %d phi %g", cs$f, cs$z, cs$phi))
  }
})

test_that("derivatives in mu and phi match numDeriv for every family", {
  d <- 4L
  cases <- expand.grid(f = fams, z = c(0L, 10L, 1000L), vp = c(1, 2), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    mu <- if (cs$z == 0) 1.7 else 0.8 * cs$z
    phi <- 0.7
    lp <- function(m, p) fit_cells_all(cs$f, matrix(cs$z), matrix(m), p, d, cs$vp, FALSE, 1L)[[1]]$logP[1, ]
    got <- fit_cells_all(cs$f, matrix(cs$z), matrix(mu), phi, d, cs$vp, TRUE, 1L)[[1]]
    jm <- numDeriv::jacobian(function(m) lp(m, phi), mu)[, 1]
    jp <- numDeriv::jacobian(function(p) lp(mu, p), phi)[, 1]
    lab <- sprintf("%s z %d vp %g", cs$f, cs$z, cs$vp)
    expect_lte(max(abs(got$dlogP_dmu[1, ] - jm)) / max(abs(jm), 1e-3), 1e-6, label = paste(lab, "mu"))
    expect_lte(max(abs(got$dlogP_dphi[1, ] - jp)) / max(abs(jp), 1e-3), 1e-6, label = paste(lab, "phi"))
  }
})

test_that("a parameter map without solution raises travo_map_error, and only then", {
  Y <- matrix(c(1L, 2L), 2, 2)
  mu <- matrix(c(2, 3, 2, 1e300), 2, 2)
  for (f in fams) {
    err <- tryCatch(fit_cells_all(c("gamma", f), Y, mu, c(0.5, 1e-300), 4L, c(2, 1), TRUE, 1L),
                    travo_map_error = function(e) e)
    expect_s3_class(err, "travo_map_error")
    expect_s3_class(err, "error")
    expect_null(conditionCall(err))
    expect_match(conditionMessage(err), sprintf("^outcome 2 [(]%s[)]: ", f))
  }
  # argument errors are plain errors, not map errors
  err <- tryCatch(fit_cells_all("gamma", matrix(-1L), matrix(1), 0.5, 4L, 2, TRUE, 1L),
                  error = function(e) e)
  expect_false(inherits(err, "travo_map_error"))
})

test_that("arguments are validated with clear messages", {
  Y <- matrix(1:4, 2, 2)
  mu <- matrix(2, 2, 2)
  f <- c("gamma", "lnorm")
  run <- function(family = f, Y. = Y, mu. = mu, phi = c(1, 1), d = 4L, vp = c(2, 2), tol = 1e-13)
    fit_cells_all(family, Y., mu., phi, d, vp, TRUE, 1L, tol)
  cases <- list(
    list(quote(run(family = c("gamma", "poisson"))),
         "'family' must name mixing families (gamma, invgauss, lnorm, llogis, weibull, betaprime)."),
    list(quote(run(family = "gamma")), "'family' must have one element per column of 'Y'."),
    list(quote(run(Y. = Y + 0.5)), "'Y' must be an integer matrix."),
    list(quote(run(Y. = 1:4)), "'Y' must be an integer matrix."),
    list(quote(run(mu. = matrix(2, 2, 3))), "'mu' must be a numeric matrix with the dimensions of 'Y'."),
    list(quote(run(phi = 1)), "'phi' must be numeric with one element per column of 'Y'."),
    list(quote(run(vp = 2)), "'var_power' must be numeric with one element per column of 'Y'."),
    list(quote(run(tol = 0)), "'tol' must be a number in [1e-15, 1e-3]."),
    list(quote(run(phi = c(1, -1))), "phi must be positive and finite."),
    list(quote(run(phi = c(1, NA))), "phi must be positive and finite."),
    list(quote(run(vp = c(2, 1.5))), "var_power must be one of 1, 2, or 3 for every family except betaprime."),
    list(quote(run(d = 0L)), "d must be a positive integer."),
    list(quote(run(d = 200000L)), "d must be at most 100000."),
    list(quote(run(Y. = matrix(c(1L, NA, 3L, 4L), 2))), "Y must contain nonnegative integers."),
    list(quote(run(Y. = matrix(c(1L, -2L, 3L, 4L), 2))), "Y must contain nonnegative integers."),
    list(quote(run(mu. = matrix(c(2, 0, 2, 2), 2))), "mu must contain positive finite values."),
    list(quote(run(mu. = matrix(c(2, Inf, 2, 2), 2))), "mu must contain positive finite values."))
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
  # the native routine checks what the wrapper passes on, too
  fc <- tv("fit_cells_cpp")
  expect_error_exact(fc(c("gamma", "nope"), Y, mu, c(1, 1), 4L, c(2, 2), TRUE, 1L, 1e-13),
                     "family must be one of gamma, invgauss, lnorm, llogis, weibull, betaprime.")
  expect_error_exact(fc("gamma", Y, mu, c(1, 1), 4L, c(2, 2), TRUE, 1L, 1e-13),
                     "family must have one element per column of Y.")
  expect_error_exact(fc(f, Y, matrix(2, 3, 2), c(1, 1), 4L, c(2, 2), TRUE, 1L, 1e-13),
                     "mu must have the dimensions of Y.")
  expect_error_exact(fc(c(f[1], NA), Y, mu, c(1, 1), 4L, c(2, 2), TRUE, 1L, 1e-13),
                     "family must be one of gamma, invgauss, lnorm, llogis, weibull, betaprime.")
  # empty inputs: no rows, or no outcomes
  expect_identical(dim(fit_cells_all(f, matrix(0L, 0, 2), matrix(0, 0, 2), c(1, 1), 4L, c(2, 2), TRUE,
                                     1L)[[1]]$logP), c(0L, 4L))
  expect_identical(fit_cells_all(character(), matrix(0L, 3, 0), matrix(0, 3, 0), numeric(), 4L,
                                 numeric(), TRUE, 1L), list())
})

test_that("sides taken whole by one rule keep the accuracy asked, at both tolerances and on both paths", {
  # every family x count x dispersion x mean below and above the count, against
  # the exact kernel: 1e-10 relative at tol 1e-10, 1e-12 at tol 1e-13; the gamma
  # cells also against the negative-binomial closed form
  d <- 8L
  z <- rep(counts, each = 2)
  mu <- ifelse(z == 0, c(0.05, 2.5), z * c(1 / 3, 1.3))
  for (phi in c(0.05, 0.6, 4)) {
    Y <- matrix(z, length(z), length(fams))
    M <- matrix(mu, length(z), length(fams))
    for (tol in c(1e-10, 1e-13)) {
      bound <- if (tol > 1e-12) 1e-10 else 1e-12
      g <- fit_cells_all(fams, Y, M, rep(phi, length(fams)), d, rep(2, length(fams)), TRUE, 1L, tol)
      v <- fit_cells_all(fams, Y, M, rep(phi, length(fams)), d, rep(2, length(fams)), FALSE, 1L, tol)
      for (k in seq_along(fams)) {
        ref <- family_log_cells(fams[k], z, mu, phi, d, 2, TRUE, 1L)
        lab <- sprintf("%s phi %g tol %g", fams[k], phi, tol)
        for (got in list(g[[k]]$logP, v[[k]]$logP))
          expect_lte(max(abs(got - ref$logP) / pmax(1, abs(ref$logP))), bound, label = lab)
        ok <- apply(abs(ref$logP), 1, max) < 1e7
        for (nm in c("dlogP_dmu", "dlogP_dphi")) {
          sc <- apply(abs(ref[[nm]]), 1, max)
          expect_lte(max((abs(g[[k]][[nm]] - ref[[nm]]) / pmax(sc, 1e-300))[ok, ]), 1e-8,
                     label = paste(lab, nm))
        }
      }
      cg <- t(vapply(seq_along(z), function(i) gamma_cells_closed(z[i], mu[i], phi, d), numeric(d)))
      expect_lte(max(abs(v[[1]]$logP - cg) / pmax(1, abs(cg))), bound,
                 label = sprintf("gamma closed form phi %g tol %g", phi, tol))
    }
  }
})

test_that("derivatives at the optimiser's tolerance match numDeriv for every family", {
  d <- 8L
  cases <- expand.grid(f = fams, z = c(0L, 10L, 1000L, 1000000L), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    mu <- if (cs$z == 0) 1.7 else 0.8 * cs$z
    phi <- 0.6
    lp <- function(m, p) fit_cells_all(cs$f, matrix(cs$z), matrix(m), p, d, 2, FALSE, 1L)[[1]]$logP[1, ]
    got <- fit_cells_all(cs$f, matrix(cs$z), matrix(mu), phi, d, 2, TRUE, 1L, 1e-10)[[1]]
    jm <- numDeriv::jacobian(function(m) lp(m, phi), mu)[, 1]
    jp <- numDeriv::jacobian(function(p) lp(mu, p), phi)[, 1]
    lab <- sprintf("%s z %d", cs$f, cs$z)
    expect_lte(max(abs(got$dlogP_dmu[1, ] - jm)) / max(abs(jm), 1e-3), 1e-6, label = paste(lab, "mu"))
    expect_lte(max(abs(got$dlogP_dphi[1, ] - jp)) / max(abs(jp), 1e-3), 1e-6, label = paste(lab, "phi"))
  }
})
