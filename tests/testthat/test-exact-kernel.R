# The exact cell integrator behind cell_probs(): threads, interrupts, argument checks.

exact <- function(family, z, mu, phi = 0.5, d = 4L, vp = 2, grad = FALSE, threads = 1L, rule = NULL) {
  if (is.null(rule)) rule <- statmod::gauss.quad(20, kind = "legendre")
  tv("cell_log_exact_cpp")(family, as.integer(z), as.numeric(mu), phi, as.integer(d), vp,
                           rule$nodes, rule$weights, grad, as.integer(threads))
}

test_that("results do not depend on the number of threads", {
  z <- c(0L, 3L, 40L, 1000L, 1000000L, 2147483647L)
  mu <- c(0.5, 2, 30, 900, 2, 2e9)
  for (fam in c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")) {
    vp <- if (fam == "betaprime") 1.5 else 1
    one <- exact(fam, rep(z, 7), rep(mu, 7), vp = vp, d = 6L, grad = TRUE, threads = 1L)
    two <- exact(fam, rep(z, 7), rep(mu, 7), vp = vp, d = 6L, grad = TRUE, threads = 2L)
    expect_identical(one, two, info = fam)
    expect_true(all(is.finite(one$logP)), info = fam)
  }
})

test_that("observations sharing a shape reuse its boundaries without changing the values", {
  # with var_power = 2 all observations share one shape; singly they each build it
  z <- c(0L, 5L, 17L)
  mu <- c(1, 3, 12)
  all3 <- exact("betaprime", z, mu, grad = TRUE)
  for (i in seq_along(z)) {
    one <- exact("betaprime", z[i], mu[i], grad = TRUE)
    expect_equal(all3$logP[i, ], one$logP[1, ], tolerance = 1e-15)
    expect_equal(all3$dlogP_dmu[i, ], one$dlogP_dmu[1, ], tolerance = 1e-15)
  }
})

test_that("repeated (count, mean) pairs get the rows of their first occurrence", {
  z <- c(3L, 3L, 5L, 3L, 0L, 5L)
  mu <- c(2, 2, 2, 2.5, 2, 2)
  all <- exact("lnorm", z, mu, vp = 1, grad = TRUE)
  for (i in seq_along(z)) {
    one <- exact("lnorm", z[i], mu[i], vp = 1, grad = TRUE)
    for (el in names(one)) expect_identical(all[[el]][i, ], one[[el]][1, ], info = paste(el, i))
  }
})

test_that("argument errors are clear R errors", {
  r <- statmod::gauss.quad(20, kind = "legendre")
  cases <- list(
    list(quote(exact("poisson", 1, 2)),
         "family must be one of gamma, invgauss, lnorm, llogis, weibull, betaprime."),
    list(quote(exact("gamma", 1:2, 2)), "length(mu) must equal length(z)."),
    list(quote(exact("gamma", 1, 2, phi = 0)), "phi must be positive and finite."),
    list(quote(exact("gamma", 1, 2, phi = NaN)), "phi must be positive and finite."),
    list(quote(exact("gamma", 1, 2, d = 0L)), "d must be a positive integer."),
    list(quote(exact("lnorm", 1, 2, vp = 1.5)), "var_power must be one of 1, 2, or 3."),
    list(quote(exact("betaprime", 1, 2, vp = Inf)), "var_power must be finite."),
    list(quote(exact("gamma", -1, 2)), "z must contain nonnegative integers."),
    list(quote(exact("gamma", NA, 2)), "z must contain nonnegative integers."),
    list(quote(exact("gamma", 1, 0)), "mu must contain positive finite values."),
    list(quote(exact("gamma", 1, Inf)), "mu must contain positive finite values."),
    list(quote(exact("gamma", 1, 2, rule = list(nodes = r$nodes, weights = r$weights[-1]))),
         "gl_nodes and gl_weights must be supplied and have the same length."),
    list(quote(exact("gamma", 1, 2, rule = list(nodes = numeric(0), weights = numeric(0)))),
         "gl_nodes and gl_weights must be supplied and have the same length."),
    list(quote(exact("gamma", 1, 2, rule = list(nodes = r$nodes * 2, weights = r$weights))),
         "gl_nodes must lie in [-1, 1] and gl_weights must be positive and finite."))
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
  expect_identical(dim(exact("gamma", integer(0), numeric(0))$logP), c(0L, 4L))
})

test_that("a long call stops on an interrupt and leaves the session usable", {
  skip_on_os("windows")
  job <- parallel::mcparallel({
    # a million distinct means (no two observations share their cells): about
    # ten seconds of work, so that the interrupt after one lands mid-call
    r <- tryCatch({
      cell_probs("lnorm", rep(1000, 1e6), mu = 2 + seq_len(1e6) / 1e6, phi = 0.5, d = 8,
                 log = TRUE)
      "finished"
    }, interrupt = function(e) "interrupted")
    c(r, sum(cell_probs("gamma", 3, mu = 2, phi = 0.5, d = 4)))
  }, silent = TRUE)
  Sys.sleep(1)
  tools::pskill(job$pid, tools::SIGINT)
  res <- parallel::mccollect(job, wait = FALSE, timeout = 30)
  if (is.null(res)) tools::pskill(job$pid, tools::SIGKILL)
  expect_false(is.null(res))
  expect_identical(res[[1]][1], "interrupted")
  expect_equal(as.numeric(res[[1]][2]), dnbinom(3, size = 2, mu = 2), tolerance = 1e-14)
})

test_that("the inverse-Gaussian closed form agrees with besselK on both sides of its large-order switch", {
  # log P(z) = log(2 sqrt(lambda / 2 pi) e^(lambda / mu) / z!) + (nu / 2) log(h / g) + log K_nu(2 sqrt(g h))
  ig_ref <- function(z, mu, phi, vp) {
    lam <- mu^(3 - vp) / phi; g <- 1 + lam / (2 * mu^2); h <- lam / 2
    x <- 2 * sqrt(g * h); nu <- z - 0.5
    0.5 * log(lam / (2 * pi)) - lgamma(z + 1) + lam / mu + log(2) + (nu / 2) * (log(h) - log(g)) +
      log(besselK(x, nu, expon.scaled = TRUE)) - x
  }
  r <- statmod::gauss.quad(40, kind = "legendre")
  z <- c(999L, 1000L, 1001L, 1002L, 1500L)
  for (mu in c(800, 1000, 1300)) {
    got <- tv("I_ig_mu_phi_cpp")(z, rep(mu, length(z)), 0.5, 1L, 1L, r$nodes, r$weights, TRUE, 0, 0, 1e-300)
    ref <- vapply(z, ig_ref, 1, mu = mu, phi = 0.5, vp = 1)
    expect_equal(got[, 1], ref, tolerance = 1e-12, info = paste("mu", mu))
  }
  # a count of 2^31 - 1 returns at once (the finite sum would take minutes)
  big <- tv("I_ig_mu_phi_cpp")(2147483647L, 2e9, 0.5, 1L, 2L, r$nodes, r$weights, TRUE, 0, 0, 1e-300)
  expect_true(is.finite(big[1, 1]))
})

test_that("cells in long, nearly exponential tails keep their digits (gamma shapes far below 1)", {
  # gamma shape 2.5e-5 and 0.05: log(U / mu) has a tail of slope alpha, and the density's
  # bend near its mode is a relative alpha^2 of the whole; the closed form decides
  cases <- list(c(mu = 8000, phi = 5, vp = 3), c(mu = 2.5, phi = 20, vp = 2),
                c(mu = 1e5, phi = 0.5, vp = 3))
  for (cs in cases) for (z in c(0, 1, 1e4)) {
    got <- cell_probs("gamma", z, cs[["mu"]], cs[["phi"]], cs[["vp"]], d = 8, log = TRUE)
    ref <- ref_nb_log_cells(z, cs[["mu"]], cs[["phi"]], cs[["vp"]], 8)
    expect_lt(max(abs(got - ref) / pmax(1, abs(ref))), 1e-12)
  }
})

test_that("the Kronrod path of the 20-point rule agrees with bisection under another rule", {
  # the 20-point Gauss-Legendre rule is integrated with its tabulated Kronrod
  # extensions (15, 21 and 41 points); any other rule, here 24 points, by
  # bisection checked against its own halves: two independent quadratures
  r24 <- statmod::gauss.quad(24, kind = "legendre")
  z <- c(0L, 1L, 3L, 10L, 40L, 300L, 5000L)
  mu <- c(0.01, 0.7, 3, 25, 40, 280, 6000)
  for (fam in c("gamma", "invgauss", "lnorm", "llogis", "weibull", "betaprime")) {
    for (vp in c(1, 2, 3)) {
      for (phi in c(0.05, 1.5)) {
        a <- exact(fam, z, mu, phi = phi, d = 8L, vp = vp, grad = TRUE)
        b <- exact(fam, z, mu, phi = phi, d = 8L, vp = vp, grad = TRUE, rule = r24)
        info <- paste(fam, vp, phi)
        expect_true(all(abs(a$logP - b$logP) <= 1e-12 * pmax(1, abs(b$logP))), info = info)
        for (g in c("dlogP_dmu", "dlogP_dphi")) {
          scale <- apply(abs(b[[g]]), 1L, max)
          expect_true(all(abs(a[[g]] - b[[g]]) <= 1e-8 * scale), info = paste(info, g))
        }
      }
    }
  }
})
