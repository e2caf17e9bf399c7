# Observations whose probability underflows a double, the probability floor,
# and row blocks.  Gamma mixing throughout: its cell probabilities are exact at
# any count, and the reference (ref_loglik, a product Gauss-Hermite grid in log
# space with log cells from pgamma tails) is independent of the package.

uf_models <- local({
  Psi <- matrix(c(0.5, 0.4, 0.3, 0.2, -0.3, 0.4), 3, 2)
  mu <- c(2, 3, 1.5)
  list(none = travo_model("gamma", mu, 0.5, d = 4, Psi = Psi),
       fixed = travo_model("gamma", mu, 0.5, d = 4, Psi = Psi, zero_prob = c(0.2, 0, 0.3)),
       factor = travo_model("gamma", mu, 0.5, d = 4, Psi = Psi, Rho = matrix(c(0.5, -0.4), 2, 1),
                            zero_row = c(1, 0, 2), zero_threshold = c(0.8, 0, 1)))
})
# Outcomes 1 and 3 carry the zero part.  Rows: every count 400, 1000 or 1e6
# (log-likelihoods -8e2 to -2e6), a huge count beside zeros of a zero-inflated
# and of a plain outcome, and an ordinary row.
uf_rows <- c("400s", "1000s", "1e6s", "1000-0-0", "0-1e6-0", "ordinary")
uf_Y <- matrix(as.integer(c(400, 400, 400, 1000, 1000, 1000, 1e6, 1e6, 1e6,
                            1000, 0, 0, 0, 1e6, 0, 2, 0, 5)), ncol = 3, byrow = TRUE)
uf_grid <- 12L
uf_ref <- lapply(uf_models, ref_loglik, Y = uf_Y, nodes = uf_grid)

test_that("the log-space references are exact for huge counts", {
  z <- c(0, 3, 400, 1e6)
  lc <- ref_gamma_cells(z, rep(2, 4), 0.5, 4, log = TRUE)
  expect_equal(lc[1:2, ], log(ref_gamma_cells(z[1:2], rep(2, 2), 0.5, 4)), tolerance = 1e-13)
  # cells add up to the negative binomial at every count
  expect_equal(apply(lc, 1, function(l) max(l) + log(sum(exp(l - max(l))))),
               dnbinom(z, size = 2, mu = 2, log = TRUE), tolerance = 1e-13)
  # the grid has converged at the size used, so the rows have finite exact values
  for (zp in names(uf_models))
    expect_equal(uf_ref[[zp]], ref_loglik(uf_models[[zp]], uf_Y, 24), tolerance = 1e-10, info = zp)
})

test_that("every method evaluates rows whose probability underflows, for every zero part", {
  cases <- subset(expand.grid(method = travo_methods_all, zero = names(uf_models),
                              stringsAsFactors = FALSE),
                  mapply(function(me, zp) !nzchar(travo_methods(uf_models[[zp]])[[me]]), method, zero))
  expect_identical(nrow(cases), 10L)   # hermite: none, fixed; joint: none, factor; ghq, qmc: all
  ctrl <- travo_control(grid_nodes = uf_grid, seed = 3)
  ghq <- lapply(uf_models, function(m) travo_loglik(m, uf_Y, "ghq", control = ctrl)$logLi)
  for (i in seq_len(nrow(cases))) {
    me <- cases$method[i]
    zp <- cases$zero[i]
    ref <- uf_ref[[zp]]
    r <- travo_loglik(uf_models[[zp]], uf_Y, me, control = ctrl)
    info <- paste(me, zp, uf_rows)
    expect_true(all(is.finite(r$logLi)), info = paste(me, zp))
    if (me == "ghq") {
      # the same grid: agreement to rounding, relative to each row's value
      expect_true(all(abs(r$logLi - ref) <= 1e-10 * abs(ref)), info = info)
    } else if (me == "qmc") {
      expect_true(all(abs(r$logLi - ref) < 4 * r$se_i), info = info)
    } else {
      # the Hermite surrogates keep their ordinary approximation error
      expect_true(all(abs(r$logLi - ghq[[zp]]) < 5e-3), info = info)
    }
  }
})

test_that("ghq gradients on underflowing rows are the derivatives of the log-likelihood", {
  skip_if_not_installed("numDeriv")
  # the row scaling leaves the loading gradients as they are; the 1e6 row makes
  # the sum about -5e5, whose rounding (~1e-10) calls for wider numDeriv steps
  Y <- uf_Y[c(1, 4, 5), ]
  ctrl <- travo_control(grid_nodes = 8)
  for (zp in names(uf_models)) {
    m <- uf_models[[zp]]
    cells <- travo_cells(m, Y)
    nP <- length(m$Psi)
    has_rho <- m$zero == "factor"
    f <- function(th) travo_loglik(set_loadings_test(m, th, nP), Y, "ghq", control = ctrl,
                                   cells = cells)$logLik
    r <- travo_loglik(m, Y, "ghq", grad = TRUE, control = ctrl, cells = cells)
    num <- numDeriv::grad(f, c(m$Psi, if (has_rho) m$Rho), method.args = list(d = 1e-2, r = 4))
    expect_equal(c(r$grad$Psi, if (has_rho) r$grad$Rho), num, tolerance = 1e-6, info = zp)
  }
})

test_that("prob_floor must lie in (0, 1e-100]", {
  msg <- "'prob_floor' must be a number in (0, 1e-100]."
  for (bad in list(1, 0.5, 1e-99, 0, 0L, -1e-300, NA, NA_real_, NaN, Inf, "1e-300", TRUE,
                   numeric(0), c(1e-300, 1e-200), list(1e-300)))
    expect_error_exact(travo_control(prob_floor = bad), msg)
  for (ok in c(1e-100, 1e-300, 5e-324))
    expect_identical(travo_control(prob_floor = ok)$prob_floor, ok)
})

test_that("row blocks cover the observations in order within their size bounds", {
  bl <- function(n, work, limit, ...) {
    ctrl <- travo_control()
    ctrl$max_block_work <- limit
    travo:::block_rows(n, work, ctrl, ...)
  }
  cases <- list(list(n = 10, work = 3, limit = 7, sizes = c(2, 2, 2, 2, 2)),
                list(n = 10, work = 3, limit = 9, sizes = c(3, 3, 3, 1)),
                list(n = 10, work = 50, limit = 7, sizes = rep(1, 10)),
                list(n = 10, work = 3, limit = 30, sizes = 10),
                list(n = 10, work = 3, limit = 30, max_rows = 4, sizes = c(4, 4, 2)),
                list(n = 10, work = 3, limit = 3, min_rows = 4, sizes = c(4, 4, 2)),
                list(n = 0, work = 3, limit = 7, sizes = 0))
  for (cs in cases) {
    b <- bl(cs$n, cs$work, cs$limit, max_rows = if (is.null(cs$max_rows)) Inf else cs$max_rows,
            min_rows = if (is.null(cs$min_rows)) 1 else cs$min_rows)
    expect_identical(lengths(b), as.integer(cs$sizes))
    expect_identical(unlist(b), seq_len(cs$n))
  }
  # the default bound: 2e7 units, e.g. 2000 observations of 10 outcomes on 1000 nodes
  expect_length(travo:::block_rows(2000, 1e4, travo_control()), 1L)
  expect_length(travo:::block_rows(2001, 1e4, travo_control()), 2L)
})

test_that("evaluation in row blocks gives the one-block results", {
  Y <- rbind(uf_Y, simulate(uf_models$none, n = 9, seed = 4)$Y)
  for (zp in names(uf_models)) {
    m <- uf_models[[zp]]
    sup <- travo_methods(m)
    for (me in names(sup)[!nzchar(sup)]) {
      ctrl <- travo_control(grid_nodes = 6, nodes = 12, points = 64, shifts = 4, seed = 2)
      tiny <- travo_control(grid_nodes = 6, nodes = 12, points = 64, shifts = 4, seed = 2,
                            block_size = 1)
      tiny$max_block_work <- 1    # one observation per native call
      g <- me != "qmc"
      a <- travo_loglik(m, Y, me, grad = g, control = ctrl)
      b <- travo_loglik(m, Y, me, grad = g, control = tiny)
      info <- paste(me, zp)
      expect_identical(b$logLi, a$logLi, info = info)
      expect_equal(b$grad, a$grad, tolerance = 1e-12, info = info)
      expect_identical(b$se_i, a$se_i, info = info)
      expect_equal(b$se, a$se, tolerance = 1e-12, info = info)
      if (!is.null(a$diagnostics$mass_max_error))
        expect_identical(b$diagnostics$mass_max_error, a$diagnostics$mass_max_error, info = info)
      if (!is.null(a$diagnostics$blocks)) expect_identical(b$diagnostics$blocks, nrow(Y))
    }
  }
})
