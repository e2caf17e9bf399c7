# Conditional Hermite pipeline: interval kernel, count cache, L0 grid, state,
# reweighting and finish, each against plain-R mathematics, and the six stages
# chained against a brute-force integral of the same model.

# ---------------------------------------------------------------- interval kernel

test_that("interval tables match pnorm differences and numerical derivatives", {
  ik <- tv("hermite_interval_kernel_cpp")
  cases <- list(
    list(Psi = matrix(c(0.3, 0, -0.5, 0.2, 0, 0.4), 3), t = qnorm((1:3) / 4)),
    list(Psi = matrix(c(0.6, 0.2), 1), t = c(-0.5)),                     # d0 = 2
    list(Psi = matrix(c(0.9, -0.1, 0.3), 1), t = c(-2, -0.3, 0.1, 1.5))  # strong loading
  )
  x <- c(-2.5, -0.7, 0, 0.4, 1.9)
  for (cs in cases) {
    d0 <- length(cs$t) + 1L
    for (threads in 1:2) {
      res <- ik(cs$Psi, x, cs$t, d0, threads)
      expect_identical(names(res), c("Psi", "r", "s", "OmegaT_list", "logOmegaT_list",
                                     "dlogOmegaT_dr_list", "dOmegaT_dr_list", "dOmegaT_dx_list"))
      expect_identical(res$Psi, cs$Psi)
      r <- sqrt(rowSums(cs$Psi^2))
      expect_equal(res$r, r)
      expect_equal(res$s, sqrt(1 - r^2))
      for (i in seq_len(nrow(cs$Psi))) {
        # values and r-derivatives in log space (the strong loading reaches deep tails,
        # where plain pnorm differences cancel); the series used below -10 is good
        # to about 1e-6 in the log
        lP <- ref_log_interval_table(r[i], x, cs$t)
        expect_equal(res$logOmegaT_list[[i]], lP, tolerance = 1e-6)
        expect_equal(res$OmegaT_list[[i]], exp(lP), tolerance = 1e-6)
        dl <- matrix(numDeriv::jacobian(function(rr) c(ref_log_interval_table(rr, x, cs$t)), r[i]), d0)
        expect_equal(res$dlogOmegaT_dr_list[[i]], dl, tolerance = 1e-6)
        expect_equal(res$dOmegaT_dr_list[[i]], dl * exp(lP), tolerance = 1e-6)
        dx <- vapply(seq_along(x), function(j)
          numDeriv::jacobian(function(xx) c(ref_interval(r[i], xx, cs$t)), x[j])[, 1],
          numeric(d0))
        expect_equal(res$dOmegaT_dx_list[[i]], dx, tolerance = 1e-8)
      }
      if (threads == 1L) one <- res else expect_identical(res, one)
    }
    expect_identical(ik(cs$Psi, x, cs$t, d0, .Machine$integer.max), one)
  }
})

test_that("interval kernel edge rows: zero row, floored s, deep tails", {
  ik <- tv("hermite_interval_kernel_cpp")
  x <- c(-1, 0.5, 2)
  t <- c(-0.4, 0.8)
  # zero row: probabilities do not depend on the node, dP/dx = 0,
  # dP/dr = phi(b)(-x) - phi(a)(-x)
  z <- ik(matrix(0, 1, 2), x, t, 3L, 2L)
  expect_equal(z$OmegaT_list[[1]], matrix(diff(pnorm(c(-Inf, t, Inf))), 3, 3))
  expect_equal(z$dOmegaT_dx_list[[1]], matrix(0, 3, 3))
  dphi <- diff(c(0, dnorm(t), 0))
  expect_equal(z$dOmegaT_dr_list[[1]], outer(dphi, -x))
  # 1 - r^2 below 1e-14: s floored at 1e-7, call succeeds
  fl <- ik(matrix(sqrt(1 - 1e-16), 1, 1), x, t, 3L, 1L)
  expect_equal(fl$s, 1e-7)
  expect_true(all(is.finite(fl$logOmegaT_list[[1]]) | fl$OmegaT_list[[1]] == 0))
  # cell (40, 41]: P underflows to 0 but logP stays finite through the upper tail
  tail <- ik(matrix(0, 1, 1), 0, c(40, 41), 3L, 1L)
  lq40 <- pnorm(40, lower.tail = FALSE, log.p = TRUE)
  lq41 <- pnorm(41, lower.tail = FALSE, log.p = TRUE)
  expect_equal(tail$logOmegaT_list[[1]][2, 1], lq40 + log1p(-exp(lq41 - lq40)), tolerance = 1e-10)
  expect_identical(tail$OmegaT_list[[1]][2, 1], 0)
  expect_identical(tail$dlogOmegaT_dr_list[[1]][2, 1], 0)
  # bounds of opposite sign whose probabilities are the same double: the floor
  tiny <- ik(matrix(0, 1, 1), 0, c(-1e-300, 1e-300), 3L, 1L)
  expect_equal(tiny$logOmegaT_list[[1]][2, 1], log(2.2250738585072014e-308))
})

test_that("interval kernel rejects malformed input with its messages", {
  ik <- tv("hermite_interval_kernel_cpp")
  P <- matrix(0.3, 2, 1)
  cases <- list(
    list(quote(ik(P, 0, numeric(0), 1L, 1L)), "hermite_interval_kernel_cpp: invalid d0/t_inner."),
    list(quote(ik(P, 0, c(0, 1), 2L, 1L)), "hermite_interval_kernel_cpp: invalid d0/t_inner."),
    list(quote(ik(P, numeric(0), 0, 2L, 1L)), "hermite_interval_kernel_cpp: invalid dimensions."),
    list(quote(ik(matrix(0, 0, 1), 0, 0, 2L, 1L)), "hermite_interval_kernel_cpp: invalid dimensions."),
    list(quote(ik(matrix(0, 1, 0), 0, 0, 2L, 1L)), "hermite_interval_kernel_cpp: invalid dimensions."),
    list(quote(ik(matrix(c(0.3, 0.8, 0, 0.6), 2), 0, 0, 2L, 1L)),
         "hermite_interval_kernel_cpp: invalid loading row."),
    list(quote(ik(matrix(c(0.3, NaN), 2), 0, 0, 2L, 1L)),
         "hermite_interval_kernel_cpp: invalid loading row.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

# ---------------------------------------------------------------- count cache

# Small random inputs for the list-taking stages: K outcomes, n rows, d cells, G nodes.
cache_inputs <- function(n = 5, d = 3, G = 4, K = 3, seed = 2) {
  set.seed(seed)
  mk <- function(r, c) matrix(runif(r * c, 0.01, 1), r, c)
  list(Iy = lapply(1:K, function(k) mk(n, d)), cy = lapply(1:K, function(k) rnorm(n)),
       I0 = lapply(1:K, function(k) mk(n, d)), c0 = lapply(1:K, function(k) rnorm(n)),
       B = lapply(1:K, function(k) mk(d, G)), E = lapply(1:K, function(k) mk(d, G) - 0.5),
       F = lapply(1:K, function(k) mk(d, G) - 0.5))
}

test_that("count cache matches plain-R mixtures, with and without zero inflation", {
  cc <- tv("hermite_count_cache_cpp")
  a <- cache_inputs()
  a$Iy[[2]][3, ] <- 0  # a row whose mixture sum is 0 takes the floor
  rows <- c(4L, 1L, 3L, 4L)
  zi <- c(FALSE, NA, TRUE)  # NA counts as zero-inflated
  for (grad in c(FALSE, TRUE)) for (threads in 1:2) {
    res <- cc(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, a$F, zi, rows, 1.7, grad, 1e-10, threads)
    expect_identical(names(res), c("logY", "dlogY", "dlogY_dx", "log0", "dlog0", "dlog0_dx"))
    for (k in 1:3) {
      expect_equal(res$logY[[k]], ref_log_mixture(a$Iy[[k]], a$B[[k]], rows, a$cy[[k]], 1.7, 1e-10))
      if (grad) {
        expect_equal(res$dlogY[[k]], ref_dlog_mixture(a$Iy[[k]], a$B[[k]], a$E[[k]], rows, 1.7))
        expect_equal(res$dlogY_dx[[k]], ref_dlog_mixture(a$Iy[[k]], a$B[[k]], a$F[[k]], rows, 1.7))
      } else {
        expect_null(res$dlogY[[k]])
        expect_null(res$dlogY_dx[[k]])
      }
      if (k == 1) {
        expect_null(res$log0[[k]]); expect_null(res$dlog0[[k]]); expect_null(res$dlog0_dx[[k]])
      } else {
        expect_equal(res$log0[[k]], ref_log_mixture(a$I0[[k]], a$B[[k]], rows, a$c0[[k]], 1.7, 1e-10))
        if (grad) {
          expect_equal(res$dlog0[[k]], ref_dlog_mixture(a$I0[[k]], a$B[[k]], a$E[[k]], rows, 1.7))
          expect_equal(res$dlog0_dx[[k]], ref_dlog_mixture(a$I0[[k]], a$B[[k]], a$F[[k]], rows, 1.7))
        } else {
          expect_null(res$dlog0[[k]])
        }
      }
    }
    expect_equal(res$logY[[2]][3, ], rep(a$cy[[2]][3] + log(1e-10), 4))
    if (threads == 1L) one <- res else expect_identical(res, one)
  }
  # the node derivative of log S, with the interval kernel's dOmegaT_dx
  ikf <- function(xx) tv("hermite_interval_kernel_cpp")(matrix(0.5, 1, 1), xx, qnorm(1:2 / 3), 3L, 1L)
  ik <- ikf(c(-1, 0.3))
  e <- cc(a$Iy[1], a$cy[1], list(), list(), ik$OmegaT_list, ik$dOmegaT_dr_list,
          ik$dOmegaT_dx_list, FALSE, 1:5, 3, TRUE, 1e-300, 1L)
  f <- function(xx) c(cc(a$Iy[1], a$cy[1], list(), list(), ikf(xx)$OmegaT_list, list(), list(),
                         FALSE, 1:5, 3, FALSE, 1e-300, 1L)$logY[[1]])
  for (j in 1:2)
    expect_equal(e$dlogY_dx[[1]][, j], c(numDeriv::jacobian(f, c(-1, 0.3)[j])), tolerance = 1e-7)
})

test_that("count cache empty inputs and errors", {
  cc <- tv("hermite_count_cache_cpp")
  a <- cache_inputs()
  e <- cc(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, a$F, c(TRUE, FALSE, TRUE), integer(0), 1, TRUE, 1e-10, 2L)
  expect_identical(dim(e$logY[[1]]), c(0L, 4L))
  expect_identical(dim(e$dlog0_dx[[3]]), c(0L, 4L))
  k0 <- cc(list(), list(), list(), list(), list(), list(), list(), logical(0), 1L, 1, TRUE, 1e-10, 2L)
  expect_identical(unname(lengths(k0)), rep(0L, 6))
  bad_B <- a$B; bad_B[[2]] <- a$B[[2]][1:2, ]
  bad_E <- a$E; bad_E[[3]] <- a$E[[3]][, 1:2]
  bad_Z <- a$I0; bad_Z[[3]] <- a$I0[[3]][1:4, ]
  z3 <- c(FALSE, FALSE, TRUE)
  cases <- list(
    list(quote(cc(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, a$F, c(TRUE, FALSE), 1L, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: zero_inflation mismatch."),
    list(quote(cc(a$Iy, a$cy, a$I0, a$c0, bad_B, a$E, a$F, z3, 1L, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: dimension mismatch."),
    list(quote(cc(a$Iy, lapply(a$cy, `[`, 1:4), a$I0, a$c0, a$B, a$E, a$F, z3, 1L, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: dimension mismatch."),
    list(quote(cc(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, a$F, z3, c(1L, 6L), 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: obs_index out of range."),
    list(quote(cc(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, a$F, z3, c(0L, 2L), 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: obs_index out of range."),
    list(quote(cc(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, a$F, z3, NA_integer_, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: obs_index out of range."),
    list(quote(cc(a$Iy, a$cy, a$I0, a$c0, a$B[1:2], a$E, a$F, z3, 1L, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: input list shorter than I_y_list."),
    list(quote(cc(a$Iy, a$cy, a$I0[1:2], a$c0, a$B, a$E, a$F, z3, 1L, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: input list shorter than I_y_list."),
    list(quote(cc(a$Iy, a$cy, a$I0, a$c0, a$B, bad_E, a$F, z3, 1L, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: dOmega shape mismatch."),
    list(quote(cc(a$Iy, a$cy, bad_Z, a$c0, a$B, a$E, a$F, z3, 1L, 1, TRUE, 1e-10, 1L)),
         "hermite_count_cache_cpp: zero-part shape mismatch."),
    list(quote(cc(list(1:3), a$cy, a$I0, a$c0, a$B, a$E, a$F, FALSE, 1L, 1, TRUE, 1e-10, 1L)),
         "Not a matrix.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
  # not read when not needed: non-zero-inflated outcomes with empty zero-part lists, grad off
  ok <- cc(a$Iy, a$cy, list(), list(), a$B, list(), list(), rep(FALSE, 3), 2L, 1, FALSE, 1e-10, 1L)
  expect_equal(ok$logY[[3]], ref_log_mixture(a$Iy[[3]], a$B[[3]], 2L, a$cy[[3]], 1, 1e-10))
})

# ---------------------------------------------------------------- L0 grid

test_that("L0 grid matches plain-R per-node log-likelihoods and weighted sums", {
  gl <- tv("hermite_grid_L0_cpp")
  a <- cache_inputs(n = 6, G = 5)
  NW <- cbind(runif(5), rnorm(5), rnorm(5), 99)  # a fourth column is ignored
  pb <- list(NULL, rep(0.6, 6), c(1, 0, 0.3, 0.8, NaN, 0.5))  # clamps at 1, 0 and NaN
  y0 <- list(NULL, c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE), c(TRUE, TRUE, FALSE, NA, TRUE, FALSE))
  zi <- c(FALSE, TRUE, TRUE)
  a$Iy[[3]][1, ] <- 0  # zero mixture: floor
  a$I0[[3]][2, ] <- 0  # observed zero with zero-part sum 0: structural zero dominates
  rows <- c(2L, 5L, 1L, 2L, 6L, 3L, 4L)
  for (grad in c(FALSE, TRUE)) for (threads in 1:2) {
    res <- gl(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, pb, y0, zi, rows, NW, 2.5, grad, 1e-8, threads)
    expect_identical(names(res), c("C0", "C1", "C2", "D0", "D1", "D2", "LH", "dLH", "FPB",
                                   "dC1_dPB", "dC2_dPB"))
    for (k in 1:3) {
      y0k <- if (is.null(y0[[k]])) NULL else !(y0[[k]] %in% FALSE)
      ref <- ref_grid_LH(a$Iy[[k]], a$I0[[k]], a$cy[[k]], a$c0[[k]], a$B[[k]], a$E[[k]],
                         pb[[k]], y0k, zi[k], rows, 2.5, 1e-8)
      expect_equal(res$LH[[k]], ref$l, tolerance = 1e-12)
      expect_equal(res$C0[, k], drop(ref$l %*% NW[, 1]))
      expect_equal(res$C1[, k], drop(ref$l %*% NW[, 2]))
      expect_equal(res$C2[, k], drop(ref$l %*% NW[, 3]))
      if (grad) {
        expect_equal(res$dLH[[k]], ref$dl, tolerance = 1e-12)
        expect_equal(res$D1[, k], drop(ref$dl %*% NW[, 2]))
      } else {
        expect_null(res$dLH[[k]])
        expect_identical(res$D0[, k], numeric(7))
      }
      expect_null(res$FPB[[k]])
    }
    expect_identical(res$dC1_dPB, matrix(0, 7, 3))
    expect_identical(res$dC2_dPB, matrix(0, 7, 3))
    if (threads == 1L) one <- res else expect_identical(res, one)
  }
  # branch probability 1 still leaves the structural-zero term log1p(-0.999999999999)
  lh <- gl(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, pb, y0, zi, 1L, NW, 2.5, FALSE, 1e-8, 1L)$LH[[3]]
  q <- 0.999999999999
  expect_equal(lh[1, ], log(q * 2.5 * drop(a$I0[[3]][1, ] %*% a$B[[3]]) * exp(a$c0[[3]][1]) + 1 - q))
  # the r-derivative is that of the per-node log-likelihood through OmegaT(r)
  g <- gh_rule(6)
  mod <- make_hermite_model(n = 4)
  LHr <- function(r, grad) {
    ik <- tv("hermite_interval_kernel_cpp")(matrix(r, 3, 1), g$x, mod$t_inner, mod$d, 1L)
    gl(mod$I_y, mod$off, mod$I_0, mod$off, ik$OmegaT_list, ik$dOmegaT_dr_list, mod$pb, mod$y0,
       mod$zi, 1:4, cbind(g$w, g$w, g$w), mod$d, grad, 1e-300, 1L)
  }
  at <- LHr(0.45, TRUE)
  for (k in 1:3)
    expect_equal(c(at$dLH[[k]]), c(numDeriv::jacobian(function(r) c(LHr(r, FALSE)$LH[[k]]), 0.45)),
                 tolerance = 1e-7)
})

test_that("L0 grid empty inputs and errors", {
  gl <- tv("hermite_grid_L0_cpp")
  a <- cache_inputs(n = 6, G = 5)
  NW <- matrix(1, 5, 3)
  pb <- rep(list(rep(0.5, 6)), 3)
  y0 <- rep(list(rep(TRUE, 6)), 3)
  zi <- c(TRUE, FALSE, TRUE)
  k0 <- gl(list(), list(), list(), list(), list(), list(), list(), list(), logical(0), 1:3, NW, 1,
           TRUE, 1e-8, 2L)
  expect_identical(dim(k0$C0), c(3L, 0L))
  expect_length(k0$LH, 0)
  bad_B <- a$B; bad_B[[2]] <- a$B[[2]][, 1:4]
  bad_p <- pb; bad_p[[3]] <- rep(0.5, 5)
  cases <- list(
    list(quote(gl(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, pb, y0, zi, 1L, NW[, 1:2], 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: invalid dimensions."),
    list(quote(gl(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, pb, y0, zi[1:2], 1L, NW, 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: invalid dimensions."),
    list(quote(gl(a$Iy, a$cy, a$I0, a$c0, bad_B, a$E, pb, y0, zi, 1L, NW, 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: Iy/Omega mismatch."),
    list(quote(gl(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, pb, y0, zi, 7L, NW, 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: obs_index out of range."),
    list(quote(gl(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, pb[1:2], y0, zi, 1L, NW, 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: input list shorter than I_y_list."),
    list(quote(gl(a$Iy, a$cy, a$I0, a$c0, a$B, a$E, bad_p, y0, zi, 1L, NW, 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: zero-part shape mismatch."),
    list(quote(gl(a$Iy, lapply(a$cy, `[`, -1), a$I0, a$c0, a$B, a$E, pb, y0, zi, 1L, NW, 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: log offset length mismatch."),
    list(quote(gl(a$Iy, a$cy, a$I0, a$c0, a$B, lapply(a$E, `[`, 1:2, ), pb, y0, zi, 1L, NW, 1, TRUE, 1e-8, 1L)),
         "hermite_grid_L0_cpp: dOmega shape mismatch.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
  # zero-part inputs of outcomes that are not zero-inflated are never read
  ok <- gl(a$Iy, a$cy, list(), list(), a$B, list(), list(), list(), rep(FALSE, 3), 1:2, NW, 1,
           FALSE, 1e-8, 1L)
  expect_equal(ok$LH[[2]], ref_log_mixture(a$Iy[[2]], a$B[[2]], 1:2, a$cy[[2]], 1, 1e-8))
})

# ---------------------------------------------------------------- state

test_that("state logbase is the Gaussian integral of the exponentiated expansion", {
  st <- tv("hermite_state_cpp")
  set.seed(3)
  for (L in 1:2) {
    Psi <- matrix(runif(3 * L, -0.6, 0.6), 3, L)
    n <- 5
    C0 <- matrix(rnorm(n * 3, -1, 0.3), n, 3)
    C1 <- matrix(rnorm(n * 3, 0, 0.4), n, 3)
    C2 <- matrix(rnorm(n * 3, -0.1, 0.1), n, 3)
    res <- st(Psi, C0, C1, C2, 1e-8, 1L)
    expect_identical(names(res), c("logbase", "mux", "varx", "mu", "Vpack"))
    expect_identical(dim(res$logbase), c(5L, 1L))
    U <- Psi / sqrt(rowSums(Psi^2))
    for (i in 1:n) {
      expect_equal(res$logbase[i], ref_logbase(Psi, C0[i, ], C1[i, ], C2[i, ]), tolerance = 1e-10)
      P <- diag(L) - 2 * crossprod(U, C2[i, ] * U)
      V <- solve(P)
      mu <- V %*% crossprod(U, C1[i, ])
      expect_equal(res$mu[i, ], drop(mu))
      expect_equal(matrix(res$Vpack[i, ], L), V)
      expect_equal(res$mux[i, ], drop(U %*% mu))
      expect_equal(res$varx[i, ], rowSums((U %*% V) * U))
    }
    expect_identical(st(Psi, C0, C1, C2, 1e-8, 2L), res)
    expect_identical(st(Psi, C0, C1, C2, 1e-8, .Machine$integer.max), res)  # bounded team
  }
})

test_that("state: zero coefficients, non-positive-definite rows and errors", {
  st <- tv("hermite_state_cpp")
  Psi <- matrix(c(0.5, 0.3, 0.1, -0.4), 2)
  z <- st(Psi, matrix(0, 3, 2), matrix(0, 3, 2), matrix(0, 3, 2), 1e-8, 2L)
  expect_equal(c(z$logbase), rep(0, 3))
  expect_equal(z$mux, matrix(0, 3, 2))
  expect_equal(z$varx, matrix(1, 3, 2))
  expect_equal(z$Vpack, matrix(c(1, 0, 0, 1), 3, 4, byrow = TRUE))
  C2 <- matrix(0, 3, 2)
  C2[2, 1] <- 5      # I - 2G not positive definite
  C1 <- matrix(0, 3, 2)
  C1[3, 2] <- Inf    # non-finite coefficient
  bad <- st(Psi, matrix(0, 3, 2), C1, C2, 1e-8, 2L)
  for (nm in names(bad)) {
    expect_true(all(is.na(bad[[nm]][2:3, ])))
    expect_false(anyNA(bad[[nm]][1, ]))
  }
  m <- matrix(0, 2, 2)
  expect_error_exact(st(matrix(c(0.5, 0.1, 0, 0), 2), m, m, m, 0.1, 1L),
                     "hermite_state_cpp: loading-row norm <= tiny_r.")
  expect_error_exact(st(matrix(c(0.5, NaN), 2), m, m, m, 1e-8, 1L),
                     "hermite_state_cpp: loading-row norm <= tiny_r.")
  expect_error_exact(st(Psi, m, m[, 1, drop = FALSE], m, 1e-8, 1L),
                     "hermite_state_cpp: coefficient matrices must be n by nrow(Psi).")
  expect_error_exact(st(Psi, matrix(0, 2, 3), matrix(0, 2, 3), matrix(0, 2, 3), 1e-8, 1L),
                     "hermite_state_cpp: coefficient matrices must be n by nrow(Psi).")
})

# ---------------------------------------------------------------- reweighting

# Plain-R correction of one (observation, outcome) pair under N(m, v).
ref_corr <- function(lh, x, w, m, v, c0, c1, c2) {
  e <- w * dnorm(x, m, sqrt(v)) / dnorm(x)
  sum(e * lh) / sum(e) - c0 - c1 * m - c2 * (m^2 + v - 1)
}

test_that("reweighting matches the moved rule and its m, v derivatives", {
  rw <- tv("hermite_reweight_cpp")
  set.seed(4)
  g <- gh_rule(20)
  n <- 4; K <- 3
  LH <- lapply(1:K, function(k) outer(rnorm(n, -2), g$x, function(a, x) a - 0.3 * x^2 + sin(x)))
  dLH <- lapply(1:K, function(k) matrix(rnorm(n * 20), n))
  gpb <- list(matrix(runif(n * 20), n), NULL, matrix(1, 2, 2))  # third has the wrong shape
  mux <- matrix(rnorm(n * K, 0, 0.5), n); varx <- matrix(runif(n * K, 0.3, 1.2), n)
  varx[2, 3] <- 1e-14                 # at most tiny_var: skipped
  mk <- function() matrix(rnorm(n * K), n)
  C0 <- mk(); C1 <- mk(); C2 <- mk(); D0 <- mk(); D1 <- mk(); D2 <- mk()
  lb <- c(-3, NaN, -2, -1)            # observation 2 skipped
  for (threads in 1:2) {
    res <- rw(LH, dLH, gpb, mux, varx, lb, C0, C1, C2, D0, D1, D2, g$x, g$w, TRUE, TRUE, 1e-12,
              threads)
    expect_identical(names(res), c("CORR", "CORR_MU", "CORR_VAR", "CORR_R", "GPB_DIRECT",
                                   "h2_logmass_max_abs", "h2_logmass_mean_abs",
                                   "h2_mass_max_error", "h2_mass_mean_error"))
    for (j in c(1, 3, 4)) for (k in 1:K) {
      f <- function(p) ref_corr(LH[[k]][j, ], g$x, g$w, p[1], p[2], C0[j, k], C1[j, k], C2[j, k])
      p0 <- c(mux[j, k], varx[j, k])
      expect_equal(res$CORR[j, k], f(p0), tolerance = 1e-12)
      expect_equal(c(res$CORR_MU[j, k], res$CORR_VAR[j, k]), numDeriv::grad(f, p0), tolerance = 1e-7)
      e <- g$w * dnorm(g$x, p0[1], sqrt(p0[2])) / dnorm(g$x)
      cr <- sum(e * dLH[[k]][j, ]) / sum(e) - D0[j, k] - p0[1] * D1[j, k] - (p0[1]^2 + p0[2] - 1) * D2[j, k]
      expect_equal(res$CORR_R[j, k], cr, tolerance = 1e-12)
      if (k == 1) expect_equal(res$GPB_DIRECT[j, 1], sum(e * gpb[[1]][j, ]) / sum(e))
    }
    expect_identical(res$CORR[2, ], numeric(3))
    expect_identical(res$GPB_DIRECT[, 2:3], matrix(0, n, 2))
    expect_identical(res$CORR[, 3][2], 0)
    # mass diagnostics over the 3 * 3 - 1 evaluated pairs
    lm <- c()
    for (j in c(1, 3, 4)) for (k in 1:K) if (!(j == 2 && k == 3))
      lm <- c(lm, log(sum(g$w * dnorm(g$x, mux[j, k], sqrt(varx[j, k])) / dnorm(g$x))))
    expect_equal(res$h2_logmass_max_abs, max(abs(lm)), tolerance = 1e-6)
    expect_equal(res$h2_logmass_mean_abs, mean(abs(lm)), tolerance = 1e-6)
    expect_equal(res$h2_mass_max_error, max(abs(expm1(lm))), tolerance = 1e-6)
    if (threads == 1L) one <- res else expect_equal(res, one, tolerance = 1e-14)
  }
  # gradient off: derivative outputs 0, GPB_DIRECT 0 by 0, dLH_list may be empty
  off <- rw(LH, list(), gpb, mux, varx, lb, C0, C1, C2, D0, D1, D2, g$x, g$w, FALSE, TRUE, 1e-12, 2L)
  expect_equal(off$CORR, one$CORR)
  expect_identical(off$CORR_MU, matrix(0, n, K))
  expect_identical(dim(off$GPB_DIRECT), c(0L, 0L))
  # nothing evaluated: means are +Inf and maxima 0; a zero weight is floored
  none <- rw(LH, list(), list(), mux, varx, rep(NA_real_, n), C0, C1, C2, D0, D1, D2, g$x,
             replace(g$w, 1, 0), FALSE, FALSE, 1e-12, 1L)
  expect_identical(unlist(none[6:9]), c(h2_logmass_max_abs = 0, h2_logmass_mean_abs = Inf,
                                         h2_mass_max_error = 0, h2_mass_mean_error = Inf))
})

test_that("reweighting errors", {
  rw <- tv("hermite_reweight_cpp")
  g <- gh_rule(5)
  m <- matrix(0.5, 2, 2)
  LH <- rep(list(matrix(0, 2, 5)), 2)
  cases <- list(
    list(quote(rw(LH[1], LH, list(), m, m, c(0, 0), m, m, m, m, m, m, g$x, g$w, TRUE, FALSE, 0, 1L)),
         "hermite_reweight_cpp: LH_list length != k."),
    list(quote(rw(LH, LH, list(), m, m, c(0, 0), m, m, m, m, m, m, g$x, g$w[-1], TRUE, FALSE, 0, 1L)),
         "hermite_reweight_cpp: herm_x/herm_w size mismatch."),
    list(quote(rw(list(LH[[1]], matrix(0, 2, 4)), LH, list(), m, m, c(0, 0), m, m, m, m, m, m, g$x,
                  g$w, TRUE, FALSE, 0, 1L)), "hermite_reweight_cpp: LH dimension mismatch."),
    list(quote(rw(LH, list(LH[[1]], NULL), list(), m, m, c(0, 0), m, m, m, m, m, m, g$x, g$w, TRUE,
                  FALSE, 0, 1L)), "hermite_reweight_cpp: missing dLH."),
    list(quote(rw(LH, LH[1], list(), m, m, c(0, 0), m, m, m, m, m, m, g$x, g$w, TRUE, FALSE, 0, 1L)),
         "hermite_reweight_cpp: missing dLH."),
    list(quote(rw(LH, list(LH[[1]], matrix(0, 1, 5)), list(), m, m, c(0, 0), m, m, m, m, m, m, g$x,
                  g$w, TRUE, FALSE, 0, 1L)), "hermite_reweight_cpp: dLH dimension mismatch."),
    list(quote(rw(LH, LH, list(), m, m[, 1, drop = FALSE], c(0, 0), m, m, m, m, m, m, g$x, g$w,
                  TRUE, FALSE, 0, 1L)),
         "hermite_reweight_cpp: state and coefficient matrices must be n by k."),
    list(quote(rw(LH, LH, list(), m, m, 0, m, m, m, m, m, m, g$x, g$w, TRUE, FALSE, 0, 1L)),
         "hermite_reweight_cpp: state and coefficient matrices must be n by k."),
    list(quote(rw(LH, LH, list(1:3), m, m, c(0, 0), m, m, m, m, m, m, g$x, g$w, TRUE, TRUE, 0, 1L)),
         "Not a matrix.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

# ---------------------------------------------------------------- finish and the chain

test_that("the chained pipeline matches a brute-force integral and numDeriv", {
  mod <- make_hermite_model()
  loadings <- list(matrix(c(0.5, -0.4, 0.6), 3),
                   matrix(c(0.4, -0.3, 0.5, 0.2, 0.35, -0.25), 3))
  for (Psi in loadings) {
    p <- run_hermite_pipeline(Psi, mod)
    fin <- p$finish
    expect_identical(names(fin), c("log_value", "grad_Psi", "adj_c1", "adj_c2"))
    lv <- c(fin$log_value)
    expect_equal(lv, c(p$state$logbase) + rowSums(p$reweight$CORR))
    expect_equal(lv, ref_model_loglik(Psi, mod), tolerance = 1e-4)
    f <- function(v) sum(run_hermite_pipeline(matrix(v, 3), mod, grad = FALSE)$finish$log_value)
    expect_equal(c(fin$grad_Psi), numDeriv::grad(f, c(Psi)), tolerance = 1e-7)
    # the adjoints are the partial derivatives of log_value in C1 and C2
    st <- tv("hermite_state_cpp"); rwt <- tv("hermite_reweight_cpp"); fn <- tv("hermite_finish_cpp")
    g <- gh_rule(24); gr <- p$grid
    lv_c <- function(C1, C2) {
      s <- st(Psi, gr$C0, C1, C2, 1e-8, 1L)
      r <- rwt(gr$LH, list(), list(), s$mux, s$varx, s$logbase, gr$C0, C1, C2, gr$D0, gr$D1,
               gr$D2, g$x, g$w, FALSE, FALSE, 1e-12, 1L)
      c(s$logbase) + rowSums(r$CORR)
    }
    h <- 1e-6
    for (k in 1:3) {
      E <- matrix(0, mod$n, 3); E[, k] <- h
      d1 <- (lv_c(gr$C1 + E, gr$C2) - lv_c(gr$C1 - E, gr$C2)) / (2 * h)
      d2 <- (lv_c(gr$C1, gr$C2 + E) - lv_c(gr$C1, gr$C2 - E)) / (2 * h)
      expect_equal(fin$adj_c1[, k], d1, tolerance = 1e-6)
      expect_equal(fin$adj_c2[, k], d2, tolerance = 1e-6)
    }
    p2 <- run_hermite_pipeline(Psi, mod, threads = 2L)
    expect_identical(p2$finish$log_value, fin$log_value)
    expect_identical(p2$finish$adj_c1, fin$adj_c1)
    expect_equal(p2$finish$grad_Psi, fin$grad_Psi, tolerance = 1e-14)
  }
})

test_that("finish: weights, skipped observations, gradient switch and errors", {
  mod <- make_hermite_model(n = 5)
  Psi <- matrix(c(0.4, -0.3, 0.5, 0.2, 0.35, -0.25), 3)
  p <- run_hermite_pipeline(Psi, mod)
  gr <- p$grid; s <- p$state; r <- p$reweight
  fn <- tv("hermite_finish_cpp")
  call <- function(logbase = s$logbase, w = numeric(0), grad = TRUE, Psi_ = Psi, threads = 2L, CORR = r$CORR)
    fn(Psi_, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, logbase, s$mux, s$varx, s$mu, s$Vpack,
       CORR, r$CORR_MU, r$CORR_VAR, r$CORR_R, w, grad, 1e-8, threads)
  full <- call()
  # per-observation gradients by weighting one observation at a time
  per <- lapply(1:5, function(j) call(w = replace(numeric(5), j, 1))$grad_Psi)
  w <- c(2, 0, -1, NaN, 0.5)
  weighted <- call(w = w)
  expect_equal(weighted$grad_Psi, 2 * per[[1]] - per[[3]] + 0.5 * per[[5]])
  expect_identical(weighted$adj_c1, full$adj_c1)  # zero and NaN weights keep their adjoints
  expect_equal(call(w = c(1, 1))$grad_Psi, full$grad_Psi)  # wrong length: unit weights
  # a NaN logbase: NaN log_value, no gradient, zero adjoints
  nan <- call(logbase = replace(c(s$logbase), 2, NaN))
  expect_true(is.nan(nan$log_value[2]))
  expect_equal(nan$grad_Psi, full$grad_Psi - per[[2]])
  expect_identical(nan$adj_c1[2, ], numeric(3))
  off <- call(grad = FALSE)
  expect_identical(off$log_value, full$log_value)
  expect_identical(off$grad_Psi, matrix(0, 3, 2))
  expect_identical(off$adj_c2, matrix(0, 5, 3))
  expect_error_exact(call(Psi_ = replace(Psi, c(2, 5), 0)),
                     "hermite_finish_cpp: loading-row norm <= tiny_r.")
  expect_error_exact(call(logbase = c(s$logbase)[1:4]),
                     "addition: incompatible matrix dimensions: 5x1 and 4x1")
  expect_error_exact(call(CORR = r$CORR[, 1:2]),
                     "hermite_finish_cpp: coefficient and state matrices must match Psi and C0.")
  expect_error_exact(fn(Psi, gr$C0, gr$C1, gr$C2, gr$D0, gr$D1, gr$D2, s$logbase, s$mux, s$varx,
                        s$mu[, 1, drop = FALSE], s$Vpack, r$CORR, r$CORR_MU, r$CORR_VAR, r$CORR_R,
                        numeric(0), TRUE, 1e-8, 1L),
                     "hermite_finish_cpp: coefficient and state matrices must match Psi and C0.")
})

# ---------------------------------------------------------------- row blocks and the fused pipeline

test_that("count cache and grid over several row blocks: plain-R values, any thread count", {
  # 150 rows in shuffled order with repeats span three native row blocks
  set.seed(11)
  n <- 150; d <- 5; G <- 6; K <- 3
  inp <- cache_inputs(n = n, d = d, G = G, K = K, seed = 4)
  rows <- c(sample(n), 7L, 7L, 150L)
  zi <- c(FALSE, TRUE, TRUE)
  pb <- lapply(1:K, function(k) runif(n, 0.2, 0.9))
  y0 <- lapply(1:K, function(k) runif(n) < 0.3)
  g <- gh_rule(G)
  NW <- cbind(g$w, g$w * g$x, g$w * (g$x^2 - 1) / 2)
  cc <- tv("hermite_count_cache_cpp"); gl <- tv("hermite_grid_L0_cpp")
  c1 <- cc(inp$Iy, inp$cy, inp$I0, inp$c0, inp$B, inp$E, inp$F, zi, rows, 1.5, TRUE, 1e-300, 1L)
  g1 <- gl(inp$Iy, inp$cy, inp$I0, inp$c0, inp$B, inp$E, pb, y0, zi, rows, NW, 1.5, TRUE,
           1e-300, 1L)
  expect_identical(cc(inp$Iy, inp$cy, inp$I0, inp$c0, inp$B, inp$E, inp$F, zi, rows, 1.5, TRUE,
                      1e-300, 2L), c1)
  expect_identical(gl(inp$Iy, inp$cy, inp$I0, inp$c0, inp$B, inp$E, pb, y0, zi, rows, NW, 1.5,
                      TRUE, 1e-300, 2L), g1)
  for (k in 1:K) {
    expect_equal(c1$logY[[k]], ref_log_mixture(inp$Iy[[k]], inp$B[[k]], rows, inp$cy[[k]], 1.5,
                                               1e-300), tolerance = 1e-13)
    expect_equal(c1$dlogY_dx[[k]], ref_dlog_mixture(inp$Iy[[k]], inp$B[[k]], inp$F[[k]], rows, 1.5),
                 tolerance = 1e-13)
    l <- ref_log_mixture(inp$Iy[[k]], inp$B[[k]], rows, inp$cy[[k]], 1.5, 1e-300)
    if (zi[k]) {
      q <- pb[[k]][rows]
      l0 <- ref_log_mixture(inp$I0[[k]], inp$B[[k]], rows, inp$c0[[k]], 1.5, 1e-300)
      z <- y0[[k]][rows]
      l <- l + log(q)
      l[z, ] <- log(q * exp(l0) + (1 - q))[z, ]
    }
    expect_equal(g1$LH[[k]], l, tolerance = 1e-13)
    expect_equal(g1$C1[, k], drop(l %*% NW[, 2]), tolerance = 1e-13)
  }
})

test_that("fused pipeline equals the chained stages, over blocks, threads and underflow", {
  mod <- make_hermite_model(n = 140, K = 3, d = 4)
  Psi <- matrix(c(0.4, -0.3, 0.5, 0.2, 0.35, -0.25), 3)
  # a row whose likelihood underflows a double: offsets of -800 on two outcomes
  # without zero part shift its log-likelihood by -1600
  deep <- mod
  deep$off[[1]][9] <- -800
  deep$off[[2]][9] <- -800
  g <- gh_rule(24)
  pipe <- function(m, rows, grad, threads) {
    ik <- tv("hermite_interval_kernel_cpp")(Psi, g$x, m$t_inner, m$d, 1L)
    tv("hermite_pipeline_cpp")(m$I_y, m$off, m$I_0, m$off, ik$OmegaT_list, ik$dOmegaT_dr_list,
                               m$pb, m$y0, m$zi, rows, Psi, g$x, g$w, m$d, grad, 1e-300, 1e-8,
                               1e-12, threads)
  }
  for (grad in c(TRUE, FALSE)) {
    ch <- run_hermite_pipeline(Psi, mod, grad = grad)
    for (threads in 1:2) {
      f <- pipe(mod, seq_len(mod$n), grad, threads)
      expect_named(f, c("log_value", "grad_Psi", "mass_max_error", "mass_mean_error"))
      expect_identical(f$log_value, c(ch$finish$log_value))
      expect_equal(f$grad_Psi, ch$finish$grad_Psi, tolerance = 1e-13)
      expect_equal(f$mass_max_error, ch$reweight$h2_mass_max_error)
      expect_equal(f$mass_mean_error, ch$reweight$h2_mass_mean_error, tolerance = 1e-13)
    }
  }
  rows <- c(140L, 9L, 3L, 9L)
  f <- pipe(deep, rows, TRUE, 2L)
  base <- pipe(mod, rows, TRUE, 1L)
  expect_true(all(is.finite(f$log_value)))
  expect_equal(f$log_value, base$log_value - 1600 * (rows == 9L), tolerance = 1e-14)
  expect_equal(f$grad_Psi, base$grad_Psi, tolerance = 1e-12)
  expect_equal(pipe(mod, integer(0), TRUE, 2L)$log_value, numeric(0))
  ik <- tv("hermite_interval_kernel_cpp")(Psi, g$x, mod$t_inner, mod$d, 1L)
  fused_call <- function(Psi = matrix(c(0.4, -0.3, 0.5, 0.2, 0.35, -0.25), 3), rows = 1:3, w = g$w)
    tv("hermite_pipeline_cpp")(mod$I_y, mod$off, mod$I_0, mod$off, ik$OmegaT_list,
                               ik$dOmegaT_dr_list, mod$pb, mod$y0, mod$zi, rows, Psi, g$x, w,
                               mod$d, TRUE, 1e-300, 1e-8, 1e-12, 1L)
  cases <- list(
    list(quote(fused_call(Psi = Psi[1:2, ])), "hermite_pipeline_cpp: invalid dimensions."),
    list(quote(fused_call(w = g$w[-1])), "hermite_pipeline_cpp: invalid dimensions."),
    list(quote(fused_call(Psi = rbind(Psi[1:2, ], 0))), "hermite_pipeline_cpp: loading-row norm <= tiny_r."),
    list(quote(fused_call(rows = c(1L, 141L))), "hermite_pipeline_cpp: obs_index out of range."),
    list(quote(fused_call(rows = NA_integer_)), "hermite_pipeline_cpp: obs_index out of range.")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})
