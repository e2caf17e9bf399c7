# The family and method tables against what they claim.

test_that("each family's quantile function has mean mu and variance phi * mu^var_power", {
  for (f in names(family_table)) {
    vps <- family_table[[f]]$var_powers
    for (vp in if (is.null(vps)) c(1.5, 2.5) else vps) {
      mu <- 2
      phi <- 0.3
      q <- function(v) family_table[[f]]$quantile(v, rep(mu, length(v)), phi, vp)
      m1 <- stats::integrate(q, 0, 1, rel.tol = 1e-10)$value
      m2 <- stats::integrate(function(v) q(v)^2, 0, 1, rel.tol = 1e-10)$value
      expect_equal(m1, mu, tolerance = 1e-8, info = paste(f, vp))
      expect_equal(m2 - m1^2, phi * mu^vp, tolerance = 1e-8, info = paste(f, vp))
    }
  }
})

test_that("the method table lists travo_loglik()'s methods and tells which give a gradient", {
  expect_identical(names(method_table), eval(formals(travo_loglik)$method))
  m <- fixture_model("none", p = 1L)
  Y <- simulate(m, n = 10, seed = 3)$Y
  expect_true(all(travo_methods(m) == ""))
  for (meth in names(method_table)) {
    if (method_table[[meth]]$gradient) {
      g <- travo_loglik(m, Y, meth, grad = TRUE, control = travo_control(seed = 1))$grad$Psi
      expect_identical(dim(g), dim(m$Psi), info = meth)
    } else {
      expect_error(travo_loglik(m, Y, meth, grad = TRUE), "gives no gradient", info = meth)
    }
  }
})
