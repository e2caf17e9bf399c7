# Cell probabilities at every count, 0 .. 2^31 - 1, against the plain-R
# reference of helper-exact.R (adaptive integration in log u), which is itself
# checked here against the negative-binomial and Bessel closed forms.

exact_families <- c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")
exact_counts <- c(0, 1, 20, 40, 100, 1000, 1e4, 1e6, 2^31 - 1)

# Every family meets every count at a small mean (2.5) and at a mean near the
# count (0.8 z, so the Poisson peak sits inside the cells); the dispersion
# (0.05, 0.6, 5), the variance power and the number of cells rotate so that
# every family meets each of their levels. Extra rows take the dispersions 0.01
# and 20, mixing laws concentrated on the count itself (var_power 1, mu = z),
# and 64 cells.
exact_cases <- local({
  g <- expand.grid(v = 1:2, z = exact_counts, family = exact_families,
                   stringsAsFactors = FALSE)
  i <- match(g$family, exact_families)
  j <- match(g$z, exact_counts)
  v <- g$v
  near <- c(0.3, 1, 16)[pmin(j, 3)]
  base <- data.frame(
    family = g$family, z = g$z,
    mu = ifelse(v == 1, 2.5, ifelse(g$z >= 40, 0.8 * g$z, near)),
    phi = c(0.05, 0.6, 5)[(i + j + v) %% 3 + 1],
    vp = ifelse(g$family == "betaprime", c(2, 1.5)[(i + j + v) %% 2 + 1],
                c(1, 2, 3)[(2 * i + j + 2 * v) %% 3 + 1]),
    d = c(1, 4, 8)[(i + 2 * j + v) %% 3 + 1])
  zmax <- 2^31 - 1
  extra <- data.frame(
    family = c(exact_families, exact_families,
               "gamma", "invgauss", "lnorm", "llogis", "betaprime",
               "lnorm", "weibull", "invgauss", "llogis"),
    z  = c(zmax, 1e6, 40, 1e4, zmax, 100,    1e4, 0, zmax, 1, 1e6, zmax,
           1e6, zmax, zmax, zmax, 1e6,        1e6, 20, zmax, 1000),
    mu = c(zmax, 1e6, 2.5, 8000, zmax, 80,   2.5, 2.5, 0.8 * zmax, 2.5, 8e5, zmax,
           1e6, zmax, zmax, zmax, 1e6,        8e5, 16, 0.8 * zmax, 800),
    phi = c(rep(0.01, 6), rep(20, 6),
            0.6, 0.05, 0.05, 0.6, 0.05,       0.6, 5, 0.6, 0.05),
    vp = c(1, 1, 3, 1, 1, 1.5,   2, 3, 2, 2, 2, 2,
           1, 1, 1, 1, 1,                     2, 2, 2, 2),
    d = c(8, 8, 4, 8, 4, 8,      8, 4, 8, 4, 8, 4,
          4, 8, 8, 8, 4,                      64, 64, 64, 64))
  rbind(base, extra)
})

exact_label <- function(cs)
  sprintf("%s z=%.0f mu=%g phi=%g vp=%g d=%d", cs$family, cs$z, cs$mu, cs$phi, cs$vp,
          as.integer(cs$d))

# |log P - log P_ref| <= tol * max(1, |log P_ref|), cell by cell.
expect_log_close <- function(got, ref, tol, label) {
  ok <- length(got) == length(ref) && all(is.finite(got)) &&
    all(abs(got - ref) <= tol * pmax(1, abs(ref)))
  expect_true(ok, label = sprintf("%s: max rel. error %.3g", label,
                                  if (length(got) == length(ref))
                                    max(abs(got - ref) / pmax(1, abs(ref))) else NaN))
}

exact_refs <- local({
  cache <- NULL
  function() {
    if (is.null(cache))
      cache <<- lapply(seq_len(nrow(exact_cases)), function(r) {
        cs <- exact_cases[r, ]
        ref_log_cells(cs$family, cs$z, cs$mu, cs$phi, cs$vp, cs$d)
      })
    cache
  }
})

test_that("the reference matches the closed forms and its own row sums", {
  refs <- exact_refs()
  for (r in seq_len(nrow(exact_cases))) {
    cs <- exact_cases[r, ]
    lab <- exact_label(cs)
    ref <- refs[[r]]
    expect_true(all(is.finite(ref)), label = lab)
    # Gamma mixing: NB probability times differences of a gamma distribution
    # function. R's incomplete gamma loses digits as the shape z + alpha grows
    # (relative ~1e-11 at 1e9, ~1e-10 at 1e11, reached at var_power 1 with
    # z = mu = 2^31 - 1), so the closed form is held to what it can give.
    if (cs$family == "gamma") {
      sh <- cs$z + cs$mu^(2 - cs$vp) / cs$phi
      tol <- if (sh < 1e7) 1e-12 else if (sh < 1e9) 1e-10 else 1e-9
      expect_log_close(ref_nb_log_cells(cs$z, cs$mu, cs$phi, cs$vp, cs$d), ref, tol, lab)
    }
    # Row sums: one integral over the whole line; for the inverse Gaussian also
    # the Bessel-function closed form.
    if (cs$d > 1 && cs$z <= 1e4)
      expect_log_close(exact_logsumexp(ref),
                       ref_log_total(cs$family, cs$z, cs$mu, cs$phi, cs$vp), 1e-12, lab)
    if (cs$family == "invgauss" && cs$z <= 1000)
      expect_log_close(exact_logsumexp(ref), ref_pig_log_total(cs$z, cs$mu, cs$phi, cs$vp),
                       1e-11, lab)
  }
})

test_that("the reference's cell edges hold probability k/d of the mixing law", {
  p <- c(1 / 64, 1 / 8, 1 / 2, 7 / 8, 63 / 64)
  lp <- ifelse(p <= 0.5, log(p), log1p(-p))
  # inverse Gaussian IG(1, ka): statmod's quantile is refined, checked here
  # against the closed-form distribution function
  for (ka in c(1e-10, 1e-3, 1, 1e3, 3e10)) {
    r <- exact_quantiles(exact_mixing("invgauss", 1, 1 / ka, 2), p)
    lF <- vapply(seq_along(p), function(i) ref_ig_log_cdf(r[i], ka, p[i] <= 0.5), 0)
    expect_equal(lF, lp, tolerance = 1e-12, label = sprintf("IG quantiles, shape %g", ka))
  }
  # gamma and beta prime at moderate shapes, against R's distribution functions
  for (cv2 in c(1e-4, 0.6, 20)) {
    r <- exact_quantiles(exact_mixing("gamma", 1, cv2, 2), p)
    lF <- ifelse(p <= 0.5, pgamma(exp(r), 1 / cv2, 1 / cv2, log.p = TRUE),
                 pgamma(exp(r), 1 / cv2, 1 / cv2, lower.tail = FALSE, log.p = TRUE))
    expect_equal(lF, lp, tolerance = 1e-12, label = sprintf("gamma quantiles, cv2 %g", cv2))
    mix <- exact_mixing("betaprime", 1, cv2, 2)
    r <- exact_quantiles(mix, p)
    lF <- ifelse(p <= 0.5, pbeta(plogis(r), mix$a, mix$a, log.p = TRUE),
                 pbeta(plogis(-r), mix$a, mix$a, log.p = TRUE))
    expect_equal(lF, lp, tolerance = 1e-12, label = sprintf("beta prime quantiles, cv2 %g", cv2))
  }
})

test_that("log cell probabilities match the reference at every count", {
  refs <- exact_refs()
  for (r in seq_len(nrow(exact_cases))) {
    cs <- exact_cases[r, ]
    got <- cell_probs(cs$family, cs$z, cs$mu, cs$phi, cs$vp, cs$d, log = TRUE)[1, ]
    expect_log_close(got, refs[[r]], 1e-9, exact_label(cs))
  }
})

test_that("natural-scale rows sum to the marginal, and tiny cells keep their logs", {
  # (family, z, mu, phi, vp, d)
  mid <- list(list("gamma", 12, 9, 0.6, 2, 8), list("invgauss", 30, 25, 0.05, 1, 4),
              list("lnorm", 5, 2.5, 5, 2, 8), list("llogis", 20, 16, 0.6, 3, 4),
              list("weibull", 3, 2.5, 0.6, 2, 8), list("betaprime", 40, 32, 0.6, 1.5, 4))
  for (cs in mid) {
    P <- cell_probs(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]], cs[[6]])
    total <- ref_log_total(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    expect_equal(sum(P), exp(total), tolerance = 1e-9,
                 label = sprintf("%s z=%g row sum", cs[[1]], cs[[2]]))
  }
  expect_equal(log(sum(cell_probs("gamma", 12, 9, 0.6, 2, 8))),
               dnbinom(12, size = 1 / 0.6, mu = 9, log = TRUE), tolerance = 1e-9)
  # far below the smallest double: the first cells have log P near -5.9e3
  ref <- ref_log_cells("lnorm", 1000, 2, 0.6, 2, 4)
  got <- cell_probs("lnorm", 1000, 2, 0.6, 2, 4, log = TRUE)[1, ]
  expect_lt(ref[1], -5000)
  expect_log_close(got, ref, 1e-9, "lnorm z=1000 mu=2 phi=0.6 d=4")
})

test_that("derivatives in mu and phi match numDeriv of the log cells", {
  skip_if_not_installed("numDeriv")
  counts <- c(0, 20, 1000, 1e6)
  g <- expand.grid(phi = c(0.05, 5), z = counts, family = exact_families,
                   stringsAsFactors = FALSE)
  i <- match(g$family, exact_families)
  j <- match(g$z, counts)
  k <- match(g$phi, c(0.05, 5))
  g$vp <- ifelse(g$family == "betaprime", c(2, 1.5)[(i + j + k) %% 2 + 1],
                 c(1, 2, 3)[(i + j + k) %% 3 + 1])
  # near the count (on it for the concentrated var_power 1 laws), so that at
  # z = 1e6 the cell holding the Poisson peak stays representable
  g$mu <- ifelse(g$z >= 1000, ifelse(g$vp == 1, g$z, 0.8 * g$z), 2.5)
  d <- 4L
  for (r in seq_len(nrow(g))) {
    cs <- g[r, ]
    lab <- sprintf("%s z=%.0f mu=%g phi=%g vp=%g", cs$family, cs$z, cs$mu, cs$phi, cs$vp)
    an <- cell_probs(cs$family, cs$z, cs$mu, cs$phi, cs$vp, d, grad = TRUE)
    keep <- an$prob >= .Machine$double.xmin
    if (!any(keep)) next
    num_mu <- numDeriv::jacobian(function(m)
      cell_probs(cs$family, cs$z, m, cs$phi, cs$vp, d, log = TRUE)[1, ], cs$mu)[, 1]
    num_phi <- numDeriv::jacobian(function(p)
      cell_probs(cs$family, cs$z, cs$mu, p, cs$vp, d, log = TRUE)[1, ], cs$phi)[, 1]
    for (w in list(list("mu", an$d_mu / an$prob, num_mu),
                   list("phi", an$d_phi / an$prob, num_phi))) {
      a <- w[[2]][keep]
      n <- w[[3]][keep]
      expect_true(all(abs(a - n) <= 1e-6 * pmax(1, abs(n))),
                  label = sprintf("%s d/d%s: max rel. error %.3g", lab, w[[1]],
                                  max(abs(a - n) / pmax(1, abs(n)))))
    }
  }
})
