# Methods of travo_fit objects, on three small fits of one simulated data set:
# no zero part, fixed structural zeros and a zero factor.

local_data <- local({
  set.seed(42)
  n <- 40L
  x <- round(rnorm(n), 2)
  g <- factor(rep(c("a", "b"), length.out = n))
  mu <- exp(cbind(0.6 + 0.3 * x, 0.4 + 0.2 * (g == "b"), 1.0 - 0.2 * x, 0.7))
  m <- travo_model("gamma", mu = mu, phi = 0.7, d = 4, Psi = matrix(c(0.5, 0.4, 0.3, 0.4), 4, 1),
                   zero_prob = c(0.2, 0, 0.15, 0))
  Y <- simulate(m, seed = 3)$Y
  colnames(Y) <- c("ant", "bee", "cricket", "dragonfly")
  list(Y = Y, dat = data.frame(x = x, g = g))
})
Y <- local_data$Y
dat <- local_data$dat
ctl <- travo_fit_control(n_init = 1, seed = 1, check_qmc = FALSE)
fit_none <- travo_fit(Y, ~ x + g, dat, d = 4, n_factors = 1, control = ctl)
fit_fixed <- suppressWarnings(travo_fit(Y, ~ x + g, dat, d = 4, n_factors = 1, zero = "fixed",
                                        zero_formula = ~ g, control = ctl))
fit_factor <- suppressWarnings(travo_fit(Y, ~ x, dat, d = 4, n_factors = 1, zero = "factor",
                                         control = ctl))
fits <- list(none = fit_none, fixed = fit_fixed, factor = fit_factor)

test_that("print and summary show the fit; the summary table is the Wald table of coef and vcov", {
  groups <- list(none = c("mean", "dispersion", "loadings"),
                 fixed = c("mean", "dispersion", "loadings", "zero"),
                 factor = c("mean", "dispersion", "loadings", "zero", "zero_loadings"))
  for (nm in names(fits)) {
    f <- fits[[nm]]
    expect_output(print(f), "Log-likelihood: .*df = ", info = nm)
    expect_output(print(f), "Zero part: ", info = nm)
    s <- summary(f)
    expect_output(print(s), "AIC", info = nm)
    expect_identical(names(s$groups), groups[[nm]], info = nm)
    se <- sqrt(diag(vcov(f)))
    z <- coef(f) / se
    expect_equal(unname(s$coefficients[, "Estimate"]), unname(coef(f)), info = nm)
    expect_equal(unname(s$coefficients[, "Std. Error"]), unname(se), info = nm)
    expect_equal(unname(s$coefficients[, "Pr(>|z|)"]), unname(2 * pnorm(-abs(z))), info = nm)
    expect_identical(sum(vapply(s$groups, nrow, 1L)), length(coef(f)), info = nm)
    if (length(f$at_bound)) expect_output(print(s), "norm bound", info = nm)
  }
})

test_that("logLik, AIC, BIC, nobs, coef and vcov agree with each other", {
  for (nm in names(fits)) {
    f <- fits[[nm]]
    P <- length(coef(f))
    ll <- logLik(f)
    expect_s3_class(ll, "logLik")
    expect_identical(attr(ll, "df"), P, info = nm)
    expect_identical(nobs(f), 40L, info = nm)
    expect_equal(as.numeric(ll), f$logLik, info = nm)
    expect_equal(AIC(f), -2 * f$logLik + 2 * P, info = nm)
    expect_equal(BIC(f), -2 * f$logLik + log(40) * P, info = nm)
    expect_identical(dimnames(vcov(f)), list(names(coef(f)), names(coef(f))), info = nm)
  }
  expect_true(any(grepl("^zero:ant:gb$", names(coef(fit_fixed)))))
  expect_true(any(grepl("^Rho\\[ant,1\\]$", names(coef(fit_factor)))))
})

test_that("confint gives Wald intervals coef +- qnorm * se", {
  f <- fit_none
  se <- sqrt(diag(vcov(f)))
  cases <- list(list(parm = NULL, level = 0.95), list(parm = "log_phi:bee", level = 0.9),
                list(parm = c(2, 5), level = 0.5))
  for (cs in cases) {
    ci <- if (is.null(cs$parm)) confint(f, level = cs$level) else confint(f, cs$parm, cs$level)
    nm <- if (is.null(cs$parm)) names(coef(f)) else if (is.numeric(cs$parm)) names(coef(f))[cs$parm]
          else cs$parm
    q <- qnorm((1 + cs$level) / 2)
    expect_identical(rownames(ci), nm)
    expect_equal(unname(ci[, 1]), unname(coef(f)[nm] - q * se[nm]))
    expect_equal(unname(ci[, 2]), unname(coef(f)[nm] + q * se[nm]))
  }
  expect_identical(colnames(confint(f)), c("2.5 %", "97.5 %"))
  expect_error(confint(f, "nope"), "'parm' must name or index")
})

test_that("update refits from the stored call; anova gives likelihood-ratio tests", {
  again <- update(fit_none, n_factors = 1)
  expect_equal(coef(again), coef(fit_none))
  fit_ind <- update(fit_none, n_factors = 0)
  expect_identical(fit_ind$n_factors, 0L)
  a <- anova(fit_none, fit_ind, fit_fixed)
  expect_s3_class(a, "anova")
  expect_identical(rownames(a), c("fit_ind", "fit_none", "fit_fixed"))
  ll <- c(fit_ind$logLik, fit_none$logLik, fit_fixed$logLik)
  df <- c(fit_ind$df, fit_none$df, fit_fixed$df)
  expect_equal(a$logLik, ll)
  expect_equal(a$Df, df)
  expect_equal(a$Chisq, c(NA, 2 * diff(ll)))
  expect_equal(a$`Chi Df`, c(NA, diff(df)))
  expect_equal(a$`Pr(>Chisq)`, c(NA, pchisq(pmax(2 * diff(ll), 0), diff(df), lower.tail = FALSE)))
  expect_equal(a$AIC, -2 * ll + 2 * df)
  other <- travo_fit(Y[-1, ], ~ x + g, dat[-1, ], d = 4, n_factors = 0, control = ctl)
  expect_error(anova(fit_none, other), "same counts")
})

test_that("fitted and predict: marginal means, link, zero probabilities, newdata", {
  for (nm in names(fits)) {
    f <- fits[[nm]]
    X <- f$setup$X
    expect_identical(predict(f), fitted(f), info = nm)
    expect_equal(fitted(f), (1 - f$zero_prob) * exp(X %*% f$beta), ignore_attr = TRUE, info = nm)
    for (type in c("response", "link", "zero"))
      expect_equal(predict(f, newdata = dat, type = type), predict(f, type = type), info = nm)
    # a subset of the rows, with one level of g only: levels come from the fit
    sub <- dat[c(2, 4, 6), ]
    expect_equal(predict(f, sub, type = "link"), log(f$mu[c(2, 4, 6), ]), ignore_attr = TRUE,
                 info = nm)
    expect_identical(rownames(predict(f, sub)), c("2", "4", "6"), info = nm)
    expect_identical(predict(f, type = "scores"), f$scores, info = nm)
  }
  zp <- predict(fit_fixed, type = "zero")
  zi <- fit_fixed$zero_outcomes
  gam <- fit_fixed$gamma
  expect_equal(zp[, zi], plogis(cbind(1, dat$g == "b") %*% gam), ignore_attr = TRUE)
  expect_true(all(zp[, setdiff(colnames(Y), zi)] == 0))
  zpf <- predict(fit_factor, data.frame(x = c(0, 1)), type = "zero")
  expect_equal(zpf[1, fit_factor$zero_outcomes], pnorm(-fit_factor$gamma[1, ]))
  expect_error(predict(fit_none, dat, type = "scores"), "only for the sites of the fit")
})

test_that("the marginal distribution function matches the negative binomial (gamma, var_power 2)", {
  # mixed Poisson with gamma mixing (mean mu, variance phi mu^2) is NB(size 1/phi);
  # the cells partition the mixing distribution and leave the margin unchanged
  cases <- data.frame(y = c(0, 3, 10, 50, 10, 9000, 10000, 12000),
                      mu = c(2, 2, 5, 30, 1e4, 1e4, 1e4, 1e4),
                      phi = c(0.5, 0.5, 1.5, 0.2, 0.01, 0.01, 0.01, 0.01),
                      d = c(4, 8, 3, 6, 8, 8, 8, 2))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    r <- travo:::mixed_poisson_log_cdf("gamma", cs$y, cs$mu, cs$phi, 2, cs$d)
    ref <- pnbinom(cs$y, size = 1 / cs$phi, mu = cs$mu, log.p = TRUE)
    expect_equal(r$logF, ref, tolerance = 1e-8, info = i)
    expect_equal(r$logP, dnbinom(cs$y, size = 1 / cs$phi, mu = cs$mu, log = TRUE),
                 tolerance = 1e-8, info = i)
    if (cs$y > 0)
      expect_equal(r$logF_prev, pnbinom(cs$y - 1, size = 1 / cs$phi, mu = cs$mu, log.p = TRUE),
                   tolerance = 1e-8, info = i)
  }
  # quantile residuals with structural zeros: qnorm(F(y-1) + v P(y)), F = pi + (1 - pi) F_NB
  Yt <- matrix(c(0, 0, 1, 4, 7, 0, 2, 25), 4, 2)
  mu <- matrix(c(1, 3, 2, 5, 4, 6, 8, 10), 4, 2)
  pz <- matrix(c(0.3, 0.3, 0.1, 0.2, 0, 0, 0, 0), 4, 2)
  phi <- c(0.8, 0.4)
  res <- travo:::quantile_residuals(Yt, mu, pz, c("gamma", "gamma"), phi, c(2, 2), 5L, seed = 9)
  set.seed(9)
  v <- matrix(runif(8), 4, 2)
  Fm <- function(q) ifelse(q < 0, 0, pz + (1 - pz) * pnbinom(q, size = rep(1 / phi, each = 4), mu = mu))
  expect_equal(res, qnorm(Fm(Yt - 1) + v * (Fm(Yt) - Fm(Yt - 1))), tolerance = 1e-8)
})

test_that("quantile residuals of data simulated from known parameters are standard normal", {
  n <- 3000L
  m <- travo_model(c("lnorm", "weibull", "gamma"), mu = c(3, 1.5, 6), phi = c(0.6, 0.8, 0.3),
                   d = 5, Psi = matrix(c(0.6, -0.4, 0.5), 3, 1), zero_prob = c(0.25, 0, 0.1))
  s <- simulate(m, n = n, seed = 5)
  R <- travo:::quantile_residuals(s$Y, matrix(m$mu, n, 3, byrow = TRUE),
                                  matrix(c(0.25, 0, 0.1), n, 3, byrow = TRUE), m$family, m$phi,
                                  m$var_power, m$d, seed = 6)
  for (k in 1:3) {
    expect_lt(abs(mean(R[, k])), 0.1)
    expect_lt(abs(sd(R[, k]) - 1), 0.1)
    expect_gt(suppressWarnings(ks.test(R[, k], "pnorm")$p.value), 1e-3)
  }
})

test_that("residuals of a fit: quantile, pearson and response", {
  set.seed(1)
  before <- .Random.seed
  r1 <- residuals(fit_fixed, seed = 11)
  expect_identical(.Random.seed, before)
  expect_identical(r1, residuals(fit_fixed, seed = 11))
  expect_identical(dim(r1), dim(Y))
  expect_true(all(is.finite(r1)))
  expect_lt(abs(mean(r1)), 0.5)
  expect_identical(residuals(fit_none, "response"), Y - fitted(fit_none))
  # Pearson residuals: marginal variance of a zero-inflated negative binomial,
  # summed directly over the counts
  f <- fit_fixed
  i <- 7
  k <- 1
  mu <- f$mu[i, k]
  pz <- f$zero_prob[i, k]
  yy <- 0:3000
  p <- (1 - pz) * dnbinom(yy, size = 1 / f$phi[k], mu = mu) + pz * (yy == 0)
  m1 <- sum(yy * p)
  v <- sum(yy^2 * p) - m1^2
  expect_equal(residuals(f, "pearson")[i, k], (Y[i, k] - m1) / sqrt(v), tolerance = 1e-8)
})

test_that("simulate returns count matrices of the fitted model, reproducibly", {
  set.seed(2)
  before <- .Random.seed
  s1 <- simulate(fit_factor, seed = 4)
  expect_identical(.Random.seed, before)
  expect_identical(dim(s1), dim(Y))
  expect_identical(colnames(s1), colnames(Y))
  expect_true(is.integer(s1))
  expect_equal(s1, simulate(fit_factor$model, n = 40, seed = 4)$Y, ignore_attr = TRUE)
  s3 <- simulate(fit_factor, nsim = 3, seed = 4)
  expect_length(s3, 3L)
  expect_equal(s3[[1]], s1, ignore_attr = TRUE)
  expect_false(identical(s3[[1]], s3[[2]]))
})

test_that("plots draw on a null device and restore par()", {
  fit2 <- suppressWarnings(update(fit_none, n_factors = 2))
  pdf(NULL)
  on.exit(dev.off())
  mf <- par("mfrow")
  expect_no_error(plot(fit_none))
  expect_no_error(plot(fit2, "ordination"))
  expect_no_error(plot(fit_factor, "residuals", seed = 1))
  expect_identical(par("mfrow"), mf)
  expect_error(plot(update(fit_none, n_factors = 0)), "at least one count factor")
})
