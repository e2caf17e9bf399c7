# Fit objective (fit_loglik on the native product-grid evaluator), travo_fit()
# and its checks, against numerical derivatives, the independent "ghq" path of
# travo_loglik(), plain-R brute force, and simulation.

fit_grad_cases <- data.frame(
  family = c("gamma", "gamma", "invgauss", "invgauss", "lnorm", "lnorm",
             "llogis", "llogis", "weibull", "weibull", "betaprime", "betaprime"),
  zero = c("none", "factor", "fixed", "factor", "fixed", "none",
           "factor", "fixed", "factor", "fixed", "none", "factor"),
  link = c("logit", "logit", "logit", "logit", "probit", "logit",
           "logit", "logit", "logit", "probit", "logit", "logit"),
  L = c(1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1),
  p = c(1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 1, 2),
  d = c(4, 5, 5, 4, 4, 5, 4, 5, 5, 4, 4, 5),
  vp = c(2, 2, 2, 3, 2, 1, 2, 2, 2, 1, 1.5, 2),
  stringsAsFactors = FALSE)

test_that("the analytic gradient of fit_loglik matches numerical derivatives", {
  for (i in seq_len(nrow(fit_grad_cases))) {
    cs <- fit_grad_cases[i, ]
    K <- if (cs$zero == "factor" && cs$L == 2) 4L else 3L
    dat <- fit_test_data(25, K, seed = i)
    spec <- fit_test_spec(dat$Y, dat$data, cs$family, cs$d, cs$p, cs$zero, cs$link, cs$L,
                          formula = ~ x, zero_formula = ~ z, var_power = cs$vp)
    rule <- travo:::fit_rule(spec, 8L, 6L)
    theta <- fit_test_theta(spec, seed = 100 + i)
    ev <- travo:::fit_loglik(theta, spec, rule, TRUE)
    num <- numDeriv::grad(function(th) travo:::fit_loglik(th, spec, rule, FALSE)$value, theta)
    label <- sprintf("case %d (%s, zero %s/%s, L %d, p %d)", i, cs$family, cs$zero, cs$link,
                     cs$L, cs$p)
    expect_true(is.finite(ev$value), label = label)
    expect_length(ev$grad, length(theta))
    expect_lt(max(abs(ev$grad - num) / pmax(abs(num), 1)), 1e-6, label = label)
  }
})

fit_ghq_cases <- data.frame(zero = c("none", "fixed", "fixed", "factor", "none", "factor"),
                            link = c("logit", "logit", "probit", "logit", "logit", "logit"),
                            p = c(1, 1, 1, 1, 2, 2), nodes = c(12, 12, 12, 10, 7, 6),
                            family = c("gamma", "lnorm", "weibull", "gamma", "invgauss",
                                       "gamma"),
                            stringsAsFactors = FALSE)

test_that("fit_loglik equals travo_loglik's product grid on the same model", {
  for (i in seq_len(nrow(fit_ghq_cases))) {
    cs <- fit_ghq_cases[i, ]
    dat <- fit_test_data(30, 4, seed = 10 + i)
    spec <- fit_test_spec(dat$Y, dat$data, cs$family, 5L, cs$p, cs$zero, cs$link,
                          formula = ~ x, zero_formula = ~ z)
    theta <- fit_test_theta(spec, seed = 20 + i)
    ours <- travo:::fit_loglik(theta, spec, travo:::fit_rule(spec, cs$nodes, cs$nodes), FALSE)
    model <- plain_fit_model(theta, spec)
    ref <- travo_loglik(model, dat$Y, "ghq", control = travo_control(grid_nodes = cs$nodes))
    label <- sprintf("case %d (%s, zero %s/%s, p %d)", i, cs$family, cs$zero, cs$link, cs$p)
    expect_equal(ours$logLi, ref$logLi, tolerance = 1e-9, label = label)
    expect_equal(ours$value, ref$logLik, tolerance = 1e-10, label = label)
  }
})

test_that("fit_loglik equals a plain-R brute force with cells by integrate()", {
  dat <- fit_test_data(5, 2, seed = 3, mu = 1.5)
  Y <- dat$Y
  Y[3, ] <- c(7L, 0L)
  d <- 3L
  nodes <- 10L
  for (zero in c("none", "fixed", "factor")) {
    spec <- fit_test_spec(Y, dat$data, "gamma", d, 1L, zero, "logit", formula = ~ x,
                          zero_formula = ~ z)
    theta <- fit_test_theta(spec, seed = 7, sd = 0.4)
    ours <- travo:::fit_loglik(theta, spec, travo:::fit_rule(spec, nodes, nodes), FALSE)$logLi
    model <- plain_fit_model(theta, spec)
    phi <- model$phi
    lc <- lapply(1:2, function(k) log(plain_gamma_cells_integrate(Y[, k], model$mu[, k],
                                                                  phi[k], d)))
    lc0 <- lapply(1:2, function(k) log(plain_gamma_cells_integrate(integer(5), model$mu[, k],
                                                                   phi[k], d)))
    zi <- c(zero != "none", zero != "none")
    ref <- switch(zero,
      none = plain_fit_loglik(Y, lc, lc0, model$Psi, d, nodes),
      fixed = plain_fit_loglik(Y, lc, lc0, model$Psi, d, nodes, zi, pb = 1 - model$zero_prob),
      factor = plain_fit_loglik(Y, lc, lc0, model$Psi, d, nodes, zi, rho = model$Rho[, 1],
                                q = model$zero_threshold))
    expect_equal(ours, ref, tolerance = 1e-8, label = zero)
  }
})

test_that("observations whose probability underflows a double keep a finite, exact log", {
  Y <- cbind(y1 = c(1e6, 1000, 2, 0, 1), y2 = c(0, 1000, 1, 3, 0), y3 = c(1, 1000, 0, 1, 4))
  d <- 4L
  for (zero in c("none", "fixed")) {
    spec <- fit_test_spec(Y, NULL, "gamma", d, 1L, zero)
    theta <- fit_test_theta(spec, seed = 5)
    theta[spec$layout$beta] <- 0                       # mean 1 for every outcome
    ours <- travo:::fit_loglik(theta, spec, travo:::fit_rule(spec, 20L, 5L), TRUE)
    model <- plain_fit_model(theta, spec)
    lc <- lapply(1:3, function(k) plain_gamma_cells_log(Y[, k], rep(1, 5), model$phi[k], d))
    lc0 <- lapply(1:3, function(k) plain_gamma_cells_log(integer(5), rep(1, 5), model$phi[k], d))
    ref <- if (zero == "none") plain_fit_loglik(Y, lc, lc0, model$Psi, d, 20L)
           else plain_fit_loglik(Y, lc, lc0, model$Psi, d, 20L, spec$zi,
                                 pb = 1 - model$zero_prob)
    expect_true(all(ref[1:2] < -700))                  # exp() of these is 0 in a double
    expect_true(all(is.finite(ours$logLi)), label = zero)
    expect_true(all(is.finite(ours$grad)), label = zero)
    expect_equal(ours$logLi, ref, tolerance = 1e-9, label = zero)
  }
})

test_that("one and two worker threads give the same log-likelihood and gradient", {
  dat <- fit_test_data(60, 4, seed = 4)
  for (zero in c("none", "factor")) {
    s1 <- fit_test_spec(dat$Y, dat$data, "gamma", 5L, 2L, zero, formula = ~ x,
                        zero_formula = ~ z)
    s2 <- s1
    s2$threads <- 2L
    theta <- fit_test_theta(s1, seed = 9)
    rule <- travo:::fit_rule(s1, 8L, 8L)
    a <- travo:::fit_loglik(theta, s1, rule, TRUE)
    b <- travo:::fit_loglik(theta, s2, rule, TRUE)
    expect_identical(a$logLi, b$logLi)
    expect_identical(a$scores, b$scores)
    expect_equal(a$grad, b$grad, tolerance = 1e-13)
  }
})
