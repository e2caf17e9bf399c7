# Fixed site effects: a shared shift of every log mean of a site.

site_effect_data <- function(n = 40, seed = 3) {
  set.seed(seed)
  a <- stats::rnorm(n, 0, 0.7)
  mu <- exp(outer(a, log(c(6, 10, 4, 8)), "+"))
  Y <- matrix(stats::rnbinom(n * 4, size = 0.7, mu = mu), n, 4,
              dimnames = list(paste0("site", seq_len(n)), c("a", "b", "c", "e")))
  Y
}

test_that("site effects without factors equal a plain negative-binomial fit with site effects", {
  Y <- site_effect_data()
  n <- nrow(Y)
  f <- travo_fit(Y, n_factors = 0, d = 3, site_effect = "fixed",
                 control = travo_fit_control(check_qmc = FALSE, reltol = 1e-12))
  # gamma mixing is the negative binomial with size 1 / phi
  nll <- function(par) {
    a <- c(0, par[8 + seq_len(n - 1)])
    -sum(vapply(1:4, function(k) sum(stats::dnbinom(Y[, k], size = exp(-par[4 + k]),
                                                    mu = exp(par[k] + a), log = TRUE)), 0))
  }
  # the likelihood at the estimate is the plain one, and no plain optimiser
  # started there gets higher (dispersions that run to the Poisson limit sit at
  # the box of log phi; the plain likelihood only rises there by a hair)
  est <- unname(coef(f))
  expect_equal(f$logLik, -nll(est), tolerance = 1e-8)
  ref <- stats::optim(est, nll, function(par) numDeriv::grad(nll, par), method = "BFGS",
                      control = list(reltol = 1e-15, maxit = 5000))
  expect_lt(-ref$value - f$logLik, 1e-4)
  inner <- abs(est) < 14
  expect_lt(max(abs(numDeriv::grad(nll, est)[inner])), 1e-2)
  expect_identical(names(coef(f))[9:10], c("site:site2", "site:site3"))
  expect_equal(unname(f$mu), unname(exp(outer(f$site_effects, f$beta[1, ], "+"))), tolerance = 1e-12)
  expect_true(all(is.finite(sqrt(diag(f$vcov)))))
  s <- summary(f)
  expect_identical(rownames(s$groups$site), paste0("site:site", 2:n))
  # a new site takes the sites' average effect
  expect_equal(unname(predict(f, newdata = data.frame(z = 1), type = "link")[1, ]),
               unname(f$beta[1, ] + mean(f$site_effects)), tolerance = 1e-12)
})

test_that("the gradient with site effects and a count factor matches numDeriv", {
  Y <- site_effect_data(12, seed = 4)
  setup <- travo:::fit_setup(Y, ~ 1, NULL, "gamma", 2, 4L, 1L, "none", ~ 1, "logit", 1L,
                             travo_fit_control(), site_effect = "fixed")
  expect_identical(length(setup$layout$site), 11L)
  set.seed(5)
  theta <- stats::rnorm(max(unlist(setup$layout)), sd = 0.3)
  obj <- travo:::make_objective(setup)
  obj$place(theta, fresh = TRUE)
  g <- obj$eval(theta, TRUE)$grad
  gn <- numDeriv::grad(function(t) obj$eval(t, FALSE)$value, theta)
  expect_lt(max(abs(g - gn)), 1e-6)
})

test_that("fits with site effects nest those without, and refuse what they cannot do", {
  Y <- site_effect_data(15, seed = 6)
  ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE, check_qmc = FALSE)
  f0 <- travo_fit(Y, n_factors = 0, d = 3, control = ctl)
  fs <- travo_fit(Y, n_factors = 0, d = 3, site_effect = "fixed", control = ctl)
  a <- anova(f0, fs)
  expect_equal(a[2, "Chi Df"], 14)
  expect_gte(fs$logLik, f0$logLik - 1e-6)
  # the other way round: a fit with site effects is not within one without
  expect_identical(travo:::nesting_problem(fs, f0, "fs", "f0"),
                   "The fits are not nested: fs has fixed site effects, f0 has none.")
  expect_error_exact(travo_fit(Y, site_effect = "fixed", cluster = structure(list(1), class = c("SOCKcluster", "cluster"))),
                     "Site effects are not available on a cluster: fit them in one process.")
  expect_output(print(fs), "Site effects: fixed, 15 sites (the first at 0)", fixed = TRUE)
})
