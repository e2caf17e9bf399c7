# Correlations of the counts implied by a model: against a brute-force
# reference (nested integrate() over the factors, explicit sums over the
# cells, closed-form cell means), against simulation, and at the level of a
# fit (the site, new covariates, the plot).

count_cor <- function(model) travo:::count_correlations(model)

test_that("count correlations match nested integration over the factors", {
  P2 <- rbind(c(0.7, 0.7), c(0.5, -0.3), c(-0.2, 0.6))        # row 1 of norm 0.99
  cases <- list(
    list(family = "gamma", mu = c(2, 0.5, 10), phi = c(0.5, 1.5, 0.2), d = 4L,
         Psi = cbind(c(0.6, -0.4, 0.8))),
    list(family = "lnorm", mu = c(3, 1, 0.2), phi = c(0.8, 0.3, 2), d = 5L, Psi = P2),
    # loadings of norm 0.99 of opposite signs: cell probabilities with narrow steps
    list(family = c("gamma", "lnorm", "gamma"), mu = c(4, 2, 1), phi = c(0.3, 0.6, 1), d = 6L,
         Psi = cbind(c(0.99, -0.99, 0.5)), zero_prob = c(0.3, 0, 0.1)),
    list(family = "gamma", mu = c(2, 5, 1), phi = 0.7, d = 4L, Psi = P2,
         Rho = rbind(c(0.6, 0.3), c(-0.5, 0.7)), zero_row = c(1L, 0L, 2L),
         zero_threshold = c(0.8, 0, -0.2)),
    list(family = "lnorm", mu = c(1, 2, 6), phi = 0.5, d = 3L, Psi = cbind(c(0.2, 0.9, 0.99)),
         Rho = cbind(c(0.9, 0.8)), zero_row = c(0L, 1L, 2L), zero_threshold = c(0, 1.5, 0.3)))
  for (cs in cases) {
    m <- do.call(travo_model, cs)
    C <- count_cor(m)
    expect_equal(C, ref_count_cor(m), tolerance = 1e-8, ignore_attr = TRUE)
    expect_true(isSymmetric(C))
    expect_identical(diag(C), rep(1, 3))
  }
})

test_that("the latent pair integral matches Plackett's identity up to correlations near 1", {
  # P(z_k <= a, z_l <= b) = Phi(a) Phi(b) + int_0^r phi_2(a, b; t) dt, with t = sin(theta)
  pbvn <- function(a, b, r) {
    if (a == -Inf || b == -Inf) return(0)
    if (!is.finite(a) || !is.finite(b)) return(pnorm(min(a, b)))
    pnorm(a) * pnorm(b) + integrate(function(th)
      exp(-(a^2 - 2 * a * b * sin(th) + b^2) / (2 * cos(th)^2)) / (2 * pi),
      0, asin(r), rel.tol = 1e-13, abs.tol = 0)$value
  }
  set.seed(1)
  for (r in c(1e-4, 0.3, -0.7, 0.98, -0.999, 0.9999)) {
    ck <- rnorm(7)
    cl <- rexp(7)
    t <- c(-Inf, qnorm(1:6 / 7), Inf)
    F <- outer(t, t, Vectorize(function(a, b) pbvn(a, b, r)))
    P <- F[-1, -1] - F[-8, -1] - F[-1, -8] + F[-8, -8]
    expect_equal(travo:::latent_pair_moment(ck, cl, r), sum(outer(ck, cl) * P),
                 tolerance = 1e-10)
  }
})

test_that("count correlations agree with simulated counts, zero factors included", {
  m <- travo_model(c("gamma", "lnorm", "gamma"), mu = c(3, 1.5, 6), phi = c(0.4, 0.5, 0.3),
                   d = 5, Psi = rbind(c(0.8, 0), c(0.4, 0.6), c(-0.3, 0.5)),
                   Rho = rbind(0.7, 0.6), zero_row = c(1L, 2L, 0L), zero_threshold = c(0.5, 1, 0))
  s <- simulate(m, n = 2e5, seed = 11)
  # 2e5 draws: standard errors of the correlations below 0.003
  expect_lt(max(abs(count_cor(m) - cor(s$Y))), 0.015)
})

test_that("without factors the counts are uncorrelated; zero factors alone correlate them", {
  m0 <- travo_model("gamma", mu = c(2, 3), phi = 0.5, d = 4, Psi = matrix(0, 2, 1),
                    zero_prob = c(0.2, 0.4))
  expect_equal(count_cor(m0), diag(2))
  mz <- travo_model("gamma", mu = c(2, 3), phi = 0.5, d = 4, Psi = matrix(0, 2, 1),
                    Rho = rbind(0.8, 0.6), zero_threshold = c(0.3, -0.2))
  # Cov = (P(both active) - a_1 a_2) mu_1 mu_2, P(both) the bivariate normal
  # probability by integrate()
  q <- c(0.3, -0.2)
  r <- 0.8 * 0.6
  both <- integrate(function(x) dnorm(x) * pnorm((q[2] - r * x) / sqrt(1 - r^2)), -Inf, q[1],
                    rel.tol = 1e-12)$value
  a <- pnorm(q)
  v <- a * (c(2, 3) + 0.5 * c(2, 3)^2 + c(2, 3)^2) - (a * c(2, 3))^2
  expect_equal(count_cor(mz)[1, 2], (both - prod(a)) * 6 / sqrt(prod(v)), tolerance = 1e-9)
})

test_that("a fit's count associations use the site's means, by position, name or covariates", {
  data(hspider, package = "travo", envir = environment())
  Y <- hspider$abund[, c("Alopacce", "Arctlute", "Pardlugu", "Trocterr")]
  ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE, check_qmc = FALSE)
  f1 <- travo_fit(Y, d = 4, n_factors = 1, control = ctl)
  fx <- suppressWarnings(travo_fit(Y, ~ WaterCon, hspider$x, d = 4, n_factors = 1,
                                   zero = "factor", zero_formula = ~ WaterCon, control = ctl))
  # no covariates: the common means, the same at every site
  expect_equal(travo_associations(f1, "count"), travo_associations(f1, "count", site = 7))
  # the model's row of a site, with one value per outcome
  row_model <- function(fit, i) {
    m <- travo:::model_rows(fit$model, i)
    for (nm in c("mu", "zero_prob", "zero_threshold")) if (is.matrix(m[[nm]])) m[[nm]] <- drop(m[[nm]])
    m
  }
  expect_equal(travo_associations(f1, "count"), count_cor(row_model(f1, 1L)), ignore_attr = TRUE)
  C5 <- travo_associations(fx, "count", site = 5)
  expect_equal(C5, count_cor(row_model(fx, 5L)), ignore_attr = TRUE)
  expect_identical(dimnames(C5), list(colnames(Y), colnames(Y)))
  expect_equal(travo_associations(fx, "count", site = "5"), C5)
  # new covariates: means and zero thresholds from predict()
  expect_equal(travo_associations(fx, "count", newdata = hspider$x[5, , drop = FALSE]), C5)
  expect_false(isTRUE(all.equal(travo_associations(fx, "count", site = 1), C5)))
  msg_site <- paste("The fit's means differ between sites: give 'site' (a site of the fit) or",
                    "'newdata' (one row of covariates).")
  errors <- list(
    list(quote(travo_associations(fx, "count")), msg_site),
    list(quote(travo_associations(fx, "count", site = 29)),
         "'site' must be one site of the fit: a number in 1..28 or a site name."),
    list(quote(travo_associations(fx, "count", site = 1, newdata = hspider$x[1, ])),
         "Give either 'site' or 'newdata', not both."),
    list(quote(travo_associations(fx, "count", newdata = hspider$x[1:2, ])),
         "'newdata' must be a data frame of one row."),
    list(quote(travo_associations(fx, site = 1)),
         "'site' and 'newdata' apply to type = \"count\" only."),
    list(quote(plot(fx, "coef", type = "count")),
         "'type' and 'site' apply to which = \"associations\" only."),
    list(quote(plot(travo_fit(Y, d = 4, n_factors = 0, control = ctl), "associations",
                    type = "count")),
         paste("The fit has no count or zero factors, so no associations between outcomes:",
               "fit with n_factors >= 1 or zero = \"factor\".")))
  for (cs in errors) expect_error_exact(eval(cs[[1]]), cs[[2]])
  file <- tempfile(fileext = ".png")
  png(file, 600, 500)
  expect_no_warning(plot(fx, "associations", type = "count", site = 5))
  dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
})
