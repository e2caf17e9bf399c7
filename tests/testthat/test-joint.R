# Joint Hermite evaluator and its fast entry points.

jh <- tv("joint_hermite_cpp")

# Exactly quadratic conditional log-probabilities: outcome k contributes
# alpha + beta x + gamma x^2 with x = Psi_k'Z, i.e. in its count latent u = x / a_k
# the per-node input is alpha + beta a u + gamma a^2 u^2.  The Gaussian integral
# is exp(sum alpha + b'H^{-1}b / 2) / sqrt(det H), b = sum beta Psi_k,
# H = I - 2 sum gamma Psi_k Psi_k'.
quad_model <- function(n, Psi, seed = 3) {
  set.seed(seed)
  K <- nrow(Psi)
  list(al = matrix(runif(n * K, -3, -1), n, K), be = matrix(rnorm(n * K, 0, 0.6), n, K),
       ga = matrix(runif(n * K, -0.4, 0.2), n, K))
}
quad_inputs <- function(qm, Psi, x) {
  a <- sqrt(rowSums(Psi^2))
  k_seq <- seq_len(nrow(Psi))
  list(l = lapply(k_seq, function(k) qm$al[, k] + outer(qm$be[, k] * a[k], x) +
                                      outer(qm$ga[, k] * a[k]^2, x^2)),
       dn = lapply(k_seq, function(k) outer(qm$be[, k], x) + outer(2 * qm$ga[, k] * a[k], x^2)),
       du = lapply(k_seq, function(k) qm$be[, k] * a[k] + outer(2 * qm$ga[, k] * a[k]^2, x)))
}
quad_closed <- function(qm, Psi) {
  vapply(seq_len(nrow(qm$al)), function(i) {
    b <- colSums(qm$be[i, ] * Psi)
    H <- diag(ncol(Psi)) - 2 * crossprod(Psi, qm$ga[i, ] * Psi)
    sum(qm$al[i, ]) + 0.5 * sum(b * solve(H, b)) - 0.5 * determinant(H)$modulus
  }, 0)
}

test_that("an exactly quadratic model is integrated exactly, with its exact gradient", {
  gh <- statmod::gauss.quad.prob(20, "normal")
  cases <- list(list(Q = 1, L = 0), list(Q = 3, L = 0), list(Q = 2, L = 1))
  for (cs in cases) {
    n <- 6
    K <- 3
    set.seed(cs$Q)
    Psi <- matrix(runif(K * cs$Q, 0.2, 0.45) * sample(c(-1, 1), K * cs$Q, TRUE), K, cs$Q)
    qm <- quad_model(n, Psi)
    inp <- quad_inputs(qm, Psi, gh$nodes)
    nul <- vector("list", K)
    Rho <- matrix(0, 0, 0)
    zi <- integer(K)
    l0 <- dl0 <- y0 <- qpb <- nul
    if (cs$L > 0) {
      # Outcome 1 is zero-inflated with a threshold so deep that the structural
      # zero has probability 1e-12: its log-probability stays quadratic in u and
      # constant in v, and for observed zeros log P(0 | u) is the same quadratic.
      Rho <- matrix(0.4, 1, 1)
      zi[1] <- 1L
      l0[[1]] <- inp$l[[1]]
      dl0 <- list(inp$dn[[1]], NULL, NULL)
      y0[[1]] <- rep(c(TRUE, FALSE), length.out = n)
      qpb[[1]] <- rep(40, n)
    }
    args <- list(inp$l, inp$dn, inp$du, l0, dl0, list(inp$du[[1]], NULL, NULL), y0, qpb,
                 Psi, Rho, zi, gh$nodes, gh$weights, TRUE, 1e-300, 1L)
    r <- do.call(jh, args)
    expect_equal(r$log_value, quad_closed(qm, Psi), tolerance = 1e-10, info = paste(cs))
    expect_lt(r$mass_max_error, 1e-8)
    num <- numDeriv::grad(function(p) sum(quad_closed(qm, matrix(p, K))), c(Psi))
    expect_equal(c(r$grad_Psi), num, tolerance = 1e-7, info = paste(cs))
    if (cs$L > 0) expect_equal(c(r$grad_Rho), 0, tolerance = 1e-10)
  }
})

test_that("log_value matches a brute-force product grid on realistic small models", {
  # Loadings are at most 0.45 in size, so each outcome's log-probability departs
  # only mildly from a quadratic in (u, v); the first-order correction then leaves
  # an error of the order of the squared departure, about 1e-3 at the most.  The
  # factors themselves move the log-likelihood by much more than that, as the
  # comparison with the independence model (all loadings zero) shows.
  for (cs in list(c(1, 0), c(2, 0), c(1, 1), c(2, 1))) {
    m <- jh_model(n = 8, K = 3, Q = cs[1], L = cs[2], seed = 10 + sum(cs))
    r <- jh_call(jh_args(m))
    ref <- jh_brute(m)
    indep <- jh_brute(m, Psi = m$Psi * 1e-6, Rho = if (cs[2]) m$Rho * 1e-6 else m$Rho)
    expect_lt(max(abs(r$log_value - ref)), 3e-3)
    expect_lt(max(abs(r$log_value - ref)), 0.05 * max(abs(indep - ref)))
    expect_lt(r$mass_max_error, 1e-6)
    expect_lte(r$mass_mean_error, r$mass_max_error)
  }
})

test_that("grad_Psi and grad_Rho are the derivatives of the summed log_value", {
  # The fifth case has two zero-inflated outcomes on two zero factors, so that the
  # posterior couples count and zero latents of different outcomes; in the last
  # two outcomes share one row of Rho.
  cases <- list(list(Q = 1, L = 0, zi = rep(0L, 3), seed = 21),
                list(Q = 2, L = 0, zi = rep(0L, 3), seed = 22),
                list(Q = 1, L = 1, zi = c(1L, 0L, 0L), seed = 22),
                list(Q = 2, L = 1, zi = c(1L, 0L, 0L), seed = 23),
                list(Q = 2, L = 2, zi = c(1L, 2L, 0L), seed = 30),
                list(Q = 1, L = 1, zi = c(1L, 1L, 0L), seed = 31))
  for (cs in cases) {
    m <- jh_model(n = 6, K = 3, Q = cs$Q, L = cs$L, zi = cs$zi, seed = cs$seed)
    r <- jh_call(jh_args(m))
    f <- function(p) {
      Psi <- matrix(p[seq_along(m$Psi)], nrow(m$Psi))
      Rho <- if (length(m$Rho)) matrix(p[-seq_along(m$Psi)], nrow(m$Rho)) else m$Rho
      sum(jh_call(jh_args(m, Psi, Rho, grad = FALSE))$log_value)
    }
    num <- numDeriv::grad(f, c(m$Psi, m$Rho))
    expect_equal(c(r$grad_Psi, r$grad_Rho), num, tolerance = 1e-6, info = paste(cs[1:2]))
    expect_identical(dim(r$grad_Rho), dim(m$Rho))
  }
})

test_that("a rotation of the zero factors changes nothing", {
  # Two zero-inflated outcomes on one zero factor, and the same model with that
  # factor spread over two factors along a unit direction (c, s): the zero latents
  # are the same random variables, so values agree to rounding and the gradient
  # with respect to the two-column Rho, taken along (c, s), is the one-column one.
  m1 <- jh_model(n = 5, K = 3, Q = 2, L = 1, zi = c(1L, 2L, 0L), seed = 4)
  m1$Rho <- matrix(c(0.45, 0.35), 2, 1)
  m2 <- m1
  m2$L <- 2
  m2$Rho <- cbind(m1$Rho * cos(0.6), m1$Rho * sin(0.6))
  r1 <- jh_call(jh_args(m1))
  r2 <- jh_call(jh_args(m2))
  expect_equal(r2$log_value, r1$log_value, tolerance = 1e-12)
  expect_equal(r2$grad_Psi, r1$grad_Psi, tolerance = 1e-10)
  expect_equal(r2$grad_Rho %*% c(cos(0.6), sin(0.6)), r1$grad_Rho, tolerance = 1e-10)
})

test_that("failing observations get -Inf and leave the others untouched", {
  m <- jh_model(n = 6, K = 3, Q = 2, L = 1, seed = 5)
  args <- jh_args(m)
  base <- jh_call(args)
  # A log-probability 0.8 u^2 makes H = I - 1.6 psi psi' indefinite for obs. 3.
  bad <- args
  bad$logPy_list[[2]][3, ] <- 0.8 * args$herm_x^2
  r <- jh_call(bad)
  expect_identical(r$log_value[3], -Inf)
  expect_identical(r$log_value[-3], base$log_value[-3])
  # The gradient drops exactly that observation's contribution.
  keep <- jh_call(jh_args(within(m, {
    n <- 5; y <- y[-3, ]; Iy <- lapply(Iy, function(M) M[-3, ]); I0 <- lapply(I0, function(M) M[-3, ])
    qpb <- lapply(qpb, function(q) q[-3])
  })))
  expect_equal(r$grad_Psi, keep$grad_Psi, tolerance = 1e-12)
  expect_equal(r$grad_Rho, keep$grad_Rho, tolerance = 1e-12)

  # A NaN input makes only its own observation fail.
  nan <- args
  nan$logPy_list[[3]][2, 5] <- NaN
  r <- jh_call(nan)
  expect_identical(r$log_value[2], -Inf)
  expect_identical(r$log_value[-2], base$log_value[-2])

  # An observed zero whose count branch is impossible at every node still has
  # the structural-zero branch log(1 - Phi): finite value and gradient.
  z <- args
  i0 <- which(m$y[, 1] == 0)[1]
  z$logP0_list[[1]][i0, ] <- -Inf
  r <- jh_call(z)
  expect_true(all(is.finite(r$log_value)))
  expect_true(all(is.finite(c(r$grad_Psi, r$grad_Rho))))
})

test_that("a node of weight zero carries nothing when prob_floor is 0", {
  # Its log weight is -Inf: it adds nothing to the projections and must not
  # become the reference node of the reweighted sums, wherever it stands.  A node
  # far out (x = 300) also makes the factored weights of the zero-inflated
  # outcomes unsafe (exp(c x_g x_h) for any but a tiny c), so those weights are
  # then formed node by node: both ways must give the same values.
  m <- jh_model(n = 5, K = 3, Q = 2, L = 1, seed = 8)
  gh <- statmod::gauss.quad.prob(16, "normal")
  ref <- jh_call(jh_args(m, gh = gh, floor = 0))
  for (node in list(c(1, 0.37), c(9, 0.37), c(17, 0.37), c(9, 300))) {
    pos <- node[1]
    gz <- list(nodes = append(gh$nodes, node[2], pos - 1), weights = append(gh$weights, 0, pos - 1))
    r <- jh_call(jh_args(m, gh = gz, floor = 0))
    expect_equal(r$log_value, ref$log_value, tolerance = 1e-13)
    expect_equal(r$grad_Psi, ref$grad_Psi, tolerance = 1e-12)
    expect_equal(r$grad_Rho, ref$grad_Rho, tolerance = 1e-12)
  }
})

test_that("results do not depend on the number of threads beyond the grouping of sums", {
  m <- jh_model(n = 150, K = 3, Q = 2, L = 1, seed = 7)
  r1 <- jh_call(jh_args(m, threads = 1L))
  r2 <- jh_call(jh_args(m, threads = 2L))
  r0 <- jh_call(jh_args(m, threads = -3L))
  expect_identical(r2$log_value, r1$log_value)
  expect_identical(r2$mass_max_error, r1$mass_max_error)
  expect_identical(r0, r1)
  expect_equal(r2$grad_Psi, r1$grad_Psi, tolerance = 1e-12)
  expect_equal(r2$grad_Rho, r1$grad_Rho, tolerance = 1e-12)
  expect_equal(r2$mass_mean_error, r1$mass_mean_error, tolerance = 1e-12)
})

test_that("edge shapes: no observations, no gradient, a count-only model", {
  m <- jh_model(n = 4, K = 2, Q = 1, L = 1, zi = c(1L, 0L))
  a <- jh_args(m)
  e <- a
  e[1:6] <- lapply(a[1:6], function(L) lapply(L, function(M) if (is.null(M)) NULL else M[0, ]))
  e$y0_list <- list(logical(0), NULL)
  e$qpb_list <- list(numeric(0), NULL)
  r <- jh_call(e)
  expect_identical(r$log_value, numeric(0))
  expect_identical(r$grad_Psi, matrix(0, 2, 1))
  expect_identical(r$grad_Rho, matrix(0, 1, 1))
  expect_identical(r$mass_max_error, 0)
  expect_identical(r$mass_mean_error, NA_real_)
  expect_named(r, c("log_value", "grad_Psi", "grad_Rho", "mass_max_error", "mass_mean_error"))

  # Without gradients the derivative lists are never read.
  ng <- a
  ng$compute_grad <- FALSE
  full <- jh_call(ng)
  ng[c(2, 3, 5, 6)] <- list(list())
  r <- jh_call(ng)
  expect_identical(r, full)
  expect_identical(r$log_value, jh_call(a)$log_value)
  expect_true(all(r$grad_Psi == 0) && all(r$grad_Rho == 0))

  # Count-only model: empty Rho, zero positions below 1 (NA included).
  m0 <- jh_model(n = 4, K = 2, Q = 2, L = 0)
  a0 <- jh_args(m0)
  a0$zi_pos <- c(NA_integer_, -1L)
  a0[4:8] <- list(list(1, "x"))  # never read
  r <- jh_call(a0)
  expect_equal(r$log_value, jh_brute(m0), tolerance = 1e-3)
  expect_identical(dim(r$grad_Rho), c(0L, 0L))
})

test_that("the fast entry points return exactly what joint_hermite_cpp returns", {
  m0 <- jh_model(n = 30, K = 3, Q = 2, L = 0, seed = 2)
  a0 <- jh_args(m0)
  nul <- vector("list", 3)
  ref0 <- do.call(jh, c(unname(a0[1:3]), list(nul, nul, nul, nul, nul), list(a0$Psi, matrix(0, 0, 0), integer(3)),
                       unname(a0[12:16])))
  fast0 <- do.call(tv("joint_hermite_L0_fast_cpp_v22"), unname(a0[c(1:3, 9, 12:16)]))
  expect_identical(fast0, ref0)
  expect_identical(dim(fast0$grad_Rho), c(0L, 0L))

  m1 <- jh_model(n = 30, K = 3, Q = 2, L = 1, seed = 2)
  a1 <- jh_args(m1)
  expect_identical(jh_call(a1, "joint_hermite_L1_fast_cpp_v22"), jh_call(a1))
})

test_that("malformed inputs stop with their messages before any work", {
  m <- jh_model(n = 4, K = 2, Q = 1, L = 1, zi = c(1L, 0L))
  a <- jh_args(m)
  mod <- function(...) {
    v <- list(...)
    for (nm in names(v)) a[nm] <- list(v[[nm]])
    a
  }
  dims <- "Invalid dimensions in joint_hermite_allL_cpp()."
  cnt <- "Count loading row has invalid norm in joint Hermite backend."
  zer <- "Zero loading row has invalid norm in joint Hermite backend."
  short_m <- function(M) M[-1, , drop = FALSE]
  cases <- list(
    list(mod(Psi = matrix(0, 0, 1)), dims),
    list(mod(Psi = matrix(0, 2, 0), Rho = matrix(0, 0, 0)), dims),
    list(mod(herm_x = numeric(0)), dims),
    list(mod(Psi = matrix(0, 2, 0)), cnt),
    list(mod(Psi = matrix(c(0.3, 1), 2, 1)), cnt),
    list(mod(Psi = matrix(c(0.3, 0), 2, 1)), cnt),
    list(mod(Psi = matrix(c(0.3, NaN), 2, 1)), cnt),
    list(mod(Rho = matrix(1.2, 1, 1)), zer),
    list(mod(Rho = matrix(0, 1, 0)), zer),
    list(mod(logPy_list = list()), "logPy_list must have at least nrow(Psi) = 2 entries."),
    list(mod(logPy_list = a$logPy_list[1]), "logPy_list must have at least nrow(Psi) = 2 entries."),
    list(mod(herm_w = a$herm_w[-1]), "herm_w must have at least length(herm_x) = 20 elements."),
    list(mod(zi_pos = 1L), "zi_pos must have at least nrow(Psi) = 2 entries."),
    list(mod(zi_pos = c(2L, 0L)), "zi_pos[1] = 2 exceeds nrow(Rho) = 1."),
    list(mod(logPy_list = list(a$logPy_list[[1]], short_m(a$logPy_list[[2]]))),
         "logPy_list[[2]] must have at least n = 4 rows and length(herm_x) = 20 columns."),
    list(mod(dlogPy_du_list = list(a$dlogPy_du_list[[1]], a$dlogPy_du_list[[2]][, 1:5])),
         "dlogPy_du_list[[2]] must have at least n = 4 rows and length(herm_x) = 20 columns."),
    list(mod(dlogPy_dnorm_list = a$dlogPy_dnorm_list[1]),
         "dlogPy_dnorm_list must have at least nrow(Psi) = 2 entries."),
    list(mod(logP0_list = list()), "logP0_list must have an entry for outcome 1."),
    list(mod(dlogP0_du_list = list(short_m(a$dlogP0_du_list[[1]]))),
         "dlogP0_du_list[[1]] must have at least n = 4 rows and length(herm_x) = 20 columns."),
    list(mod(y0_list = list(c(TRUE, FALSE))), "y0_list[[1]] must have at least n = 4 elements."),
    list(mod(qpb_list = list()), "qpb_list must have an entry for outcome 1."),
    list(mod(qpb_list = list(1)), "qpb_list[[1]] must have at least n = 4 elements."),
    list(mod(logP0_list = list(NULL)), "Not compatible with requested type: [type=NULL; target=double]."),
    list(mod(logPy_list = list(1:3, a$logPy_list[[2]])), "Not a matrix.")
  )
  for (cs in cases) expect_error_exact(jh_call(cs[[1]]), cs[[2]])

  expect_error_exact(tv("joint_hermite_L0_fast_cpp_v22")(list(), list(), list(), matrix(0, 0, 2),
                                                         a$herm_x, a$herm_w, TRUE, 1e-300, 1L),
                     "Psi must have at least one row.")
  expect_error_exact(tv("joint_hermite_L0_fast_cpp_v22")(a$logPy_list, list(), list(), matrix(0, 2, 0),
                                                         a$herm_x, a$herm_w, FALSE, 1e-300, 1L), dims)
  msg1 <- "joint_hermite_L1_fast_cpp_v22 requires Rho with exactly one column (L = 1)."
  for (R in list(matrix(0.3, 1, 2), matrix(0, 0, 0)))
    expect_error_exact(jh_call(mod(Rho = R), "joint_hermite_L1_fast_cpp_v22"), msg1)
})

test_that("the info routines report the threading set-up", {
  hw <- parallel::detectCores()
  i1 <- tv("joint_hermite_parallel_info_cpp")()
  expect_named(i1, c("backend", "std_thread", "hardware_threads", "max_threads"))
  expect_identical(i1[1:2], list(backend = "std::thread", std_thread = TRUE))
  expect_type(i1$hardware_threads, "integer")
  expect_identical(i1$max_threads, if (is.na(i1$hardware_threads)) 1L else i1$hardware_threads)
  i2 <- tv("joint_hermite_L01_fast_info_cpp_v22")()
  expect_identical(i2[1:4], list(backend = "std::thread dynamic observation-block parallel",
                                 specialized_entry_points = c("L0", "L1"),
                                 shared_core = "joint_hermite_cpp",
                                 scheduler = "dynamic contiguous observation blocks"))
  expect_identical(i2[5:6], i1[3:4])
})
