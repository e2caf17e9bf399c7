# Sequential conditional quasi-Monte-Carlo: genz_conditional_vorn_qmc_cpp.

test_that("the estimate approaches the brute-force log-likelihood (L = 0 and L = 1)", {
  # Over random shifts of a lattice the point-mean is an unbiased estimate of the
  # joint probability; the spread across shifts gives its standard error.
  cases <- list(list(m = 1, L = 0, d = 3), list(m = 1, L = 1, d = 4), list(m = 2, L = 1, d = 3))
  for (cs in cases) {
    M <- qmc_model(8, 3, cs$m, cs$L, cs$d, seed = 2)
    exact <- exp(qmc_bruteforce(M, nodes = 24))
    set.seed(5)
    R <- 12
    P <- sapply(seq_len(R), function(r) exp(qmc_call(M, qmc_lattice(1021, 3))))
    est <- rowMeans(P)
    se <- apply(P, 1, sd) / sqrt(R)
    info <- sprintf("m=%d L=%d d=%d", cs$m, cs$L, cs$d)
    expect_true(all(abs(est - exact) <= 5 * se), info = info)
    expect_true(all(abs(est / exact - 1) < 2e-3), info = info)
  }
})

test_that("every step of the point sequence agrees with a plain-R transcription", {
  U_edge <- function(U) {
    # uniforms on and outside the unit interval, and NaN, exercise the clamps (the
    # count draw at the upper clamp is left out: a quantile at 1 - 1e-15 turns the
    # last-bit difference between pnorm and erfc into a visible one)
    U$count[1:4, 1] <- c(0, -0.5, NaN, 1e-300)
    U$zero[1:4, 1] <- c(1, 0, NaN, -1)
    U$zero[5:6, 2] <- c(0, 1)
    U
  }
  cases <- list(
    list(m = 1, L = 0, d = 3, floor = 0, info = "L0"),
    list(m = 2, L = 1, d = 4, floor = 0, info = "L1 m2"),
    list(m = 0, L = 1, d = 2, floor = 0, info = "no count factor"),
    list(m = 1, L = 1, d = 1, floor = 0, info = "single cell"),
    list(m = 2, L = 1, d = 3, floor = 0.05, info = "floor drops points"),
    list(m = 2, L = 1, d = 3, floor = 0, edge = TRUE, info = "edge uniforms"),
    list(m = 2, L = 0, d = 3, floor = 0, zi = c(TRUE, TRUE, TRUE), info = "all zero-inflated"),
    list(m = 2, L = 1, d = 3, floor = 0, unit = TRUE, info = "loading of norm one"),
    # eight cells: the cell count fixed at compile time; boundary arguments on both
    # sides of 0.84375 and 1.25, where erfc changes its approximation
    list(m = 2, L = 1, d = 8, floor = 0, info = "eight cells L1"),
    list(m = 3, L = 0, d = 8, floor = 0, zi = c(TRUE, TRUE, FALSE), info = "eight cells L0"),
    list(m = 2, L = 1, d = 8, floor = 0.05, info = "eight cells, floor drops points")
  )
  for (cs in cases) {
    zi <- if (is.null(cs$zi)) c(TRUE, FALSE, TRUE) else cs$zi
    M <- qmc_model(5, 3, cs$m, cs$L, cs$d, zi = zi, seed = 3)
    if (isTRUE(cs$unit)) M$Psi[1, ] <- c(0.6, 0.8)
    set.seed(9)
    U <- qmc_lattice(37, 3)
    if (isTRUE(cs$edge)) U <- U_edge(U)
    expect_equal(qmc_call(M, U, prob_floor = cs$floor), qmc_reference(M, U, cs$floor),
                 tolerance = 1e-12, info = cs$info)
  }
})

test_that("a row whose joint probability underflows a double keeps its digits", {
  # Scaling the cell weights of the outcomes without zero inflation by 2^-700 scales
  # their cell masses exactly and leaves every draw as it was, so the estimate moves
  # by exactly -700 log 2 per scaled outcome, far below the smallest double.
  cases <- list(list(m = 2, L = 0, zi = c(FALSE, FALSE, FALSE)),
                list(m = 1, L = 1, zi = c(TRUE, FALSE, FALSE)),
                list(m = 3, L = 1, zi = c(FALSE, TRUE, FALSE)))
  for (cs in cases) {
    M <- qmc_model(6, 3, cs$m, cs$L, 4, zi = cs$zi, seed = 7)
    set.seed(8)
    U <- qmc_lattice(29, 3)
    deep <- M
    rows <- c(2, 5)
    for (kk in which(!cs$zi)) deep$I_y[[kk]][rows, ] <- M$I_y[[kk]][rows, ] * 2^-700
    base <- qmc_call(M, U)
    shift <- numeric(M$n)
    shift[rows] <- -700 * log(2) * sum(!cs$zi)
    got <- qmc_call(deep, U, threads = 2L)
    info <- sprintf("m=%d L=%d", cs$m, cs$L)
    expect_true(all(got[rows] < log(.Machine$double.xmin)), info = info)
    expect_equal(got, base + shift, tolerance = 1e-13, info = info)
  }
})

test_that("results are identical for every thread count", {
  M <- qmc_model(7, 3, 2, 1, 3, seed = 4)
  set.seed(1)
  U <- qmc_lattice(31, 3)
  r1 <- qmc_call(M, U, threads = 1L)
  expect_identical(qmc_call(M, U, threads = 2L), r1)
  for (th in list(0L, -3L, NA_integer_)) expect_identical(qmc_call(M, U, threads = th), r1)
  # a huge request is bounded by the number of observations
  M2 <- qmc_model(2, 3, 2, 1, 3, seed = 4)
  expect_identical(qmc_call(M2, U, threads = .Machine$integer.max), qmc_call(M2, U, threads = 1L))
})

test_that("a single cell with no zero factor gives the exact product of the margins", {
  # with d = 1 nothing depends on the latent values, so every point is exact
  M <- qmc_model(6, 3, 2, 0, 1, seed = 6)
  expect_length(M$t_inner, 0)
  exact <- vapply(seq_len(M$n), function(i) {
    sum(vapply(seq_len(M$k), function(kk) {
      if (!M$zi[kk]) return(log(M$I_y[[kk]][i, 1]))
      p <- M$pb[[kk]][i]
      if (M$y0[[kk]][i]) log(1 - p + p * M$I_0[[kk]][i, 1]) else log(p * M$I_y[[kk]][i, 1])
    }, numeric(1)))
  }, numeric(1))
  set.seed(2)
  expect_equal(qmc_call(M, qmc_lattice(16, 3)), exact, tolerance = 1e-13)
})

test_that("empty and hopeless inputs: n = 0, no usable point, no points", {
  M <- qmc_model(4, 2, 1, 1, 3, seed = 8)
  set.seed(3)
  U <- qmc_lattice(17, 2)
  base <- qmc_call(M, U)
  expect_true(all(is.finite(base)))

  # observation 2 has zero count probability in every cell of outcome 2 (not zero-inflated)
  M0 <- M
  M0$I_y[[2]][2, ] <- 0
  got <- qmc_call(M0, U)
  expect_identical(got[2], -Inf)
  expect_identical(got[-2], base[-2])

  # n = 0: an empty vector
  Me <- M
  Me$I_y <- lapply(M$I_y, function(x) x[0, , drop = FALSE])
  Me$I_0 <- lapply(M$I_0, function(x) if (is.null(x)) NULL else x[0, , drop = FALSE])
  Me$y0 <- lapply(M$y0, function(x) if (is.null(x)) NULL else x[0])
  Me$qpb <- lapply(M$qpb, function(x) if (is.null(x)) NULL else x[0])
  expect_identical(qmc_call(Me, U, threads = 2L), numeric(0))

  # d = 0: no cell can carry a count, so an outcome without zero inflation is hopeless
  Md <- M
  Md$I_y <- lapply(M$I_y, function(x) x[, 0, drop = FALSE])
  Md$I_0 <- lapply(M$I_0, function(x) if (is.null(x)) NULL else x[, 0, drop = FALSE])
  Md$t_inner <- numeric(0)
  expect_identical(qmc_call(Md, U), rep(-Inf, 4))

  # Q = 0: -Inf - log(0)
  U0 <- list(count = U$count[0, , drop = FALSE], zero = U$zero[0, , drop = FALSE])
  expect_true(all(is.nan(qmc_call(M, U0))))
})

test_that("which inputs are read depends on L and on zero inflation", {
  set.seed(4)
  U <- qmc_lattice(19, 3)
  # L = 0: qpb_list and zi_position are never read
  M <- qmc_model(4, 3, 1, 0, 3, seed = 10)
  ref <- qmc_call(M, U)
  M$qpb <- list("junk", NULL, 1:2)
  M$zi_position <- c(0L, 99L, -1L)
  expect_identical(qmc_call(M, U), ref)
  # L = 1: pb_list is never read; nor are the entries of non-zero-inflated outcomes
  M <- qmc_model(4, 3, 1, 1, 3, seed = 10)
  ref <- qmc_call(M, U)
  M$pb <- list("junk", NULL, 1:2)
  M$I_0[[2]] <- "junk"
  M$y0[2] <- list("junk")
  M$zi_position[2] <- 42L
  expect_identical(qmc_call(M, U), ref)
  # NA in zero_inflation counts as FALSE, and only TRUE in y0 marks a zero count
  M <- qmc_model(4, 3, 1, 1, 3, seed = 10)
  Mf <- M
  Mf$zi[3] <- FALSE
  Mna <- M
  Mna$zi[3] <- NA
  expect_identical(qmc_call(Mna, U), qmc_call(Mf, U))
  Mn <- M
  Mn$y0[[1]][M$y0[[1]]] <- NA
  Mf <- M
  Mf$y0[[1]][] <- FALSE
  expect_identical(qmc_call(Mn, U), qmc_call(Mf, U))
})

test_that("validation messages, in order", {
  M <- qmc_model(4, 3, 1, 1, 3, seed = 12)
  set.seed(1)
  U <- qmc_lattice(11, 3)
  cases <- list(
    list(function(X) { X$U$zero <- X$U$zero[-1, ]; X },
         "U_zero must have same Q x k dimension as U_count."),
    list(function(X) { X$U$zero <- X$U$zero[, -1]; X$M$Rho <- cbind(X$M$Rho, 1); X },
         "U_zero must have same Q x k dimension as U_count."),
    list(function(X) { X$M$Psi <- X$M$Psi[-1, , drop = FALSE]; X }, "dimension mismatch"),
    list(function(X) { X$M$I_y <- X$M$I_y[-1]; X }, "dimension mismatch"),
    list(function(X) { X$M$zi <- X$M$zi[-1]; X }, "dimension mismatch"),
    list(function(X) { X$M$zi_position <- X$M$zi_position[-1]; X$M$Rho <- cbind(X$M$Rho, 1); X },
         "dimension mismatch"),
    list(function(X) { X$M$Rho <- cbind(X$M$Rho, 1); X$M$t_inner <- 1; X },
         "This Genz kernel supports only L=0 or L=1."),
    list(function(X) { X$M$t_inner <- X$M$t_inner[-1]; X$M$I_y[[2]] <- X$M$I_y[[2]][-1, ]; X },
         "t_inner mismatch"),
    list(function(X) { X$M$I_y[[3]] <- X$M$I_y[[3]][, -1]; X$M$I_0[[1]] <- X$M$I_0[[1]][-1, ]; X },
         "VORN dimensions differ"),
    list(function(X) { X$M$I_y[[3]] <- X$M$I_y[[3]][-1, ]; X }, "I_y dimensions differ"),
    list(function(X) { X$M$y0[[3]] <- X$M$y0[[3]][-1]; X }, "VORN dimensions differ"),
    list(function(X) { X$M$qpb[[1]] <- X$M$qpb[[1]][-1]; X }, "qpb/zi_position mismatch"),
    list(function(X) { X$M$zi_position[3] <- 0L; X }, "qpb/zi_position mismatch"),
    list(function(X) { X$M$zi_position[1] <- 3L; X }, "qpb/zi_position mismatch"),
    list(function(X) { X$M$Rho <- X$M$Rho[, 0, drop = FALSE]; X$M$pb[[3]] <- 1; X },
         "pb_list length mismatch"),
    list(function(X) { X$M$I_y[[2]] <- as.vector(X$M$I_y[[2]]); X }, "Not a matrix.")
  )
  for (cs in cases) {
    X <- cs[[1]](list(M = M, U = U))
    expect_error_exact(qmc_call(X$M, X$U), cs[[2]])
  }
  # k = 0: no outcome to estimate
  e <- matrix(0, 5, 0)
  expect_error_exact(tv("genz_conditional_vorn_qmc_cpp")(e, e, matrix(0, 0, 1), matrix(0, 2, 1),
                                                          integer(0), numeric(0), list(), list(),
                                                          logical(0), list(), list(), list(), 0, 1L),
                     "At least one outcome is needed (U_count has no columns).")
})
