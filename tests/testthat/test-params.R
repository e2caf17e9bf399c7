# Mean-dispersion maps of the Weibull, log-logistic and beta-prime families.

wb <- function(mu, phi = 1, vp = 2L) tv("weibull_mu_phi_parameters_cpp")(mu, phi, vp)
ll <- function(mu, phi = 1, vp = 2L) tv("loglogistic_mu_phi_parameters_cpp")(mu, phi, vp)
bp <- function(mu, phi = 1, vp = 2) tv("betaprime_mu_phi_parameters_cpp")(mu, phi, vp)

test_that("every reachable message of the three maps, in order", {
  cases <- list(
    list(quote(wb(-1, 0)), "mu must be positive and finite."),
    list(quote(wb(Inf)), "mu must be positive and finite."),
    list(quote(wb(1, 0)), "phi must be positive and finite."),
    list(quote(wb(1, NaN, 4L)), "phi must be positive and finite."),
    list(quote(wb(1, 1, 4L)), "var_power must be one of 1, 2, or 3."),
    list(quote(wb(1e-200, 1e200, 1L)), "Invalid Weibull variance-to-mean ratio."),
    list(quote(wb(1e-200, 1e-200, 3L)), "Invalid Weibull variance-to-mean ratio."),
    list(quote(ll(numeric(), -1, 9L)), "mu must contain at least one value."),
    list(quote(ll(-1, -1, 9L)), "phi must be positive and finite."),
    list(quote(ll(-1, 1, 9L)), "var_power must be one of 1, 2, or 3."),
    list(quote(ll(c(1, -1))), "mu must be positive and finite."),
    list(quote(ll(1e-200, 1e200, 1L)), "Invalid log-logistic variance-to-mean ratio."),
    list(quote(ll(1, 1e10)), "Unable to bracket the log-logistic shape parameter."),
    list(quote(bp(0, -1, NA)), "mu must be positive and finite."),
    list(quote(bp(1, -1, NA)), "phi must be positive and finite."),
    list(quote(bp(1, 1, Inf)), "var_power must be finite."),
    list(quote(bp(1, 1e305)), "phi * mu^(var_power-2) is numerically too large."),
    list(quote(bp(1e-300, 1e-300, 3)), "phi * mu^(var_power-2) must be positive and finite."),
    list(quote(bp(1, 1e17)), "The implied beta-prime shape a must be greater than 2."),
    list(quote(bp(1e308, 5 / 3)), "The implied beta-prime scale must be positive and finite.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("tables have the documented columns, also when empty", {
  expect_identical(colnames(wb(numeric())),
                   c("mu", "variance", "cv2", "a", "shape", "scale", "log_scale"))
  expect_identical(dim(wb(numeric())), c(0L, 7L))
  expect_identical(dim(bp(numeric())), c(0L, 13L))
  expect_identical(colnames(ll(1)), c("mu", "variance", "cv2", "a", "kappa", "beta",
                                      "log_beta", "mean_check"))
  expect_null(rownames(bp(c(1, 2))))
})

test_that("Weibull shape solves Gamma(1 + 2a) / Gamma(1 + a)^2 = 1 + cv2", {
  mu <- c(0.01, 0.3, 1, 4, 50)
  for (vp in 1:3) {
    w <- wb(mu, 0.7, vp)
    cv2 <- 0.7 * mu^(vp - 2)
    expect_equal(w[, "cv2"], cv2)
    expect_equal(lgamma(1 + 2 * w[, "a"]) - 2 * lgamma(1 + w[, "a"]), log1p(cv2), tolerance = 1e-10)
    expect_equal(w[, "scale"] * gamma(1 + w[, "a"]), mu, tolerance = 1e-12)  # mean
    expect_equal(w[, "shape"], 1 / w[, "a"])
    expect_equal(w[, "variance"], 0.7 * mu^vp)
  }
  one <- wb(3, 1)  # cv2 = 1: exponential
  expect_equal(unname(one[, c("a", "shape", "scale")]), c(1, 1, 3), tolerance = 1e-12)
})

test_that("log-logistic shape solves the moment ratio and reproduces the mean", {
  mu <- c(0.05, 1, 7)
  for (vp in 1:3) {
    l <- ll(mu, 0.4, vp)
    a <- l[, "a"]
    r <- log(2 * pi * a / sin(2 * pi * a)) - 2 * log(pi * a / sin(pi * a))
    expect_equal(r, log1p(l[, "cv2"]), tolerance = 1e-10)
    expect_equal(l[, "mean_check"], mu, tolerance = 1e-12)
    expect_equal(l[, "beta"] * pi * a / sin(pi * a), mu, tolerance = 1e-12)
    expect_equal(l[, "kappa"], 1 / a)
  }
})

test_that("tiny cv2 still determines the Weibull and log-logistic shapes", {
  # near zero, lgamma(1 + 2a) - 2 lgamma(1 + a) ~ (pi^2 / 6) a^2 and
  # r(a) ~ (pi^2 / 3) a^2: a scales as sqrt(cv2), down to cv2 far below 1e-12
  cv2 <- 10^-(6:18)
  w <- vapply(cv2, function(p) wb(1, p)[, "a"], 0)
  l <- vapply(cv2, function(p) ll(1, p)[, "a"], 0)
  expect_equal(w * pi / sqrt(6 * cv2), rep(1, length(cv2)), tolerance = 1e-3)
  expect_equal(l * pi / sqrt(3 * cv2), rep(1, length(cv2)), tolerance = 1e-3)
  # below cv2 = 1e-12 the O(a) corrections are under 1e-6: each decade of cv2
  # divides a by sqrt(10)
  tiny <- cv2 <= 1e-12
  ratio <- function(a) a[tiny][-1] / a[tiny][-sum(tiny)]
  expect_equal(ratio(w), rep(10^-0.5, sum(tiny) - 1), tolerance = 1e-6)
  expect_equal(ratio(l), rep(10^-0.5, sum(tiny) - 1), tolerance = 1e-6)
  # continuity across the switch to the series evaluation
  cv2b <- c(0.9, 1, 1.1) * 1.6449340668482264e-4  # a near 0.01 for Weibull
  ab <- vapply(cv2b, function(p) wb(1, p)[, "a"], 0)
  expect_equal(lgamma(1 + 2 * ab) - 2 * lgamma(1 + ab), log1p(cv2b), tolerance = 1e-8)
})

test_that("beta-prime map: moments, var_power 2 and derivatives against numDeriv", {
  mu <- c(0.2, 1, 6)
  for (vp in c(1, 2, 3, 1.5)) {
    b <- bp(mu, 0.3, vp)
    expect_equal(b[, "mean_check"], mu, tolerance = 1e-12)
    expect_equal(b[, "variance_check"], 0.3 * mu^vp, tolerance = 1e-10)
    expect_true(all(b[, "a"] > 2))
    expect_identical(b[, "tail_index"], b[, "a"])
    for (i in seq_along(mu)) {
      fm <- function(m) bp(m, 0.3, vp)[1, c("a", "beta")]
      fp <- function(p) bp(mu[i], p, vp)[1, c("a", "beta")]
      jm <- numDeriv::jacobian(fm, mu[i])
      jp <- numDeriv::jacobian(fp, 0.3)
      expect_equal(unname(b[i, c("da_dmu", "dbeta_dmu")]), c(jm), tolerance = 1e-7)
      expect_equal(unname(b[i, c("da_dphi", "dbeta_dphi")]), c(jp), tolerance = 1e-7)
    }
  }
  b2 <- bp(mu, 0.3, 2)
  expect_identical(unname(b2[, "da_dmu"]), c(0, 0, 0))
  expect_equal(b2[, "dbeta_dmu"], (b2[, "a"] - 1) / b2[, "a"])
})
