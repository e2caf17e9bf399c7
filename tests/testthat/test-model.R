test_that("travo_model rejects bad arguments with clear messages", {
  P <- matrix(c(0.5, 0.3), 2, 1)
  cases <- list(
    list(quote(travo_model("gamma", 1, 1, Psi = matrix(c(0.8, 0.1, 0.7, 0.1), 2, 2))),
         "Every row of 'Psi' must have norm below 1."),
    list(quote(travo_model("poisson", 1, 1, Psi = P)),
         "Unknown family \"poisson\"; use one of \"gamma\", \"invgauss\", \"lnorm\", \"llogis\", \"weibull\", \"betaprime\"."),
    list(quote(travo_model(c("gamma", "lnorm", "weibull"), 1, 1, Psi = P)),
         "'family' must have length 1 or K = 2."),
    list(quote(travo_model("gamma", c(1, 2, 3), 1, Psi = P)),
         "'mu' must be an n x K matrix (K = 2) or have one value per outcome."),
    list(quote(travo_model("gamma", c(1, -2), 1, Psi = P)), "'mu' must be positive and finite."),
    list(quote(travo_model("gamma", 1, 0, Psi = P)), "'phi' must be positive and finite."),
    list(quote(travo_model("gamma", 1, 1, var_power = 1.5, Psi = P)),
         "'var_power' must be 1, 2 or 3 for every family except \"betaprime\"."),
    list(quote(travo_model("gamma", 1, 1, d = 1, Psi = P)), "'d' must be a whole number >= 2."),
    list(quote(travo_model("gamma", 1, 1, Psi = P, zero_prob = c(0.2, 1))),
         "'zero_prob' must lie in [0, 1)."),
    list(quote(travo_model("gamma", 1, 1, Psi = P, zero_prob = 0.1, Rho = matrix(0.5))),
         "Give either 'zero_prob' or 'Rho', not both."),
    list(quote(travo_model("gamma", 1, 1, Psi = P, Rho = matrix(1.2), zero_threshold = 1)),
         "Every row of 'Rho' must have norm below 1."),
    list(quote(travo_model("gamma", 1, 1, Psi = P, Rho = matrix(0.5, 2, 1),
                           zero_row = c(1, 1), zero_threshold = 1)),
         "'zero_row' must use every row of 'Rho' exactly once."),
    list(quote(travo_model("gamma", 1, 1, Psi = P, Rho = matrix(0.5), zero_row = c(2, 0),
                           zero_threshold = 1)),
         "'zero_row' must give, per outcome, a row of 'Rho' (1..1) or 0."),
    list(quote(travo_model("gamma", 1, 1, Psi = P, Rho = matrix(0.5))),
         "'zero_threshold' is required with 'Rho'."),
    list(quote(travo_model("gamma", 1, 1, Psi = P, zero_row = c(1, 0))),
         "'zero_row' and 'zero_threshold' need 'Rho'."),
    list(quote(travo_model("gamma", matrix(1, 3, 2), 1, Psi = P, zero_prob = matrix(0.1, 4, 2))),
         "'zero_prob' must be an n x K matrix or have one value per outcome.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("travo_control validates its settings", {
  cases <- list(
    list(quote(travo_control(threads = 0)), "'threads' must be a whole number >= 1."),
    list(quote(travo_control(nodes = 1)), "'nodes' must be a whole number >= 2."),
    list(quote(travo_control(shifts = 1)), "'shifts' must be a whole number >= 2."),
    list(quote(travo_control(points = 2.5)), "'points' must be a whole number >= 1."),
    list(quote(travo_control(mem_budget_mb = -1)), "'mem_budget_mb' must be a positive number."),
    list(quote(travo_control(seed = "a")), "'seed' must be NULL or one number.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
  ctrl <- travo_control(threads = 2)
  expect_identical(ctrl$threads, 2L)
})

test_that("travo_model stores a consistent description and prints it", {
  m <- travo_model(c("gamma", "lnorm", "weibull"), mu = matrix(1:6, 2, 3), phi = 0.5, d = 4,
                   Psi = matrix(c(0.6, 0.3, -0.4), 3, 1), Rho = matrix(c(0.5, 0.7), 2, 1),
                   zero_row = c(0, 2, 1), zero_threshold = c(0, 1, 0.5))
  expect_identical(m$n, 2L)
  expect_identical(m$zero, "factor")
  expect_identical(m$zero_inflated, c(FALSE, TRUE, TRUE))
  out <- capture.output(print(m))
  expect_match(out[1], "3 outcomes, 1 count factor, 4 cells, n = 2", fixed = TRUE)
  expect_true(any(grepl("log-normal", out)) && any(grepl("row 2", out)))
  expect_match(out[grep("zero part", out)], "1 zero factor on 2 outcomes", fixed = TRUE)
})

test_that("cell_probs match adaptive integration over each cell; gradients match numDeriv", {
  skip_if_not_installed("numDeriv")
  # relative accuracy per cell at the default rules (see ?cell_probs)
  tol <- c(gamma = 1e-10, invgauss = 1e-9, lnorm = 1e-8, llogis = 1e-3, weibull = 1e-4,
           betaprime = 1e-10)
  z <- c(0L, 2L, 7L)
  mu <- c(0.7, 2.5, 6)
  d <- 5L
  for (f in names(tol)) {
    for (vp in c(2, 1)) {
      phi <- if (vp == 2) 0.4 else 0.6
      ref <- t(vapply(1:3, function(i) {
        q <- c(0, travo:::family_quantile(f, seq_len(d - 1) / d, rep(mu[i], d - 1), phi, vp), Inf)
        dens <- ref_mixing_density(f, mu[i], phi, vp)
        vapply(seq_len(d), function(k)
          integrate(function(u) dpois(z[i], u) * dens(u), q[k], q[k + 1], rel.tol = 1e-12,
                    abs.tol = 0, subdivisions = 1000L)$value, 0)
      }, numeric(d)))
      P <- cell_probs(f, z, mu, phi, vp, d = d)
      expect_lt(max(abs(P / ref - 1)), tol[[f]])
      lP <- cell_probs(f, z, mu, phi, vp, d = d, log = TRUE)
      expect_equal(exp(lP), P, tolerance = 1e-10, info = f)
      g <- cell_probs(f, z, mu, phi, vp, d = d, grad = TRUE)
      expect_equal(g$prob, P, tolerance = 1e-8, info = f)
      # derivatives of the cell probabilities of observation 2 in mu and phi
      jm <- numDeriv::jacobian(function(m) cell_probs(f, z[2], m, phi, vp, d = d)[1, ], mu[2])
      jp <- numDeriv::jacobian(function(ph) cell_probs(f, z[2], mu[2], ph, vp, d = d)[1, ], phi)
      expect_equal(g$d_mu[2, ], drop(jm), tolerance = 1e-5, info = paste(f, vp, "mu"))
      expect_equal(g$d_phi[2, ], drop(jp), tolerance = 1e-5, info = paste(f, vp, "phi"))
    }
  }
})

test_that("cell_probs checks its arguments", {
  expect_error_exact(cell_probs("gamma", c(1, -1), 1, 1), "'y' must hold non-negative whole numbers.")
  expect_error_exact(cell_probs("gamma", 1:3, c(1, 2), 1), "'mu' must have length 1 or length(y).")
  expect_error_exact(cell_probs("gamma", 1, 1, 1, log = TRUE, grad = TRUE),
                     "Derivatives are returned on the natural scale; use log = FALSE with grad = TRUE.")
  expect_error_exact(cell_probs("nbinom", 1, 1, 1),
                     "'family' must be one of \"gamma\", \"invgauss\", \"lnorm\", \"llogis\", \"weibull\", \"betaprime\".")
})
