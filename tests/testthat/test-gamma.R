# Gamma mixing: exact cells and their derivatives.

Ig <- function(z, mu, phi, d, vp, log = FALSE) tv("I_gamma_mu_phi_cpp")(z, mu, phi, d, vp, log)
Igg <- function(z, mu, phi, d, vp, eps = 1e-4) tv("I_gamma_mu_phi_grad_cpp")(z, mu, phi, d, vp, eps)

test_that("row sums are the negative-binomial probabilities for any d", {
  z <- c(0L, 1L, 4L, 12L, 40L)
  mu <- c(0.05, 1.3, 3, 10, 35)
  for (vp in 1:3) for (d in c(1L, 2L, 5L, 8L)) {
    phi <- 0.6
    size <- mu^(2 - vp) / phi
    P <- Ig(z, mu, phi, d, vp)
    expect_identical(dim(P), c(length(z), d))
    expect_equal(rowSums(P), dnbinom(z, size = size, mu = mu), tolerance = 1e-12,
                 info = sprintf("vp %d d %d", vp, d))
    # the log scale keeps the cells whose probabilities underflow
    L <- Ig(z, mu, phi, d, vp, TRUE)
    expect_true(all(is.finite(L)))
    expect_equal(exp(L), P, tolerance = 1e-12)
  }
})

test_that("cells equal integrate() of Pois(z | u) dGamma(u) between the quantiles", {
  cases <- data.frame(z = c(0L, 2L, 7L, 3L), mu = c(0.4, 2.5, 6, 1), phi = c(1.5, 0.5, 0.2, 3),
                      vp = c(2L, 1L, 3L, 2L), d = c(4L, 6L, 3L, 5L))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    shape <- cs$mu^(2 - cs$vp) / cs$phi
    rate <- cs$mu^(1 - cs$vp) / cs$phi
    q <- c(0, qgamma((1:(cs$d - 1)) / cs$d, shape, rate), Inf)
    ref <- vapply(seq_len(cs$d), function(k) integrate(function(u) dpois(cs$z, u) *
      dgamma(u, shape, rate), q[k], q[k + 1], rel.tol = 1e-11)$value, 0)
    expect_equal(c(Ig(cs$z, cs$mu, cs$phi, cs$d, cs$vp)), ref, tolerance = 1e-8, info = r)
  }
})

test_that("deep cells keep finite logs; an empty interior cell is -Inf", {
  lp <- Ig(0L, 1e-3, 0.05, 8L, 2L, TRUE)   # z = 0, tiny mean: mass in the first cells
  expect_true(all(is.finite(lp)))
  expect_gt(lp[1], lp[8])
  lz <- Ig(60L, 1, 0.1, 4L, 2L, TRUE)      # huge count: lower cells far in the tail
  expect_true(all(is.finite(lz)) && lz[1] < -100)
  # a tiny shape puts several quantiles at 0: interior cells with equal CDFs
  e <- Ig(0L, 1, 500, 6L, 2L, TRUE)
  expect_true(any(e == -Inf))
  expect_equal(sum(exp(e)), dnbinom(0, size = 1 / 500, mu = 1), tolerance = 1e-12)
})

test_that("gradients match numDeriv of the value kernel", {
  cases <- list(list(z = c(0L, 3L, 9L), mu = c(0.7, 2, 5), phi = 0.8, d = 1L, vp = 2L),
                list(z = c(0L, 3L, 9L), mu = c(0.7, 2, 5), phi = 0.8, d = 4L, vp = 2L),
                list(z = c(1L, 5L), mu = c(1.5, 4), phi = 0.3, d = 6L, vp = 1L),
                list(z = c(0L, 2L), mu = c(0.5, 3), phi = 0.4, d = 3L, vp = 3L),
                list(z = c(2L, 0L), mu = c(1.2, 0.8), phi = 1.1, d = 1L, vp = 3L))
  for (cs in cases) {
    G <- Igg(cs$z, cs$mu, cs$phi, cs$d, cs$vp, 1e-5)
    expect_named(G, c("prob", "d_mu", "d_phi"))
    expect_equal(G$prob, Ig(cs$z, cs$mu, cs$phi, cs$d, cs$vp), tolerance = 1e-9)
    for (i in seq_along(cs$z)) {
      jm <- numDeriv::jacobian(function(m) Ig(cs$z[i], m, cs$phi, cs$d, cs$vp), cs$mu[i])
      jp <- numDeriv::jacobian(function(p) Ig(cs$z[i], cs$mu[i], p, cs$d, cs$vp), cs$phi)
      expect_equal(G$d_mu[i, ], c(jm), tolerance = 1e-6, info = paste(cs$d, cs$vp, i))
      expect_equal(G$d_phi[i, ], c(jp), tolerance = 1e-6, info = paste(cs$d, cs$vp, i))
    }
  }
  # var_power 2: the mu derivative is taken at fixed shape, the cells sum to dnbinom's
  G <- Igg(c(0L, 4L), c(1, 3), 0.5, 5L, 2L)
  dnb <- function(m) dnbinom(c(0, 4), size = 2, mu = m)
  expect_equal(rowSums(G$d_mu), diag(numDeriv::jacobian(dnb, c(1, 3))), tolerance = 1e-7)
})

test_that("gamma kernel messages, in order", {
  cases <- list(
    list(quote(Ig(1:2, 1, -1, 0L, 9L)), "length(mu) must equal length(z)."),
    list(quote(Ig(1L, 1, -1, 0L, 9L)), "phi must be a positive scalar."),
    list(quote(Ig(1L, 1, Inf, 0L, 9L)), "phi must be a positive scalar."),
    list(quote(Ig(1L, 1, 1, 0L, 9L)), "d must be a positive integer."),
    list(quote(Ig(1L, 1, 1, 2L, 0L)), "var_power must be one of 1, 2, or 3."),
    list(quote(Ig(c(1L, -1L), c(1, -1), 1, 2L, 2L)), "z must contain nonnegative integers."),
    list(quote(Ig(NA_integer_, 1, 1, 2L, 2L)), "z must contain nonnegative integers."),
    list(quote(Ig(1L, NA, 1, 2L, 2L)), "mu must contain positive finite values."),
    list(quote(Ig(1L, 0, 1, 2L, 2L)), "mu must contain positive finite values."),
    list(quote(Ig(1L, 1e-200, 1e-200, 2L, 3L)),
         "Invalid Gamma shape/rate implied by mu, phi, and var_power."),
    list(quote(Igg(1:2, 1, 1, 1L, 2L, -1)), "length(mu) must equal length(z)."),
    list(quote(Igg(1L, 1, 0, 0L, 2L, -1)), "phi must be a positive scalar."),
    list(quote(Igg(1L, 1, 1, 0L, 0L, -1)), "d must be a positive integer."),
    list(quote(Igg(1L, 1, 1, 2L, 0L, -1)), "var_power must be one of 1, 2, or 3."),
    list(quote(Igg(1L, 1, 1, 2L, 2L, 0)), "eps must be a positive scalar."),
    list(quote(Igg(1L, 1, 1, 2L, 2L, NaN)), "eps must be a positive scalar."),
    list(quote(Igg(-1L, 1, 1, 1L, 2L)), "z must contain nonnegative integers."),
    list(quote(Igg(1L, Inf, 1, 1L, 2L)), "mu must contain positive finite values."),
    list(quote(Igg(1L, -2, 1, 3L, 2L)), "mu must contain positive finite values."),
    list(quote(Igg(1L, 1e-200, 1e-200, 1L, 3L)),
         "Invalid Gamma shape implied by mu, phi, and var_power."),
    list(quote(Igg(1L, 1e-200, 1e-200, 2L, 3L)),
         "Invalid Gamma shape/rate implied by mu, phi, and var_power."),
    # shape 5e-324: half of it rounds to 0 (R warns that gamma(shape) overflows)
    list(quote(suppressWarnings(Igg(1L, 5e-324, 1, 2L, 1L))),
         "eps_shape contains non-positive values.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("empty input gives an empty matrix; eps is capped at half the shape", {
  expect_identical(dim(Ig(integer(), numeric(), 1, 3L, 2L)), c(0L, 3L))
  expect_identical(lapply(Igg(integer(), numeric(), 1, 3L, 2L), dim),
                   list(prob = c(0L, 3L), d_mu = c(0L, 3L), d_phi = c(0L, 3L)))
  # shape 0.02: any eps above 0.01 gives the same step
  expect_identical(Igg(2L, 1, 50, 3L, 2L, 0.5), Igg(2L, 1, 50, 3L, 2L, 5))
})
