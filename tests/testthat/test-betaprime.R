# Beta-prime distribution routines (d/p/q/r in mean-dispersion form) and the
# beta-prime kernel's own checks; the kernel's cells and gradients are compared
# with integrate() and numDeriv in test-families.R.

dbp <- function(...) tv("dbetaprime_mu_phi_cpp")(...)
pbp <- function(...) tv("pbetaprime_mu_phi_cpp")(...)
qbp <- function(...) tv("qbetaprime_mu_phi_cpp")(...)
rbp <- function(...) tv("rbetaprime_mu_phi_cpp")(...)

bp_cases <- list(list(mu = 2, phi = 0.5, vp = 2), list(mu = 0.3, phi = 2, vp = 1),
                 list(mu = 40, phi = 0.01, vp = 3), list(mu = 1, phi = 50, vp = 2.5))

test_that("density integrates to 1 and matches the Beta(a, a) transform", {
  x <- c(0.01, 0.5, 1, 3, 50)
  for (cs in bp_cases) {
    p <- fam_params("betaprime", cs$mu, cs$phi, cs$vp)
    f <- function(u) dbp(u, cs$mu, cs$phi, cs$vp, FALSE)
    tot <- integrate(f, 0, cs$mu, rel.tol = 1e-12)$value + integrate(f, cs$mu, Inf, rel.tol = 1e-12)$value
    expect_equal(tot, 1, tolerance = 1e-8)
    ref <- dbeta(x / (x + p$beta), p$a, p$a) * p$beta / (x + p$beta)^2
    expect_equal(dbp(x, cs$mu, cs$phi, cs$vp, FALSE), ref, tolerance = 1e-12)
    expect_equal(dbp(x, cs$mu, cs$phi, cs$vp, TRUE), log(ref), tolerance = 1e-12)
    # the distribution function is the integral of the density
    expect_equal(pbp(3, cs$mu, cs$phi, cs$vp, TRUE, FALSE), integrate(f, 0, 3, rel.tol = 1e-12)$value,
                 tolerance = 1e-9)
  }
})

test_that("p(q(p)) returns p on every tail and scale", {
  pr <- c(1e-9, 0.01, 0.3, 0.5, 0.9, 1 - 1e-9)
  for (cs in bp_cases) for (lt in c(TRUE, FALSE)) for (lg in c(TRUE, FALSE)) {
    pin <- if (lg) log(pr) else pr
    q <- qbp(pin, cs$mu, cs$phi, cs$vp, lt, lg, 1e-14)
    expect_true(all(is.finite(q) & q > 0))
    back <- pbp(q, cs$mu, cs$phi, cs$vp, lt, lg)
    if (lg) back <- exp(back)
    # the quantile works on the lower tail, so an upper-tail p keeps absolute digits
    expect_lt(max(abs(back - pr)), 1e-13)
    if (lt) expect_equal(back, pr, tolerance = 1e-9)
  }
  # the mean of the quantile function is mu
  cs <- bp_cases[[1]]
  m <- integrate(function(u) qbp(u, cs$mu, cs$phi, cs$vp, TRUE, FALSE, 1e-15), 0, 1)$value
  expect_equal(m, cs$mu, tolerance = 1e-6)
})

test_that("limits, NA and the eps_u clamp", {
  expect_identical(dbp(c(0, -1, Inf), 2, 0.5, 2, FALSE), c(0, 0, 0))
  expect_identical(dbp(c(0, Inf), 2, 0.5, 2, TRUE), c(-Inf, -Inf))
  expect_identical(dbp(c(-Inf, NA, NaN), 2, 0.5, 2, FALSE), rep(NA_real_, 3))
  expect_identical(pbp(c(0, -3, Inf), 2, 0.5, 2, TRUE, FALSE), c(0, 0, 1))
  expect_identical(pbp(c(0, Inf), 2, 0.5, 2, FALSE, FALSE), c(1, 0))
  expect_identical(pbp(c(0, Inf), 2, 0.5, 2, TRUE, TRUE), c(-Inf, 0))
  expect_identical(pbp(c(0, Inf), 2, 0.5, 2, FALSE, TRUE), c(0, -Inf))
  expect_identical(pbp(c(NA, NaN), 2, 0.5, 2, TRUE, FALSE), rep(NA_real_, 2))
  expect_identical(qbp(c(0, 1, NA, NaN), 2, 0.5, 2, TRUE, FALSE, 0.1), c(0, Inf, NA, NA))
  expect_identical(qbp(c(-Inf, 0), 2, 0.5, 2, TRUE, TRUE, 0.1), c(0, Inf))
  expect_identical(qbp(c(0, 1), 2, 0.5, 2, FALSE, FALSE, 0.1), c(Inf, 0))
  # NA elements never reach the parameter map: a bad mu there is not an error
  expect_identical(dbp(NA_real_, -1, 0.5, 2, FALSE), NA_real_)
  # probabilities just inside (0, 1) stay at least eps_u away from the Beta ends
  p <- fam_params("betaprime", 2, 0.5, 2)
  expect_equal(qbp(1 - 1e-15, 2, 0.5, 2, TRUE, FALSE, 0.01), p$beta * 0.99 / 0.01)
  expect_equal(qbp(1e-300, 2, 0.5, 2, TRUE, FALSE, 0.01), p$beta * 0.01 / 0.99)
})

test_that("a scalar mu is recycled, including over an empty first argument", {
  x <- c(0.5, 1, 2)
  expect_identical(dbp(x, 2, 0.5, 1.5, FALSE), dbp(x, rep(2, 3), 0.5, 1.5, FALSE))
  expect_identical(pbp(x, 2, 0.5, 1.5, TRUE, FALSE), pbp(x, rep(2, 3), 0.5, 1.5, TRUE, FALSE))
  expect_identical(qbp(x / 3, 2, 0.5, 1.5, TRUE, FALSE, 1e-12),
                   qbp(x / 3, rep(2, 3), 0.5, 1.5, TRUE, FALSE, 1e-12))
  # per-element mu is used element by element
  expect_identical(dbp(x, c(1, 2, 3), 0.5, 1.5, FALSE)[2], dbp(1, 2, 0.5, 1.5, FALSE))
  # an empty first argument gives an empty vector, as R's own d/p/q functions do
  expect_identical(dbp(numeric(0), 2, 0.5, 2, FALSE), numeric(0))
  expect_identical(pbp(numeric(0), 2, 0.5, 2, TRUE, FALSE), numeric(0))
  expect_identical(qbp(numeric(0), 2, 0.5, 2, TRUE, FALSE, 0.1), numeric(0))
  expect_identical(dbp(numeric(0), numeric(0), 0.5, 2, FALSE), numeric(0))
})

test_that("rbetaprime continues R's random stream", {
  set.seed(42)
  x <- rbp(5L, 2, 0.5, 2, 1e-12)
  set.seed(42)
  y <- c(rbp(2L, 2, 0.5, 2, 1e-12), rbp(3L, 2, 0.5, 2, 1e-12))
  expect_identical(x, y)
  # the draws are beta B / (1 - B) with B from R's own rbeta
  p <- fam_params("betaprime", 2, 0.5, 2)
  set.seed(42)
  b <- rbeta(5, p$a, p$a)
  expect_equal(x, p$beta * b / (1 - b), tolerance = 1e-12)
  # the stream moves on after the call
  set.seed(42); invisible(rbp(5L, 2, 0.5, 2, 1e-12)); u1 <- runif(1)
  set.seed(42); invisible(rbeta(5, p$a, p$a)); u2 <- runif(1)
  expect_identical(u1, u2)
  # per-element mu and a sample mean near mu
  set.seed(1)
  r <- rbp(2L, c(1, 5e8), 5, 1, 1e-12)
  expect_true(all(is.finite(r)))
  set.seed(1)
  expect_equal(mean(rbp(20000L, 3, 0.2, 2, 1e-12)), 3, tolerance = 0.03)
})

test_that("distribution routines report their messages", {
  cases <- list(
    list(quote(dbp(1:3, c(1, 2), 0.5, 2, FALSE)), "length(mu) must equal length(x), or mu must be scalar."),
    list(quote(pbp(1:3, numeric(0), 0.5, 2, TRUE, FALSE)), "length(mu) must equal length(q), or mu must be scalar."),
    list(quote(qbp(c(0.1, 0.2), 1:3, 0.5, 2, TRUE, FALSE, 0.1)), "length(mu) must equal length(p), or mu must be scalar."),
    list(quote(qbp(0.5, 1, 0.5, 2, TRUE, FALSE, 0.5)), "eps_u must lie in (0,0.5)."),
    list(quote(qbp(numeric(0), 1, 0.5, 2, TRUE, FALSE, NaN)), "eps_u must lie in (0,0.5)."),
    list(quote(qbp(0.1, 1, 0.5, 2, TRUE, TRUE, 0.1)), "When log_p=TRUE, all probabilities must be <= 0."),
    list(quote(qbp(1.5, 1, 0.5, 2, TRUE, FALSE, 0.1)), "Probabilities must lie in [0,1]."),
    list(quote(qbp(-0.5, 1, 0.5, 2, FALSE, FALSE, 0.1)), "Probabilities must lie in [0,1]."),
    list(quote(rbp(0L, 1, 0.5, 2, 0.1)), "n must be a positive integer."),
    list(quote(rbp(3L, c(1, 2), 0.5, 2, 0.1)), "length(mu) must equal n, or mu must be scalar."),
    list(quote(rbp(3L, 1, 0.5, 2, 0)), "eps_u must lie in (0,0.5)."),
    list(quote(dbp(1, -1, 0.5, 2, FALSE)), "mu must be positive and finite."),
    list(quote(pbp(1, 1, 0, 2, TRUE, FALSE)), "phi must be positive and finite."),
    list(quote(qbp(0.5, 1, 0.5, Inf, TRUE, FALSE, 0.1)), "var_power must be finite."),
    list(quote(rbp(1L, 1e10, 1, 100, 0.1)), "phi * mu^(var_power-2) is numerically too large.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("beta-prime kernel: shared boundaries, ignored vectors, collapsed cells, messages", {
  I <- tv("I_betaprime_mu_phi_cpp"); G <- tv("I_betaprime_mu_phi_grad_cpp")
  z <- c(0L, 2L, 7L); mu <- c(0.5, 2, 6)
  g <- G(z, mu, 0.6, 4L, 0, 0, 2, 1e-12, 1e-4)
  expect_named(g, c("I", "value", "d_mu", "d_phi"))
  expect_identical(g$I, g$value)
  # the two numeric vectors are not read
  expect_identical(I(z, mu, 0.6, 4L, 1:9, numeric(0), 1.5, FALSE, 1e-12),
                   I(z, mu, 0.6, 4L, NA_real_, c(-1, 7), 1.5, FALSE, 1e-12))
  # var_power = 2 shares one set of boundaries: every row equals its own call
  one <- t(vapply(1:3, function(i) I(z[i], mu[i], 0.6, 4L, 0, 0, 2, FALSE, 1e-12)[1, ], numeric(4)))
  expect_identical(I(z, mu, 0.6, 4L, 0, 0, 2, FALSE, 1e-12), one)
  # a step above 0.2 a is cut; the derivatives stay those of the value kernel
  gb <- G(z, mu, 0.6, 4L, 0, 0, 1, 1e-12, 5)
  Jm <- numDeriv::jacobian(function(h) as.vector(I(z, mu + h, 0.6, 4L, 0, 0, 1, FALSE, 1e-12)), 0)
  expect_true(all(is.finite(gb$d_mu)))
  expect_equal(as.vector(gb$d_mu), as.vector(Jm), tolerance = 0.05)
  cases <- list(
    list(quote(I(1:2, 1, 0.5, 2L, 0, 0, 2, FALSE, 0.1)), "length(mu) must equal length(z)."),
    list(quote(G(1L, 1, 0.5, 0L, 0, 0, 2, 0.1, 1e-4)), "d must be a positive integer."),
    list(quote(I(1L, 1, 0.5, 2L, 0, 0, 2, FALSE, 0.5)), "eps_u must lie in (0,0.5)."),
    list(quote(G(-1L, 1, 0.5, 2L, 0, 0, 1, 0.1, 0)), "fd_rel_step must be positive and finite."),
    list(quote(G(1L, 1, 0.5, 2L, 0, 0, 1, 0.1, NaN)), "fd_rel_step must be positive and finite."),
    list(quote(I(-1L, 1, 0.5, 2L, 0, 0, 1, FALSE, 0.1)), "z must contain nonnegative integers."),
    list(quote(I(1L, 0, 0.5, 2L, 0, 0, 1, FALSE, 0.1)), "mu must contain positive finite values."),
    # with shared boundaries the map sees mu[0] first
    list(quote(I(1L, 0, 0.5, 2L, 0, 0, 2, FALSE, 0.1)), "mu must be positive and finite."),
    list(quote(G(1L, 1, -0.5, 2L, 0, 0, 1, 0.1, 1e-4)), "phi must be positive and finite."),
    list(quote(I(1L, 1, 0.5, 2L, 0, 0, NaN, FALSE, 0.1)), "var_power must be finite."),
    list(quote(I(1L, 1, 0.5, 10L, 0, 0, 2, FALSE, 0.45)), "Invalid beta-prime cell width.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("cell gradients follow the moving boundaries at shapes near 2 and large", {
  # var_power 2: a depends on phi alone, and d/dphi moves every boundary qbeta(j/d, a, a);
  # odd and even d (the median boundary stays at 1/2)
  I <- tv("I_betaprime_mu_phi_cpp"); G <- tv("I_betaprime_mu_phi_grad_cpp")
  for (cs in list(list(150, 5L), list(1.6, 4L), list(0.3, 7L), list(0.01, 6L))) {
    phi <- cs[[1]]; d <- cs[[2]]; z <- c(0L, 4L); mu <- c(0.7, 3)
    g <- G(z, mu, phi, d, 0, 0, 2, 1e-12, 1e-4)
    val <- function(m, p) as.vector(I(z, m, p, d, 0, 0, 2, FALSE, 1e-12))
    Jp <- numDeriv::jacobian(function(h) val(mu, phi * exp(h)), 0) / phi
    Jm <- numDeriv::jacobian(function(h) val(mu * exp(h), phi), 0) / rep(mu, d)
    lab <- sprintf("phi=%g d=%d", phi, d)
    expect_equal(as.vector(g$d_phi), as.vector(Jp), tolerance = 1e-6, label = lab)
    expect_equal(as.vector(g$d_mu), as.vector(Jm), tolerance = 1e-6, label = lab)
  }
})
