# Cell kernels of the inverse-Gaussian, log-normal, log-logistic, Weibull and
# beta-prime mixing families, against integrate() over each family's density
# (helper-families.R) and numDeriv derivatives of the value kernels.

leg <- statmod::gauss.quad(40, "legendre")
her <- statmod::gauss.quad(100, "hermite")
lag <- statmod::gauss.quad(80, "laguerre")

# One value and one gradient function per family, over the common arguments.
fams <- list(
  invgauss = list(
    val = function(z, mu, phi, d, vp, log = FALSE)
      tv("I_ig_mu_phi_cpp")(z, mu, phi, d, vp, leg$nodes, leg$weights, log, 0, 0, 1e-300),
    grad = function(z, mu, phi, d, vp)
      tv("I_ig_mu_phi_grad_cpp")(z, mu, phi, d, vp, leg$nodes, leg$weights, 0, 0, 1e-300)),
  lnorm = list(
    val = function(z, mu, phi, d, vp, log = FALSE)
      tv("I_lnorm_mu_phi_cpp")(z, mu, phi, d, vp, her$nodes, her$weights, log, 1e-12),
    grad = function(z, mu, phi, d, vp)
      tv("I_lnorm_mu_phi_grad_cpp")(z, mu, phi, d, vp, her$nodes, her$weights, 1e-12)),
  llogis = list(
    val = function(z, mu, phi, d, vp, log = FALSE)
      tv("I_loglogistic_mu_phi_cpp")(z, mu, phi, d, vp, lag$nodes, lag$weights, log, 1e-12),
    grad = function(z, mu, phi, d, vp)
      tv("I_loglogistic_mu_phi_grad_cpp")(z, mu, phi, d, vp, lag$nodes, lag$weights, 1e-12)),
  weibull = list(
    val = function(z, mu, phi, d, vp, log = FALSE)
      tv("I_weibull_mu_phi_cpp")(z, mu, phi, d, vp, lag$nodes, lag$weights, log, 1e-12),
    grad = function(z, mu, phi, d, vp)
      tv("I_weibull_mu_phi_grad_cpp")(z, mu, phi, d, vp, lag$nodes, lag$weights, 1e-12)),
  betaprime = list(
    val = function(z, mu, phi, d, vp, log = FALSE)
      tv("I_betaprime_mu_phi_cpp")(z, mu, phi, d, 0, 0, vp, log, 1e-12),
    grad = function(z, mu, phi, d, vp) {
      g <- tv("I_betaprime_mu_phi_grad_cpp")(z, mu, phi, d, 0, 0, vp, 1e-12, 1e-4)
      list(prob = g$value, d_mu = g$d_mu, d_phi = g$d_phi)
    }))

test_that("cells and row sums match integrate() over the mixing density", {
  # (z, mu, phi, var_power, d)
  cases <- list(list(3L, 2.5, 0.7, 2L, 4L), list(0L, 0.4, 1.5, 1L, 3L),
                list(12L, 8, 0.3, 3L, 5L), list(1L, 1.2, 0.9, 2L, 1L))
  for (f in names(fams)) for (cs in cases) {
    z <- cs[[1]]; mu <- cs[[2]]; phi <- cs[[3]]; vp <- cs[[4]]; d <- cs[[5]]
    got <- fams[[f]]$val(z, mu, phi, d, vp)[1, ]
    ref <- cells_ref(f, z, mu, phi, vp, d)
    lab <- sprintf("%s z=%d mu=%g vp=%d d=%d", f, z, mu, vp, d)
    # The Laguerre families see x^a-type behaviour at the first cell's start,
    # where the rule converges slowly (most slowly when d = 1 spans the range);
    # the beta prime's Beta(a, a) density with a near 2 is not smooth at 0.
    tol1 <- switch(f, llogis = , weibull = if (d == 1) 2e-3 else 1e-4,
                   betaprime = 1e-7, 1e-8)
    expect_equal(got[1], ref[1], tolerance = tol1, label = lab)
    if (d > 1) expect_equal(got[-1], ref[-1], tolerance = 1e-8, label = lab)
    expect_equal(sum(got), total_ref(f, z, mu, phi, vp), tolerance = tol1, label = lab)
  }
})

test_that("gradients match numDeriv of the value kernels, and prob equals the value", {
  z <- c(0L, 3L, 9L); mu <- c(0.8, 2.5, 6); phi <- 0.7; d <- 4L
  for (f in names(fams)) for (vp in 1:3) {
    F <- fams[[f]]
    g <- F$grad(z, mu, phi, d, vp)
    lab <- sprintf("%s vp=%d", f, vp)
    expect_named(g, c("prob", "d_mu", "d_phi"))
    expect_equal(g$prob, F$val(z, mu, phi, d, vp), tolerance = 1e-12, label = lab)
    # each row depends on its own mu only, so one shift of all mu gives d_mu
    Jm <- numDeriv::jacobian(function(h) as.vector(F$val(z, mu + h, phi, d, vp)), 0)
    Jp <- numDeriv::jacobian(function(h) as.vector(F$val(z, mu, phi + h, d, vp)), 0)
    expect_equal(as.vector(g$d_mu), as.vector(Jm), tolerance = 1e-6, label = paste(lab, "d_mu"))
    expect_equal(as.vector(g$d_phi), as.vector(Jp), tolerance = 1e-6, label = paste(lab, "d_phi"))
  }
})

test_that("the log flag returns the log of the natural-scale cells", {
  z <- c(0L, 2L, 30L); mu <- c(0.05, 2, 4)
  for (f in names(fams)) {
    P <- fams[[f]]$val(z, mu, 0.6, 3L, 2L)
    L <- fams[[f]]$val(z, mu, 0.6, 3L, 2L, log = TRUE)
    expect_equal(dim(L), c(3L, 3L))
    expect_equal(exp(L), P, tolerance = 1e-12, label = f)
  }
  # a count far in the tail keeps its digits on the log scale
  L <- fams$lnorm$val(200L, 0.5, 0.1, 2L, 2L, log = TRUE)
  expect_true(all(is.finite(L)) && all(L < -300))
})

test_that("inverse Gaussian: closed form, floors and the complement cell", {
  ig <- tv("I_ig_mu_phi_cpp"); igg <- tv("I_ig_mu_phi_grad_cpp")
  # d = 1 is the closed-form Poisson-inverse-Gaussian probability (z = 0 uses K_{-1/2})
  z <- c(0L, 1L, 4L, 25L); mu <- c(0.3, 1, 3, 20)
  P1 <- ig(z, mu, 0.8, 1L, 2L, numeric(0), numeric(0), FALSE, 0, 0, 0)
  ref <- mapply(function(z, mu) total_ref("invgauss", z, mu, 0.8, 2L), z, mu)
  expect_equal(as.vector(P1), ref, tolerance = 1e-9)
  # with log, the probability is floored before its log is taken
  expect_equal(ig(60L, 0.01, 0.1, 1L, 2L, numeric(0), numeric(0), TRUE, 0, 0, 1e-100)[1, 1],
               log(1e-100))
  # a one-node rule overestimates the finite cells; the complement is floored
  r1 <- statmod::gauss.quad(1, "legendre")
  v <- ig(0L, 1, 2, 3L, 2L, r1$nodes, r1$weights, FALSE, 0, 0, 1e-300)
  expect_gt(sum(v[1, 1:2]), total_ref("invgauss", 0L, 1, 2, 2L))
  expect_identical(v[1, 3], 1e-300)
  # prob_floor <= 0 or NaN has no effect: the complement is the plain difference
  for (pf in c(0, -1, NaN)) {
    v0 <- ig(3L, 2, 0.5, 4L, 2L, leg$nodes, leg$weights, FALSE, 0, 0, pf)
    expect_equal(sum(v0), total_ref("invgauss", 3L, 2, 0.5, 2L), tolerance = 1e-9)
    g0 <- igg(3L, 2, 0.5, 4L, 2L, leg$nodes, leg$weights, 0, 0, pf)
    expect_false(anyNA(unlist(g0)))
  }
  # the closed form never exceeds probability 1, even where rounding of its
  # large cancelling terms would put its log above 0
  mus <- 10^-(6:12)
  L <- ig(rep(0L, length(mus)), mus, 0.5, 1L, 3L, numeric(0), numeric(0), TRUE, 0, 0, 1e-300)
  expect_true(all(L <= 0))
  g <- igg(rep(0L, length(mus)), mus, 0.5, 1L, 3L, numeric(0), numeric(0), 0, 0, 1e-300)
  expect_true(all(g$prob <= 1))
})

test_that("log-normal: infinite node quantiles leave the gradient finite", {
  # With eps_u = 0 the outermost of 60 Hermite nodes maps to probability 1 in the
  # last cell: an infinite quantile times a zero factor counts as 0.
  h60 <- statmod::gauss.quad(60, "hermite")
  z <- c(0L, 2L, 5L); mu <- c(0.5, 2, 5)
  for (vp in 1:3) {
    val <- function(mu, phi) tv("I_lnorm_mu_phi_cpp")(z, mu, phi, 3L, vp, h60$nodes, h60$weights, FALSE, 0)
    g <- tv("I_lnorm_mu_phi_grad_cpp")(z, mu, 0.7, 3L, vp, h60$nodes, h60$weights, 0)
    expect_true(all(is.finite(unlist(g))), label = paste("vp", vp))
    expect_equal(g$prob, val(mu, 0.7), tolerance = 1e-12)
    Jm <- numDeriv::jacobian(function(h) as.vector(val(mu + h, 0.7)), 0)
    Jp <- numDeriv::jacobian(function(h) as.vector(val(mu, 0.7 + h)), 0)
    expect_equal(as.vector(g$d_mu), as.vector(Jm), tolerance = 1e-6)
    expect_equal(as.vector(g$d_phi), as.vector(Jp), tolerance = 1e-6)
  }
  L <- tv("I_lnorm_mu_phi_cpp")(z, mu, 0.7, 3L, 2L, h60$nodes, h60$weights, TRUE, 0)
  expect_true(all(is.finite(L)))
})

test_that("Laguerre families keep the first and last cells finite and d = 1 spans the range", {
  for (f in c("llogis", "weibull")) {
    v <- fams[[f]]$val(c(0L, 4L), c(0.3, 3), 1.2, 6L, 1L)
    expect_true(all(is.finite(v) & v > 0), label = f)
    one <- fams[[f]]$val(4L, 3, 1.2, 1L, 1L)[1, 1]
    expect_equal(one, total_ref(f, 4L, 3, 1.2, 1L), tolerance = 1e-4, label = f)
  }
  # var_power = 2: the shape does not move with mu
  p <- tv("weibull_mu_phi_parameters_cpp")(c(0.5, 5), 0.4, 2L)
  expect_equal(p[1, "a"], p[2, "a"])
})

test_that("a Laguerre node at x = 0 evaluates the Poisson probability at the cell's lower quantile", {
  z <- 2L; mu <- 1.7; phi <- 0.8; d <- 4L; eps <- 1e-3
  for (f in c("llogis", "weibull")) {
    fn <- tv(c(llogis = "I_loglogistic_mu_phi_cpp", weibull = "I_weibull_mu_phi_cpp")[[f]])
    v <- fn(z, mu, phi, d, 2L, 0, 1, FALSE, eps)[1, ]
    p <- fam_params(f, mu, phi, 2L)
    lower <- (0:(d - 1)) / d
    u <- if (f == "llogis") {
      Fc <- pmax(lower, eps)
      p$beta * (Fc / (1 - Fc))^p$a
    } else {
      # S = 1 in the first cell: -log S is floored at 1e-300
      p$scale * pmax(-log1p(-lower), 1e-300)^(1 / p$shape)
    }
    expect_equal(v, dpois(z, u) / d, tolerance = 1e-10, label = f)
  }
})

test_that("each family reports its own messages, in order", {
  ig <- tv("I_ig_mu_phi_cpp"); igg <- tv("I_ig_mu_phi_grad_cpp")
  ln <- tv("I_lnorm_mu_phi_cpp"); lng <- tv("I_lnorm_mu_phi_grad_cpp")
  ll <- tv("I_loglogistic_mu_phi_cpp"); llg <- tv("I_loglogistic_mu_phi_grad_cpp")
  wb <- tv("I_weibull_mu_phi_cpp"); wbg <- tv("I_weibull_mu_phi_grad_cpp")
  x <- leg$nodes; w <- leg$weights; hx <- her$nodes; hw <- her$weights
  lx <- lag$nodes; lw <- lag$weights
  cases <- list(
    # inverse Gaussian (the gradient kernel takes the same checks)
    list(quote(ig(1:2, 1, -1, 2L, 2L, x, w, FALSE, 0, 0, 0)), "length(mu) must equal length(z)."),
    list(quote(ig(1L, 1, 0, 2L, 2L, x, w, FALSE, 0, 0, 0)), "phi must be positive."),
    list(quote(ig(1L, 1, 1, 0L, 2L, x, w, FALSE, 0, 0, 0)), "d must be positive."),
    list(quote(ig(1L, 1, 1, 2L, 4L, x, w, FALSE, 0, 0, 0)), "var_power must be one of 1, 2, or 3."),
    list(quote(ig(1L, 1, 1, 2L, 2L, numeric(0), w, FALSE, 0, 0, 0)),
         "leg_nodes and leg_weights must be supplied when d > 1."),
    list(quote(ig(1L, 1, 1, 2L, 2L, x, w[-1], FALSE, 0, 0, 0)),
         "leg_nodes and leg_weights must have the same length."),
    list(quote(igg(1L, 1, 1, 2L, 2L, x, w[1:3], 0, 0, 0)),
         "leg_nodes and leg_weights must have the same length."),
    list(quote(ig(NA_integer_, 1, 1, 2L, 2L, x, w, FALSE, 0, 0, 0)), "z must be nonnegative."),
    list(quote(igg(c(1L, -1L), c(1, 1), 1, 2L, 2L, x, w, 0, 0, 0)), "z must be nonnegative."),
    list(quote(ig(1L, Inf, 1, 2L, 2L, x, w, FALSE, 0, 0, 0)), "mu must be positive."),
    list(quote(igg(1L, 0, 1, 1L, 2L, x, w, 0, 0, 0)), "mu must be positive."),
    # log-normal: the quadrature is checked before phi; eps_u is not checked
    list(quote(ln(1:2, 1, 1, 2L, 2L, hx, hw, FALSE, 0.1)), "length(mu) must equal length(z)."),
    list(quote(ln(1L, 1, 0, 2L, 2L, numeric(0), numeric(0), FALSE, 0.1)),
         "gh_nodes and gh_weights must be supplied and have the same length."),
    list(quote(lng(1L, 1, 1, 2L, 2L, hx, hw[-1], 0.1)),
         "gh_nodes and gh_weights must be supplied and have the same length."),
    list(quote(ln(1L, 1, NaN, 2L, 2L, hx, hw, FALSE, 0.1)), "phi must be positive."),
    list(quote(lng(1L, 1, 1, 0L, 2L, hx, hw, 0.1)), "d must be a positive integer."),
    list(quote(ln(1L, 1, 1, 2L, 0L, hx, hw, FALSE, 0.1)), "var_power must be one of 1, 2, or 3."),
    list(quote(lng(-2L, 1, 1, 2L, 2L, hx, hw, 0.1)), "z must contain nonnegative integers."),
    list(quote(ln(1L, -1, 1, 2L, 2L, hx, hw, FALSE, 0.1)), "mu must contain positive finite values."),
    # log-logistic
    list(quote(ll(integer(0), numeric(0), 1, 2L, 2L, lx, lw, FALSE, 0.1)),
         "z and mu must contain at least one observation."),
    list(quote(llg(1:2, 1, 1, 2L, 2L, lx, lw, 0.1)), "length(mu) must equal length(z)."),
    list(quote(ll(1L, 1, Inf, 2L, 2L, lx, lw, FALSE, 0.1)), "phi must be positive and finite."),
    list(quote(ll(1L, 1, 1, 0L, 2L, lx, lw, FALSE, 0.1)), "d must be a positive integer."),
    list(quote(llg(1L, 1, 1, 2L, 5L, lx, lw, 0.1)), "var_power must be one of 1, 2, or 3."),
    list(quote(ll(1L, 1, 1, 2L, 2L, lx, lw[-1], FALSE, 0.1)),
         "lag_nodes and lag_weights must be supplied and have equal positive lengths."),
    list(quote(ll(1L, 1, 1, 2L, 2L, lx, lw, FALSE, 0.5)), "eps_u must lie in (0, 0.5)."),
    list(quote(llg(1L, 1, 1, 2L, 2L, c(-1, lx[-1]), lw, 0.1)), "lag_nodes must be finite and nonnegative."),
    list(quote(ll(1L, 1, 1, 2L, 2L, lx, c(0, lw[-1]), FALSE, 0.1)), "lag_weights must be positive and finite."),
    list(quote(ll(-1L, 1, 1, 2L, 2L, lx, lw, FALSE, 0.1)), "z must contain nonnegative integers."),
    list(quote(llg(1L, NA_real_, 1, 2L, 2L, lx, lw, 0.1)), "mu must contain positive finite values."),
    list(quote(ll(1L, 1, 1e10, 2L, 2L, lx, lw, FALSE, 0.1)),
         "Unable to bracket the log-logistic shape parameter."),
    # Weibull
    list(quote(wb(1:2, 1, 1, 2L, 2L, lx, lw, FALSE, 0.1)), "length(mu) must equal length(z)."),
    list(quote(wbg(1L, 1, -1, 2L, 2L, lx, lw, 0.1)), "phi must be positive."),
    list(quote(wb(1L, 1, 1, 0L, 2L, lx, lw, FALSE, 0.1)), "d must be a positive integer."),
    list(quote(wb(1L, 1, 1, 2L, 9L, lx, lw, FALSE, 0.1)), "var_power must be one of 1, 2, or 3."),
    list(quote(wbg(1L, 1, 1, 2L, 2L, numeric(0), numeric(0), 0.1)),
         "lag_nodes and lag_weights must be supplied and have equal lengths."),
    list(quote(wb(1L, 1, 1, 2L, 2L, lx, lw, FALSE, 0)), "eps_u must lie in (0, 0.5)."),
    list(quote(wb(1L, 1, 1, 2L, 2L, c(NaN, lx[-1]), lw, FALSE, 0.1)), "lag_nodes must be finite and nonnegative."),
    list(quote(wbg(1L, 1, 1, 2L, 2L, lx, -lw, 0.1)), "lag_weights must be positive and finite."),
    list(quote(wb(-1L, 1, 1, 2L, 2L, lx, lw, FALSE, 0.1)), "z must contain nonnegative integers."),
    list(quote(wbg(1L, 0, 1, 2L, 2L, lx, lw, 0.1)), "mu must contain positive finite values."),
    list(quote(wb(1L, 1e200, 1e200, 2L, 3L, lx, lw, FALSE, 0.1)), "Invalid Weibull variance-to-mean ratio.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("an empty z gives an empty matrix where the family allows it", {
  expect_identical(dim(fams$invgauss$val(integer(0), numeric(0), 1, 3L, 2L)), c(0L, 3L))
  expect_identical(dim(fams$lnorm$grad(integer(0), numeric(0), 1, 3L, 2L)$d_mu), c(0L, 3L))
  expect_identical(dim(fams$weibull$val(integer(0), numeric(0), 1, 3L, 2L)), c(0L, 3L))
})

test_that("inverse-Gaussian cells stay on integrate() at skewed and narrow shapes", {
  # shape lambda / mu = mu^(2 - vp) / phi from 0.02 (quantiles spread over many
  # decades, where the quantile steps are checked against their bracket) to 1e4
  # (a narrow peak resolved in log(x / mu)).  The inner cells lie between two
  # solved quantiles; the first cell's rule over [0, q_1] cannot resolve the
  # narrowest peak (and the last cell is the complement), so those are compared
  # at the wider shapes only.
  cases <- list(list(2L, 3, 50, 2L, 7L), list(0L, 0.5, 4, 1L, 6L), list(5L, 4, 1e-4, 2L, 5L),
                list(40L, 30, 0.02, 3L, 9L))
  for (cs in cases) {
    z <- cs[[1]]; mu <- cs[[2]]; phi <- cs[[3]]; vp <- cs[[4]]; d <- cs[[5]]
    got <- fams$invgauss$val(z, mu, phi, d, vp)[1, ]
    ref <- cells_ref("invgauss", z, mu, phi, vp, d)
    k <- if (phi < 1e-3) 2:(d - 1) else seq_len(d)
    expect_equal(got[k], ref[k], tolerance = 1e-8,
                 label = sprintf("invgauss z=%d mu=%g phi=%g vp=%d d=%d", z, mu, phi, vp, d))
  }
})
