test_that("simulated counts follow the model's marginal probabilities", {
  # one outcome per family; zero parts on outcomes 1 (fixed) and none elsewhere
  fams <- c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")
  K <- length(fams)
  mu <- c(2, 3, 1.5, 2.5, 1, 4)
  phi <- c(0.5, 0.3, 0.6, 0.4, 0.7, 0.5)
  Psi <- cbind(seq(-0.5, 0.5, length.out = K), 0.3)
  n <- 20000L
  check_margins <- function(m, Y, p0 = rep(0, K)) {
    for (k in seq_len(K)) {
      z <- 0:6
      pr <- rowSums(cell_probs(m$family[k], z, mu[k], phi[k], m$var_power[k], m$d))
      pr <- (1 - p0[k]) * pr + p0[k] * (z == 0)
      freq <- tabulate(Y[, k] + 1L, nbins = 7L) / n
      # binomial standard errors; 4.5 of them leaves a negligible false alarm rate
      expect_true(all(abs(freq - pr) < 4.5 * sqrt(pr * (1 - pr) / n)),
                  info = paste(m$family[k], paste(round(freq - pr, 4), collapse = " ")))
    }
  }
  m <- travo_model(fams, mu, phi, c(2, 2, 1, 2, 3, 2.5), d = 6, Psi = Psi)
  check_margins(m, simulate(m, n = n, seed = 11)$Y)
  # structural zeros: fixed probabilities and a zero factor (marginal 1 - pnorm(thr))
  zp <- c(0.3, 0, 0.2, 0, 0, 0.1)
  mf <- travo_model(fams, mu, phi, 2, d = 6, Psi = Psi, zero_prob = zp)
  check_margins(mf, simulate(mf, n = n, seed = 12)$Y, zp)
  thr <- c(0.5, 0, 0, 1, 0, 0)
  mz <- travo_model(fams, mu, phi, 2, d = 6, Psi = Psi, Rho = matrix(c(0.6, -0.5), 2, 1),
                    zero_row = c(1, 0, 0, 2, 0, 0), zero_threshold = thr)
  check_margins(mz, simulate(mz, n = n, seed = 13)$Y, ifelse(thr > 0, 1 - pnorm(thr), 0))
})

test_that("simulation is internally consistent: cells, levels and dependence", {
  m <- travo_model(c("gamma", "lnorm"), c(3, 2), 0.5, d = 4, Psi = matrix(c(0.8, 0.7), 2, 1),
                   Rho = matrix(0.9), zero_row = c(1, 0), zero_threshold = 0.3)
  s <- simulate(m, n = 5000, seed = 3)
  t_in <- qnorm(1:3 / 4)
  expect_identical(s$cell, matrix(findInterval(s$latent, t_in) + 1L, 5000, 2))
  # the mixing value sits inside its cell: its gamma probability level is in ((c-1)/d, c/d)
  lev <- pgamma(s$U[, 1], shape = 3^0 / 0.5, rate = 3^-1 / 0.5)
  expect_true(all(lev > (s$cell[, 1] - 1) / 4 & lev < s$cell[, 1] / 4))
  expect_true(all(s$Y[s$structural_zero] == 0L))
  expect_false(any(s$structural_zero[, 2]))
  # latent correlation Psi_1 Psi_2 = 0.56
  expect_equal(cor(s$latent)[1, 2], 0.56, tolerance = 0.05)
})

test_that("simulate honours seed as stats::simulate does", {
  m <- travo_model("weibull", c(1, 2), 0.5, d = 3, Psi = matrix(c(0.3, 0.2), 2, 1))
  set.seed(99)
  before <- .Random.seed
  a <- simulate(m, n = 50, seed = 7)
  expect_identical(.Random.seed, before)
  b <- simulate(m, n = 50, seed = 7)
  expect_identical(a$Y, b$Y)
  expect_identical(attr(a, "seed"), structure(7, kind = as.list(RNGkind())))
  two <- simulate(m, nsim = 2, n = 50, seed = 7)
  expect_length(two, 2L)
  expect_identical(two[[1]]$Y, a$Y)
  expect_error_exact(simulate(m), "Give 'n': the model's means are per outcome.")
  mm <- travo_model("gamma", matrix(1, 10, 2), 0.5, d = 3, Psi = matrix(c(0.3, 0.2), 2, 1))
  expect_identical(dim(simulate(mm, seed = 1)$Y), c(10L, 2L))
  expect_error_exact(simulate(mm, n = 5), "The model has 10 observations.")
})
