# Gauss-Hermite evaluators: ZIP block, L1 and L0 cached evaluators, observation blocks.

L1 <- function(args) do.call(tv("gh_L1_eval_cpp_cached_obsblock"), args)
L0 <- function(args, which = "gh_pm_L0_eval_cpp_cached") do.call(tv(which), args)
ZIP <- function(args) do.call(tv("gh_L0_ZIP_block_cpp"), args)
with_arg <- function(args, i, value) {
  args[i] <- list(value)
  args
}

test_that("L0 evaluators match the product-grid integral and integrate()", {
  fx <- gh_fixture(n = 7, k = 4, p = 2, d0 = 5)
  ref <- gh_L0_ref(fx$I_y_list, fx$Psi, fx$Znode_N, fx$Wnode_N, fx$t_inner)
  for (which in c("gh_pm_L0_eval_cpp_cached_legacy", "gh_pm_L0_eval_cpp_cached_obsblock")) {
    for (re in c(-1L, 1L, 3L, 10L)) {
      r <- L0(gh_L0_args(fx, rescale_every = re), which)
      expect_equal(drop(r$logLi), ref, tolerance = 1e-12)
      expect_equal(r$nll, -sum(ref), tolerance = 1e-12)
    }
  }
  # With one factor and enough nodes the grid sum is the integral over the factor.
  fx1 <- gh_fixture(n = 3, k = 3, p = 1, d0 = 3, nN = 40)
  r <- L0(gh_L0_args(fx1))
  for (i in 1:3) {
    integrand <- function(z) vapply(z, function(zz) prod(vapply(1:3, function(j)
      sum(fx1$I_y_list[[j]][i, ] * gh_pcell(fx1$Psi[j, ], matrix(zz), fx1$t_inner)), 0)), 0) *
      dnorm(z)
    expect_equal(r$logLi[i], log(integrate(integrand, -Inf, Inf, rel.tol = 1e-10)$value),
                 tolerance = 1e-6)
  }
  # Deep tails: tiny cell probabilities stay representable through the rescaling.
  fx$I_y_list <- lapply(fx$I_y_list, function(M) M * 1e-90)
  r <- L0(gh_L0_args(fx, rescale_every = 1L, threads = 2L))
  expect_equal(drop(r$logLi), ref + 4 * log(1e-90), tolerance = 1e-12)
  # rescaling only after the last outcome lets the product underflow to 0: the row
  # maximum falls back to the floor and the row sum of 0 stops the call
  expect_error_exact(L0(gh_L0_args(fx, rescale_every = 10L, threads = 2L)),
                     "GH normalization failed")
  expect_error_exact(L0(gh_L0_args(fx, rescale_every = 10L)), "GH normalization failed")
})

test_that("L0 gradient matches numDeriv and is zero without compute_grad", {
  fx <- gh_fixture(n = 9, k = 3, p = 2, d0 = 4)
  nll <- function(ps, which) {
    fx$Psi[] <- ps
    L0(gh_L0_args(fx, compute_grad = FALSE), which)$nll
  }
  for (which in c("gh_pm_L0_eval_cpp_cached_legacy", "gh_pm_L0_eval_cpp_cached_obsblock")) {
    for (th in 1:2) {
      r <- L0(gh_L0_args(fx, threads = th, block_size = 2L), which)
      expect_equal(c(r$grad_Psi), numDeriv::grad(nll, c(fx$Psi), which = which),
                   tolerance = 1e-6)
    }
  }
  r <- L0(gh_L0_args(fx, compute_grad = FALSE))
  expect_identical(r$grad_Psi, matrix(0, 3, 2))
})

test_that("L1 evaluator matches the product-grid integral and numDeriv", {
  cases <- list(
    list(zi = c(0L, 1L, 2L), p = 2), # two zero-inflation slots
    list(zi = c(1L, 0L, 1L, 1L), p = 1), # one slot shared by three outcomes
    list(zi = c(0L, 0L), p = 2), # no zero inflation: empty Rho and qpb_list
    # one zero node: zero counts are summed over the full grid, not by expansion
    list(zi = c(1L, 2L, 1L, 0L), p = 2, nB = 1L)
  )
  for (cs in cases) {
    fx <- gh_fixture(n = 8, k = length(cs$zi), p = cs$p, zi_pos = cs$zi, seed = 3,
                     nB = if (is.null(cs$nB)) 4L else cs$nB)
    ref <- gh_L1_ref(fx)
    r <- L1(gh_L1_args(fx, block_size = 3L, threads = 2L))
    expect_equal(drop(r$logLi), ref, tolerance = 1e-12)
    expect_equal(r$nll, -sum(ref), tolerance = 1e-12)
    nll_psi <- function(ps) {
      fx$Psi[] <- ps
      L1(gh_L1_args(fx, compute_grad = FALSE))$nll
    }
    expect_equal(c(r$grad_Psi), numDeriv::grad(nll_psi, c(fx$Psi)), tolerance = 1e-6)
    m <- length(fx$Rho)
    expect_identical(dim(r$grad_Rho), c(m, 1L))
    if (m > 0) {
      nll_rho <- function(rh) {
        fx$Rho <- rh
        L1(gh_L1_args(fx, compute_grad = FALSE))$nll
      }
      expect_equal(c(r$grad_Rho), numDeriv::grad(nll_rho, fx$Rho), tolerance = 1e-6)
    }
  }
  # The one-shot entry gives the identical list; no gradients means zeros of full shape.
  fx <- gh_fixture(n = 5, seed = 4)
  expect_identical(do.call(tv("gh_L1_eval_cpp_cached"), gh_L1_args(fx)), L1(gh_L1_args(fx)))
  r <- L1(gh_L1_args(fx, compute_grad = FALSE))
  expect_identical(list(r$grad_Psi, r$grad_Rho), list(matrix(0, 3, 2), matrix(0, 2, 1)))
})

test_that("L1 reads y0 flags as TRUE only, floors weights, and floors prob_floor", {
  fx <- gh_fixture(n = 6, seed = 5)
  fx$y0_list[[2]][c(1, 4)] <- NA # NA counts as a non-zero count
  r <- L1(gh_L1_args(fx))
  fx_ref <- fx
  fx_ref$y0_list[[2]][c(1, 4)] <- FALSE
  expect_equal(drop(r$logLi), gh_L1_ref(fx_ref), tolerance = 1e-12)
  # y0 given as numbers: only 1 is a zero count
  fx_num <- fx_ref
  fx_num$y0_list <- lapply(fx_ref$y0_list, as.numeric)
  expect_identical(L1(gh_L1_args(fx_num))$logLi, L1(gh_L1_args(fx_ref))$logLi)
  # a zero node weight enters as log(floor), not -Inf
  fx0 <- fx_ref
  fx0$Wnode_B[1] <- 0
  fl <- 1e-200
  r0 <- L1(gh_L1_args(fx0, prob_floor = fl))
  fx0$Wnode_B[1] <- fl
  expect_equal(drop(r0$logLi), gh_L1_ref(fx0), tolerance = 1e-12)
  # a floor of 0 or below is the smallest normal double
  expect_identical(L1(gh_L1_args(fx_ref, prob_floor = -1))$logLi,
                   L1(gh_L1_args(fx_ref, prob_floor = 2.2250738585072014e-308))$logLi)
})

test_that("per-observation values do not depend on threads or block size", {
  fx <- gh_fixture(n = 23, k = 4, p = 2, zi_pos = c(1L, 0L, 2L, 1L), seed = 6)
  base1 <- L1(gh_L1_args(fx, threads = 1L, block_size = 100L))
  base0 <- L0(gh_L0_args(fx, threads = 1L, block_size = 100L))
  for (th in 1:2) for (bs in c(-3L, 1L, 4L, 7L)) {
    r1 <- L1(gh_L1_args(fx, threads = th, block_size = bs))
    expect_identical(r1$logLi, base1$logLi)
    expect_equal(r1$nll, base1$nll, tolerance = 1e-14)
    expect_equal(r1$grad_Psi, base1$grad_Psi, tolerance = 1e-13)
    expect_equal(r1$grad_Rho, base1$grad_Rho, tolerance = 1e-13)
    for (which in c("gh_pm_L0_eval_cpp_cached_legacy", "gh_pm_L0_eval_cpp_cached_obsblock")) {
      r0 <- L0(gh_L0_args(fx, threads = th, block_size = bs), which)
      expect_identical(r0$logLi, base0$logLi)
      expect_equal(r0$nll, base0$nll, tolerance = 1e-14)
      expect_equal(r0$grad_Psi, base0$grad_Psi, tolerance = 1e-13)
    }
  }
  # same threads and blocks: bit-identical from run to run
  a <- L1(gh_L1_args(fx, threads = 2L, block_size = 3L))
  expect_identical(L1(gh_L1_args(fx, threads = 2L, block_size = 3L)), a)
})

test_that("observation blocks are sized from block_size, threads and the budget", {
  # L1 with QN = 64, QB = 32, k = 1, m = 0: W = 64 + 4096 + 192 + 16 = 4368 doubles,
  # so a 32 MiB budget over 2 threads caps blocks at floor(2^24 / 34944) = 480 rows.
  big <- gh_fixture(n = 2000, k = 1, p = 1, d0 = 2, nN = 64, nB = 32, zi_pos = 0L)
  small <- gh_fixture(n = 1000, k = 1, p = 1, d0 = 2, nN = 2, nB = 1, zi_pos = 0L)
  tiny <- gh_fixture(n = 10, k = 1, p = 1, d0 = 2, nN = 2, nB = 1, zi_pos = 0L)
  cases <- list(
    list(fx = small, th = 4L, bs = 512L, mb = 64, T = 4L, ebs = 250L, nb = 4L),
    list(fx = tiny, th = 4L, bs = 2L, mb = 64, T = 4L, ebs = 2L, nb = 5L),
    list(fx = tiny, th = 0L, bs = 0L, mb = 64, T = 1L, ebs = 1L, nb = 10L),
    list(fx = tiny, th = -5L, bs = 100L, mb = 64, T = 1L, ebs = 10L, nb = 1L),
    list(fx = big, th = 2L, bs = 100000L, mb = 32, T = 2L, ebs = 480L, nb = 5L),
    list(fx = big, th = 2L, bs = 100000L, mb = 0, T = 2L, ebs = 480L, nb = 5L),
    list(fx = big, th = 2L, bs = 100000L, mb = NaN, T = 2L, ebs = 480L, nb = 5L),
    list(fx = big, th = 2L, bs = 100000L, mb = 64, T = 2L, ebs = 960L, nb = 3L),
    list(fx = big, th = 2L, bs = 100000L, mb = Inf, T = 2L, ebs = 1000L, nb = 2L)
  )
  for (cs in cases) {
    # threads above 2 only size the blocks here: run those without gradients on
    # inputs small enough that the work is negligible
    r <- L1(gh_L1_args(cs$fx, block_size = cs$bs, threads = cs$th, mem_budget_mb = cs$mb,
                       compute_grad = FALSE))
    expect_identical(r[c("threads", "effective_block_size", "n_blocks")],
                     list(threads = cs$T, effective_block_size = cs$ebs, n_blocks = cs$nb))
  }
  # L0: cap = floor(B / T / ((k * 8) * Q)); k = 2, Q = 4096, 2 threads: 256 rows.
  grid_fx <- function(n, k, Q) {
    fx <- gh_fixture(n = n, k = k, p = 1, d0 = 2, nN = 1, zi_pos = rep(0L, k))
    fx$Znode_N <- matrix(seq(-3, 3, length.out = Q))
    fx$Wnode_N <- rep(1 / Q, Q)
    fx
  }
  fx <- grid_fx(600, 2, 4096)
  r <- L0(gh_L0_args(fx, threads = 2L, block_size = 5000L, mem_budget_mb = 0,
                     compute_grad = FALSE), "gh_pm_L0_eval_cpp_cached_obsblock")
  expect_identical(r[c("threads", "effective_block_size", "n_blocks")],
                   list(threads = 2L, effective_block_size = 256L, n_blocks = 3L))
  # legacy: the whole budget, no thread share, at least 8 rows
  r <- L0(gh_L0_args(fx, threads = 1L, block_size = 5000L, mem_budget_mb = 0,
                     compute_grad = FALSE), "gh_pm_L0_eval_cpp_cached_legacy")
  expect_identical(r$effective_block_size, 512L)
  # k * Q = 540000: the budget allows floor(2^22 / 540000) = 7 rows, raised to 8
  r <- L0(gh_L0_args(grid_fx(20, 200, 2700), threads = 1L, block_size = 50L, mem_budget_mb = 1,
                     compute_grad = FALSE), "gh_pm_L0_eval_cpp_cached_legacy")
  expect_identical(r$effective_block_size, 8L)
})

test_that("the L0 dispatcher picks the variant by threads; n = 0 and huge threads", {
  fx <- gh_fixture(n = 5, k = 2, zi_pos = c(0L, 0L))
  leg <- L0(gh_L0_args(fx, threads = 0L))
  expect_named(leg, c("nll", "logLi", "grad_Psi", "Q", "threads", "openmp",
                      "effective_block_size"))
  expect_identical(leg$threads, 1L)
  expect_identical(leg, L0(gh_L0_args(fx, threads = 1L), "gh_pm_L0_eval_cpp_cached_legacy"))
  ob <- L0(gh_L0_args(fx, threads = 2L))
  expect_named(ob, c("nll", "logLi", "grad_Psi", "Q", "threads", "openmp",
                     "effective_block_size", "n_blocks", "parallel_axis"))
  expect_identical(ob, L0(gh_L0_args(fx, threads = 2L), "gh_pm_L0_eval_cpp_cached_obsblock"))
  expect_identical(ob$parallel_axis, "observation_blocks")
  # n = 0: nothing to do, zero total and zero gradient
  fx0 <- fx
  fx0$I_y_list <- lapply(fx$I_y_list, function(M) M[0, , drop = FALSE])
  r <- L0(gh_L0_args(fx0, threads = 2L))
  expect_identical(r[c("nll", "effective_block_size", "n_blocks")],
                   list(nll = 0, effective_block_size = 1L, n_blocks = 0L))
  expect_identical(dim(r$logLi), c(0L, 1L))
  expect_identical(r$grad_Psi, matrix(0, 2, 2))
  fx1 <- gh_fixture(n = 5, seed = 11)
  fx1$I_y_list <- lapply(fx1$I_y_list, function(M) M[0, , drop = FALSE])
  fx1$I_0_list <- lapply(fx1$I_0_list, function(M) if (is.null(M)) M else M[0, , drop = FALSE])
  fx1$qpb_list <- lapply(fx1$qpb_list, function(v) v[0])
  fx1$y0_list <- lapply(fx1$y0_list, function(v) v[0])
  r <- L1(gh_L1_args(fx1, threads = 2L))
  expect_identical(r[c("nll", "grad_Psi", "grad_Rho", "n_blocks")],
                   list(nll = 0, grad_Psi = matrix(0, 3, 2), grad_Rho = matrix(0, 2, 1),
                        n_blocks = 0L))
  # A huge request is bounded (reported as the bounded team size) and, with two
  # blocks of work, never starts more than two threads.
  fx2 <- gh_fixture(n = 2, k = 2, zi_pos = c(0L, 1L))
  big <- L1(gh_L1_args(fx2, threads = .Machine$integer.max))
  expect_true(big$threads >= 2L && big$threads <= 256L)
  expect_identical(big$logLi, L1(gh_L1_args(fx2, threads = 2L))$logLi)
  big0 <- L0(gh_L0_args(fx2, threads = .Machine$integer.max))
  expect_true(big0$threads <= 256L)
  expect_identical(big0$logLi, L0(gh_L0_args(fx2, threads = 2L))$logLi)
})

test_that("normalisation failures become errors after the team", {
  fx <- gh_fixture(n = 6, seed = 7)
  # an infinite floor makes every log term infinite
  for (th in 1:2)
    expect_error_exact(L1(gh_L1_args(fx, prob_floor = Inf, threads = th)),
                       "L=1 GH normalization failed")
  fx$Wnode_N[] <- 0 # weights enter L0 unclamped: every row sum is 0
  for (which in c("gh_pm_L0_eval_cpp_cached_legacy", "gh_pm_L0_eval_cpp_cached_obsblock"))
    for (th in 1:2)
      expect_error_exact(L0(gh_L0_args(fx, threads = th), which), "GH normalization failed")
})

test_that("L1 validation messages, in order", {
  fx <- gh_fixture(n = 4, seed = 8)
  a <- gh_L1_args(fx)
  cases <- list(
    list(with_arg(a, 1, a[[1]][1:2]), "I_y_list length != k"),
    list(with_arg(a, 2, a[[2]][1:2]), "I_0_list length != k"),
    list(with_arg(a, 4, a[[4]][1:2]), "y0_list length != k"),
    list(with_arg(a, 5, a[[5]][1:2]), "zi_pos length != k"),
    list(with_arg(a, 3, a[[3]][1]), "qpb_list length != length(Rho)"),
    list(with_arg(a, 8, cbind(a[[8]], 0)), "Znode_N dimension mismatch"),
    list(with_arg(a, 9, a[[9]][-1]), "Wnode_N length mismatch"),
    list(with_arg(a, 11, a[[11]][-1]), "Wnode_B length mismatch"),
    list(with_arg(a, 13, 7L), "t_inner length mismatch"),
    list(with_arg(with_arg(a, 13, 1L), 12, numeric(0)), "d0 must be >= 2"),
    list(with_arg(with_arg(a, 10, numeric(0)), 11, numeric(0)), "GH node grids must be non-empty"),
    list(with_arg(a, 1, list(a[[1]][[1]], 1:3, a[[1]][[3]])), "Not a matrix."),
    list(with_arg(a, 1, list(a[[1]][[1]], a[[1]][[2]][, 1:2], a[[1]][[3]])),
         "I_y matrix has wrong d0"),
    list(with_arg(a, 1, list(a[[1]][[1]], a[[1]][[2]][1:3, ], a[[1]][[3]])), "I_y row mismatch"),
    list(with_arg(a, 4, list(a[[4]][[1]], a[[4]][[2]][1:3], a[[4]][[3]])), "y0 length mismatch"),
    list(with_arg(a, 5, c(0L, 3L, 2L)), "Invalid zi_pos entry"),
    list(with_arg(a, 5, c(0L, NA, 2L)), "Invalid zi_pos entry"),
    list(with_arg(a, 2, list(NULL, a[[2]][[2]][1:3, ], a[[2]][[3]])),
         "I_0 matrix dimension mismatch"),
    list(with_arg(a, 3, list(a[[3]][[1]], 1)), "qpb vector length mismatch"),
    list(with_arg(a, 6, rbind(a[[6]][1:2, ], c(0.8, 0.6))), "Invalid count-factor loading matrix"),
    list(with_arg(a, 6, rbind(a[[6]][1:2, ], c(NA, 0))), "Invalid count-factor loading matrix"),
    list(with_arg(a, 7, c(0.2, -1)), "Invalid zero-factor loading vector"),
    list(with_arg(a, 4, list(a[[4]][[1]], letters[1:4], a[[4]][[3]])),
         "Not compatible with requested type: [type=character; target=logical]."),
    # no outcome: the number of observations is undefined
    list(with_arg(with_arg(with_arg(with_arg(with_arg(a, 1, list()), 2, list()), 4, list()),
                           5, integer(0)), 6, matrix(0, 0, 2)),
         "I_y_list must hold at least one outcome")
  )
  for (cs in cases) expect_error_exact(L1(cs[[1]]), cs[[2]])
})

test_that("L0 validation messages, in order", {
  fx <- gh_fixture(n = 4, seed = 9)
  a <- gh_L0_args(fx)
  cases <- list(
    list(with_arg(a, 1, a[[1]][1:2]), "I_y_list length != k"),
    list(with_arg(a, 3, cbind(a[[3]], 0)), "Znode dimension mismatch"),
    list(with_arg(a, 4, a[[4]][-1]), "Wnode length mismatch"),
    list(with_arg(a, 6, 2L), "t_inner length mismatch"),
    list(with_arg(a, 1, list(a[[1]][[1]], "x", a[[1]][[3]])),
         "Not compatible with requested type: [type=character; target=double]."),
    list(with_arg(a, 1, list(a[[1]][[1]], a[[1]][[2]][, -1], a[[1]][[3]])),
         "I_y matrix has wrong d0"),
    list(with_arg(a, 1, list(a[[1]][[1]], a[[1]][[2]], a[[1]][[3]][-1, ])), "I_y row mismatch"),
    list(with_arg(with_arg(a, 3, matrix(0, 0, 2)), 4, numeric(0)),
         "GH node grids must be non-empty"),
    list(with_arg(a, 2, rbind(a[[2]][1:2, ], c(1, 0))), "Invalid count-factor loading matrix"),
    list(with_arg(with_arg(a, 1, list()), 2, matrix(0, 0, 2)),
         "I_y_list must hold at least one outcome")
  )
  for (which in c("gh_pm_L0_eval_cpp_cached_legacy", "gh_pm_L0_eval_cpp_cached_obsblock"))
    for (cs in cases) expect_error_exact(L0(cs[[1]], which), cs[[2]])
})

test_that("ZIP block matches plain R and numDeriv", {
  zf <- gh_zip_fixture()
  nll <- function(ps) gh_zip_ref(gh_zip_args(zf, Psi = matrix(ps, nrow(zf$Psi))))
  for (th in 1:2) {
    r <- ZIP(gh_zip_args(zf, threads = th))
    expect_named(r, c("nll", "grad_Psi", "threads_used"))
    expect_identical(r$threads_used, th)
    expect_equal(r$nll, gh_zip_ref(gh_zip_args(zf)), tolerance = 1e-12)
    expect_equal(c(r$grad_Psi), numDeriv::grad(nll, c(zf$Psi)), tolerance = 1e-6)
  }
  expect_null(ZIP(gh_zip_args(zf, compute_grad = FALSE))$grad_Psi)
  # without zero inflation the other lists are never read and may be empty
  zf0 <- gh_zip_fixture(zi = c(FALSE, FALSE, FALSE))
  a <- gh_zip_args(zf0, compute_grad = FALSE)
  a[c(2, 3, 4, 5, 6)] <- list(list())
  expect_equal(ZIP(a)$nll, gh_zip_ref(gh_zip_args(zf0)), tolerance = 1e-12)
})

test_that("ZIP block clamps, fails as +Inf and handles n = 0 and thread counts", {
  zf <- gh_zip_fixture(n = 5)
  a <- gh_zip_args(zf)
  # NaN and Inf conditional probabilities are replaced by the floor
  b <- a
  b[[1]][[1]][2, 3] <- NaN
  b[[1]][[1]][4, 1] <- Inf
  b[[2]][[3]][1, 1] <- -Inf
  b[[11]] <- 1e-3
  expect_equal(ZIP(b)$nll, gh_zip_ref(b), tolerance = 1e-12)
  expect_true(abs(ZIP(b)$nll - ZIP(a)$nll) > 1e-6)
  # zero-inflated zero count with pb = 0 contributes the factor 1
  c0 <- a
  c0[[6]][[2]][] <- TRUE
  c0[[5]][[2]][] <- 0
  c1 <- c0
  c1[[7]][2] <- FALSE
  c1[[1]][[2]][] <- 1
  expect_equal(ZIP(c0)$nll, ZIP(c1)$nll, tolerance = 1e-14)
  # one observation below the floor: the whole block fails
  for (th in 1:2) {
    d <- a
    d[[12]] <- th
    d[[8]] <- d[[8]] * 0
    expect_identical(ZIP(d), list(nll = Inf, grad_Psi = NULL, threads_used = th))
  }
  # n = 0: nothing to sum, zero gradient of full shape
  e <- a
  for (i in 1:4) e[[i]] <- lapply(e[[i]], function(M) M[0, , drop = FALSE])
  e[[5]] <- lapply(e[[5]], function(v) v[0])
  e[[6]] <- lapply(e[[6]], function(v) v[0])
  e[[12]] <- 2L
  expect_identical(ZIP(e), list(nll = 0, grad_Psi = matrix(0, 3, 2), threads_used = 1L))
  # thread counts: one observation, or threads beyond n, or a huge request
  one <- gh_zip_args(gh_zip_fixture(n = 1), threads = 2L)
  expect_identical(ZIP(one)$threads_used, 1L)
  two <- gh_zip_args(gh_zip_fixture(n = 2), threads = .Machine$integer.max)
  expect_identical(ZIP(two)$threads_used, 2L)
})

test_that("ZIP block converts non-double list elements and rejects what it cannot read", {
  zf <- gh_zip_fixture(n = 4)
  a <- gh_zip_args(zf)
  base <- ZIP(a)
  # integer and logical storage is converted, never read as doubles
  b <- a
  b[[1]][[1]] <- matrix(1L, 4, 9)
  b[[6]] <- lapply(b[[6]], as.integer)
  b[[5]][[2]] <- rep(1L, 4)
  ref <- a
  ref[[1]][[1]] <- matrix(1, 4, 9)
  ref[[5]][[2]] <- rep(1, 4)
  expect_identical(ZIP(b), ZIP(ref))
  d <- a
  d[[6]] <- lapply(d[[6]], as.numeric) # y0 as 0/1 doubles
  expect_identical(ZIP(d), base)
  short <- function(i, len) {
    x <- a
    x[[i]] <- x[[i]][seq_len(len)]
    x
  }
  cases <- list(
    list(with_arg(a, 1, list()), "Empty PNy_list."),
    list(with_arg(a, 1, list(1:3)), "Not a matrix."),
    list(with_arg(a, 8, a[[8]][-1]), "WN length does not match GH node count."),
    list(with_arg(a, 7, a[[7]][1:2]), "zero_inflation length mismatch."),
    list(with_arg(a, 1, list(a[[1]][[1]], a[[1]][[2]][-1, ], a[[1]][[3]])),
         "PNy dimension mismatch."),
    list(with_arg(a, 2, list(a[[2]][[1]], a[[2]][[2]][, -1], a[[2]][[3]])),
         "PN0 dimension mismatch."),
    list(with_arg(a, 5, list(a[[5]][[1]], a[[5]][[2]][-1], a[[5]][[3]])), "pb length mismatch."),
    list(with_arg(a, 6, list(a[[6]][[1]], a[[6]][[2]][-1], a[[6]][[3]])), "y0 length mismatch."),
    list(with_arg(a, 3, list(a[[3]][[1]], a[[3]][[2]][, -1], a[[3]][[3]])),
         "dPNy dimension mismatch."),
    list(with_arg(a, 4, list(a[[4]][[1]], a[[4]][[2]][, -1], a[[4]][[3]])),
         "dPN0 dimension mismatch."),
    list(short(2, 2), "PN0_list has no element for outcome 3 (length 2)."),
    list(short(3, 1), "dPNy_list has no element for outcome 2 (length 1)."),
    list(short(4, 2), "dPN0_list has no element for outcome 3 (length 2)."),
    list(short(5, 1), "pb_list has no element for outcome 2 (length 1)."),
    list(short(6, 0), "y0_list has no element for outcome 2 (length 0)."),
    list(with_arg(a, 5, list(a[[5]][[1]], letters[1:4], a[[5]][[3]])),
         "Not compatible with requested type: [type=character; target=double]."),
    list(with_arg(a, 9, -1L), "n_factors must be >= 0.")
  )
  for (cs in cases) expect_error_exact(ZIP(cs[[1]]), cs[[2]])
})

test_that("OpenMP info routines report the runtime", {
  i1 <- tv("gh_L1_parallel_info_cpp")()
  expect_named(i1, c("openmp", "max_threads", "parallel_axis"))
  expect_type(i1$openmp, "logical")
  expect_true(is.integer(i1$max_threads) && i1$max_threads >= 1L)
  expect_identical(i1$parallel_axis, "observation_blocks")
  i2 <- tv("gh_fast_cached_parallel_info_cpp")()
  expect_named(i2, c("openmp", "max_threads"))
  expect_identical(i2$max_threads, i1$max_threads)
})
