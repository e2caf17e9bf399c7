# Random site effect: the site's own latent factor g_i, loaded by every outcome
# with one common loading lambda = c tanh(u) (the last entry of theta), the
# count loadings shrunk to sqrt(1 - lambda^2) B.

# The model the evaluator should see at theta, built from the documented
# layout: the model without site effect at theta[-P], its loadings B shrunk and
# the column lambda 1_K added.
# Without count factors (and zero part) theta is beta, log phi and u.
plain_random_model <- function(theta, setup) {
  P <- length(theta)
  K <- setup$K
  lambda <- setup$max_norm * tanh(theta[P])
  if (setup$p == 0L) {
    q <- ncol(setup$X)
    stopifnot(setup$zero == "none", P == q * K + K + 1L)
    return(travo_model(family = setup$family, mu = exp(setup$X %*% matrix(theta[seq_len(q * K)], q, K)),
                       phi = exp(theta[q * K + seq_len(K)]), var_power = setup$var_power,
                       d = setup$d, Psi = matrix(lambda, K, 1L)))
  }
  base <- setup
  base$site_effect <- "none"
  m <- plain_fit_model(theta[-P], base)
  m$Psi <- cbind(sqrt(1 - lambda^2) * m$Psi, rep(lambda, K))
  m
}

random_site_data <- function(n, lambda, seed) {
  K <- 5
  m <- travo_model(family = "gamma", mu = c(4, 6, 3, 5, 8), phi = rep(0.5, K), var_power = 2,
                   d = 6, Psi = matrix(lambda, K, 1))
  s <- simulate(m, nsim = 1, seed = seed, n = n)
  Y <- s$Y
  dimnames(Y) <- list(paste0("s", seq_len(n)), letters[seq_len(K)])
  list(Y = Y, g = s$factors[, 1])
}

cases <- data.frame(p = c(0L, 1L, 1L, 1L), zero = c("none", "none", "fixed", "factor"),
                    seed = c(11L, 12L, 13L, 14L))

test_that("the gradient in V and u matches numDeriv", {
  for (j in seq_len(nrow(cases))) {
    cs <- cases[j, ]
    dat <- fit_test_data(10, 4, seed = cs$seed)
    setup <- fit_test_setup(dat$Y, p = cs$p, zero = cs$zero, site_effect = "random")
    expect_identical(length(setup$layout$lambda), 1L)
    theta <- fit_test_theta(setup, seed = cs$seed, sd = 0.4)
    obj <- travo:::make_objective(setup)
    obj$place(theta, fresh = TRUE)
    g <- obj$eval(theta, TRUE)$grad
    gn <- numDeriv::grad(function(t) obj$eval(t, FALSE)$value, theta)
    expect_lt(max(abs(g - gn)), 1e-6, label = sprintf("p %d, zero %s", cs$p, cs$zero))
  }
})

test_that("the log-likelihood is that of the model with the extended loadings", {
  for (j in seq_len(nrow(cases))) {
    cs <- cases[j, ]
    dat <- fit_test_data(6, 4, seed = 20 + j)
    setup <- fit_test_setup(dat$Y, p = cs$p, zero = cs$zero, site_effect = "random")
    theta <- fit_test_theta(setup, seed = 30 + j, sd = 0.8)
    theta[length(theta)] <- 0.9
    place <- travo:::fit_place(theta, setup)
    ours <- travo:::fit_loglik(theta, setup, place, FALSE)$logLi
    model <- plain_random_model(theta, setup)
    q <- travo_loglik(model, dat$Y, "qmc",
                      control = travo_control(points = 2^14, shifts = 16, seed = 1))
    label <- sprintf("p %d, zero %s", cs$p, cs$zero)
    expect_lt(abs(sum(ours) - q$logLik), 4 * q$se + 1e-3, label = label)
    expect_lt(max(abs(ours - q$logLi)), 5e-3, label = label)
    if (cs$zero == "none") {
      # one or two latent dimensions: nested integrate() over the pieces
      # between the cell steps
      lc <- lapply(seq_len(setup$K), function(k)
        plain_gamma_cells_log(dat$Y[, k], model$mu[, k], model$phi[k], setup$d))
      rows <- if (cs$p == 0L) seq_len(setup$n) else 1:2
      ref <- plain_adaptive_reference(dat$Y, lc, model$Psi, setup$d, rows)
      expect_lt(max(abs(ours[rows] - ref)), 1e-5, label = label)
    }
  }
})

test_that("the Jacobian of the natural parameters matches numDeriv", {
  dat <- fit_test_data(8, 4, seed = 41)
  setup <- fit_test_setup(dat$Y, p = 2L, site_effect = "random")
  theta <- fit_test_theta(setup, seed = 42, sd = 0.6)
  nc <- travo:::natural_coef(theta, setup)
  Jn <- numDeriv::jacobian(function(t) travo:::natural_coef(t, setup)$est, theta)
  expect_lt(max(abs(nc$J - Jn)), 1e-8)
  lambda <- setup$max_norm * tanh(theta[length(theta)])
  expect_equal(nc$est[length(theta)], lambda^2, tolerance = 1e-14)
  expect_lt(max(rowSums(nc$par$Psi_ext^2)), 1)
})

test_that("a fit recovers the site effect's variance and the sites' effects", {
  dat <- random_site_data(150, 0.7, seed = 2)
  ctl <- travo_fit_control(n_init = 1, seed = 1, threads = 1)
  f <- travo_fit(dat$Y, n_factors = 0, d = 6, site_effect = "random", control = ctl)
  se <- sqrt(f$vcov["site_variance", "site_variance"])
  expect_true(is.finite(se) && se < 0.1)
  expect_lt(abs(coef(f)[["site_variance"]] - 0.49), 3 * se)
  expect_identical(f$site_variance, coef(f)[["site_variance"]])
  # the posterior site effects follow lambda g_i
  expect_gt(stats::cor(f$site_effects, dat$g), 0.8)
  expect_identical(names(f$site_effects), rownames(dat$Y))
  expect_true(all(f$site_effects_sd > 0 & f$site_effects_sd < sqrt(f$site_variance)))
  # the model for simulation and checks carries the site column; the latent
  # associations are lambda^2 between every pair
  expect_identical(dim(f$model$Psi), c(5L, 1L))
  expect_equal(f$model$Psi[, 1], rep(sqrt(f$site_variance), 5), tolerance = 1e-12)
  C <- travo_associations(f)
  expect_equal(C[upper.tri(C)], rep(f$site_variance, 10), tolerance = 1e-12)
  expect_identical(dim(f$scores), c(150L, 0L))
  expect_identical(dim(residuals(f)), c(150L, 5L))
  expect_identical(dim(simulate(f, nsim = 1, seed = 1)), c(150L, 5L))
  expect_lt(abs(f$qmc$logLik - f$qmc$quadrature), 4 * f$qmc$se + 0.01)
  expect_output(print(f), "Site effect: random, variance", fixed = TRUE)
  expect_identical(rownames(summary(f)$groups$site_variance), "site_variance")
})

test_that("a fit without site effect nests in one with a random site effect, not a fixed one", {
  dat <- random_site_data(20, 0.6, seed = 5)
  ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE, check_qmc = FALSE)
  f0 <- travo_fit(dat$Y, n_factors = 0, d = 3, control = ctl)
  fr <- travo_fit(dat$Y, n_factors = 0, d = 3, site_effect = "random", control = ctl)
  fs <- travo_fit(dat$Y, n_factors = 0, d = 3, site_effect = "fixed", control = ctl)
  a <- anova(f0, fr)
  expect_equal(a[2, "Chi Df"], 1)
  expect_gte(fr$logLik, f0$logLik - 1e-6)
  expect_identical(travo:::nesting_problem(fr, f0, "fr", "f0"),
                   "The fits are not nested: fr has random site effects, f0 has none.")
  expect_identical(travo:::nesting_problem(fr, fs, "fr", "fs"),
                   "The fits are not nested: fr has random site effects, fs has fixed ones.")
  expect_identical(travo:::nesting_problem(fs, fr, "fs", "fr"),
                   "The fits are not nested: fs has fixed site effects, fr has random ones.")
  expect_error_exact(travo_fit(dat$Y, site_effect = "random",
                               cluster = structure(list(1), class = c("SOCKcluster", "cluster"))),
                     "Site effects are not available on a cluster: fit them in one process.")
})
