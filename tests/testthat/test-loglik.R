# Fixtures: four outcomes, two count factors, gamma mixing (cell probabilities
# of the reference from pgamma, independent of the package's kernels).
fixtures <- local({
  out <- list()
  for (z in c("none", "fixed", "factor", "factor2")) {
    m <- fixture_model(z)
    Y <- simulate(m, n = 25, seed = 21)$Y
    out[[z]] <- list(model = m, Y = Y)
  }
  out
})
ref_cache <- new.env()
reference <- function(z, nodes) {
  key <- paste(z, nodes)
  if (is.null(ref_cache[[key]]))
    ref_cache[[key]] <- ref_loglik(fixtures[[z]]$model, fixtures[[z]]$Y, nodes)
  ref_cache[[key]]
}

test_that("the brute-force reference has converged at the node counts used", {
  expect_equal(reference("none", 16), reference("none", 24), tolerance = 1e-9)
  expect_equal(reference("factor", 16), reference("factor", 20), tolerance = 1e-9)
  expect_equal(reference("factor2", 10), reference("factor2", 12), tolerance = 1e-6)
})

test_that("ghq reproduces the product-grid integral to 1e-8", {
  for (z in c("none", "fixed", "factor")) {
    fx <- fixtures[[z]]
    r <- travo_loglik(fx$model, fx$Y, "ghq", control = travo_control(grid_nodes = 7))
    expect_equal(r$logLi, reference(z, 7), tolerance = 1e-8, info = z)
    expect_equal(r$logLik, sum(r$logLi))
  }
})

test_that("hermite and joint agree with the converged integral within their approximation error", {
  # Both replace each outcome's log-likelihood by a quadratic in its factor
  # projection and correct the residual to first order; with loadings of
  # norm <= 0.55 the neglected second-order terms are of order 1e-3 per
  # observation, measured here against the converged grid.
  for (z in c("none", "fixed")) {
    fx <- fixtures[[z]]
    r <- travo_loglik(fx$model, fx$Y, "hermite", control = travo_control(nodes = 24))
    expect_lt(max(abs(r$logLi - reference(z, 16))), 5e-3)
  }
  for (z in c("none", "factor")) {
    fx <- fixtures[[z]]
    r <- travo_loglik(fx$model, fx$Y, "joint", control = travo_control(nodes = 24))
    expect_lt(max(abs(r$logLi - reference(z, 16))), 5e-3)
  }
  fx <- fixtures$factor2
  r <- travo_loglik(fx$model, fx$Y, "joint", control = travo_control(nodes = 24))
  expect_lt(max(abs(r$logLi - reference("factor2", 12))), 5e-3)
})

test_that("qmc lies within its standard errors of the integral and is reproducible", {
  for (z in c("none", "fixed", "factor")) {
    fx <- fixtures[[z]]
    ctrl <- travo_control(points = 256, shifts = 10, seed = 5)
    set.seed(1)
    before <- .Random.seed
    r <- travo_loglik(fx$model, fx$Y, "qmc", control = ctrl)
    expect_identical(.Random.seed, before)
    ref <- reference(z, 16)
    expect_lt(abs(r$logLik - sum(ref)), 3 * r$se)
    expect_true(all(abs(r$logLi - ref) < 4 * r$se_i), info = z)
    r2 <- travo_loglik(fx$model, fx$Y, "qmc",
                       control = travo_control(points = 256, shifts = 10, seed = 5, threads = 2))
    expect_identical(r2$logLi, r$logLi)
  }
})

test_that("every analytic gradient matches numDeriv of the summed log-likelihood", {
  skip_if_not_installed("numDeriv")
  grad_case <- function(z, method, ctrl, tol) {
    fx <- fixtures[[z]]
    m <- fx$model
    cells <- travo_cells(m, fx$Y, ctrl)
    nP <- length(m$Psi)
    has_rho <- m$zero == "factor"
    theta0 <- c(m$Psi, if (has_rho) m$Rho)
    f <- function(th) {
      mm <- set_loadings_test(m, th, nP)
      travo_loglik(mm, fx$Y, method, control = ctrl, cells = cells)$logLik
    }
    r <- travo_loglik(m, fx$Y, method, grad = TRUE, control = ctrl, cells = cells)
    an <- c(r$grad$Psi, if (has_rho) r$grad$Rho)
    num <- numDeriv::grad(f, theta0)
    expect_equal(an, num, tolerance = tol, info = paste(z, method))
  }
  ctrl_g <- travo_control(grid_nodes = 6)
  grad_case("none", "ghq", ctrl_g, 1e-6)
  grad_case("fixed", "ghq", ctrl_g, 1e-6)
  grad_case("factor", "ghq", ctrl_g, 1e-6)
  ctrl_h <- travo_control(nodes = 16)
  grad_case("none", "hermite", ctrl_h, 1e-5)
  grad_case("fixed", "hermite", ctrl_h, 1e-5)
  grad_case("none", "joint", ctrl_h, 1e-5)
  grad_case("factor", "joint", ctrl_h, 1e-5)
  grad_case("factor2", "joint", ctrl_h, 1e-5)
})

test_that("results do not depend on the thread count beyond the grouping of sums", {
  for (cs in list(c("none", "ghq"), c("factor", "ghq"), c("fixed", "ghq"),
                  c("fixed", "hermite"), c("factor2", "joint"))) {
    fx <- fixtures[[cs[1]]]
    a <- travo_loglik(fx$model, fx$Y, cs[2], grad = TRUE, control = travo_control(grid_nodes = 5))
    b <- travo_loglik(fx$model, fx$Y, cs[2], grad = TRUE,
                      control = travo_control(grid_nodes = 5, threads = 2))
    expect_equal(b$logLi, a$logLi, tolerance = 1e-12, info = paste(cs, collapse = " "))
    expect_equal(b$grad, a$grad, tolerance = 1e-10, info = paste(cs, collapse = " "))
  }
})

test_that("block sizes change only the grouping of sums", {
  for (z in c("none", "fixed", "factor")) {
    fx <- fixtures[[z]]
    a <- travo_loglik(fx$model, fx$Y, "ghq", grad = TRUE, control = travo_control(grid_nodes = 5))
    b <- travo_loglik(fx$model, fx$Y, "ghq", grad = TRUE,
                      control = travo_control(grid_nodes = 5, block_size = 7))
    expect_equal(b$logLi, a$logLi, tolerance = 1e-13, info = z)
    expect_equal(b$grad, a$grad, tolerance = 1e-12, info = z)
  }
})

test_that("methods that cannot evaluate a model stop naming those that can", {
  fz <- fixtures$factor
  expect_error_exact(travo_loglik(fz$model, fz$Y, "hermite"),
                     "Method \"hermite\" cannot evaluate this model (it takes no zero factors); methods that can: \"ghq\", \"joint\", \"qmc\".")
  f2 <- fixtures$factor2
  expect_error_exact(travo_loglik(f2$model, f2$Y, "qmc"),
                     "Method \"qmc\" cannot evaluate this model (it takes at most one zero factor); methods that can: \"joint\".")
  ff <- fixtures$fixed
  expect_error_exact(travo_loglik(ff$model, ff$Y, "joint"),
                     "Method \"joint\" cannot evaluate this model (it takes no fixed zero probabilities); methods that can: \"hermite\", \"ghq\", \"qmc\".")
  expect_error_exact(travo_loglik(ff$model, ff$Y, "qmc", grad = TRUE),
                     "Method \"qmc\" gives no gradient; methods with a gradient for this model: \"hermite\", \"ghq\".")
  expect_error_exact(travo_loglik(ff$model, ff$Y, "ghq", control = travo_control(max_grid = 50)),
                     "Method \"ghq\" cannot evaluate this model (its product grid of 100 nodes exceeds max_grid); methods that can: \"hermite\", \"qmc\".")
  m0 <- travo_model("gamma", c(1, 2), 0.5, d = 3, Psi = matrix(c(0.5, 0), 2, 1))
  expect_identical(unname(travo_methods(m0)),
                   c("every row of Psi must be non-zero", "",
                     "every row of Psi and Rho must be non-zero", ""))
})

test_that("travo_loglik checks its data and cached cells", {
  fx <- fixtures$none
  expect_error_exact(travo_loglik(fx$model, fx$Y[, 1:3], "ghq"),
                     "'Y' must be a count matrix with K = 4 columns.")
  Yb <- fx$Y; Yb[1, 1] <- -1
  expect_error_exact(travo_loglik(fx$model, Yb, "ghq"), "'Y' must hold non-negative whole numbers.")
  cells <- travo_cells(fx$model, fx$Y)
  expect_error_exact(travo_loglik(fx$model, fx$Y[-1, ], "ghq", cells = cells),
                     "'cells' were computed for another model or data set.")
  expect_error_exact(travo_loglik(fx$model, fx$Y, "ghq", control = list(threads = 2)),
                     "'control' must come from travo_control().")
  r <- travo_loglik(fx$model, fx$Y, "ghq", grad = TRUE, cells = cells)
  out <- capture.output(print(r))
  expect_match(out[1], "travo log-likelihood")
  expect_true(any(grepl("ghq", out)) && any(grepl("Psi (4 x 2)", out, fixed = TRUE)))
  expect_equal(as.numeric(logLik(r)), r$logLik)
})
