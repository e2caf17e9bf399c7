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
