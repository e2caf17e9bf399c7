# Argument conversion at the R boundary: the messages and coercions callers see.

test_that("conversion messages reach R verbatim", {
  f <- tv("I_gamma_mu_phi_cpp")
  cases <- list(
    list(quote(f(1L, 1, 1, c(2L, 3L), 2L, FALSE)), "Expecting a single value: [extent=2]."),
    list(quote(f(1L, 1, 1, integer(), 2L, FALSE)), "Expecting a single value: [extent=0]."),
    list(quote(f(1L, 1, c(1, 2), 2L, 2L, FALSE)), "Expecting a single value: [extent=2]."),
    list(quote(f(1L, "a", 1, 2L, 2L, FALSE)),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(f("1", 1, 1, 2L, 2L, FALSE)),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(f(1L, list(1), 1, 2L, 2L, FALSE)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(f(1L, NULL, 1, 2L, 2L, FALSE)),
         "Not compatible with requested type: [type=NULL; target=double].")
  )
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("scalars are coerced by R's rules: 2.9 -> 2, TRUE -> 1, NA -> TRUE", {
  f <- tv("I_gamma_mu_phi_cpp")
  expect_identical(dim(f(1L, 1, 1, 2.9, 2L, FALSE)), c(1L, 2L))
  expect_identical(dim(f(1L, 1, 1, TRUE, 2L, FALSE)), c(1L, 1L))
  expect_identical(f(1L, 1, 1, 2L, 2L, NA), f(1L, 1, 1, 2L, 2L, TRUE))
  # doubles are truncated toward zero for integer vectors too
  expect_identical(f(c(2.7, 0.2), c(1, 1), 1, 2L, 2L, TRUE), f(c(2L, 0L), c(1, 1), 1, 2L, 2L, TRUE))
})

test_that("the routine table is registered and symbol lookup is off", {
  regs <- getDLLRegisteredRoutines("travo")$.Call
  expect_true(all(startsWith(names(regs), "_travo_")))
  expect_identical(regs[["_travo_I_gamma_mu_phi_cpp"]]$numParameters, 6L)
  expect_identical(regs[["_travo_hermite_parallel_info_cpp"]]$numParameters, 0L)
  # the worker exists in the library but is not reachable by its bare name
  expect_error(.Call("I_gamma_mu_phi_cpp", 1L, 1, 1, 2L, 2L, FALSE, PACKAGE = "travo"))
})

test_that("thread info routines report the std::thread runner", {
  a <- tv("hermite_count_parallel_info_cpp")()
  b <- tv("hermite_parallel_info_cpp")()
  expect_named(a, c("backend", "std_thread", "hardware_threads"))
  expect_named(b, c("backend", "std_thread", "openmp", "hardware_threads", "max_threads"))
  expect_identical(a$backend, "std::thread")
  expect_identical(b[c("std_thread", "openmp")], list(std_thread = TRUE, openmp = TRUE))
  expect_type(a$hardware_threads, "integer")
  expect_type(b$max_threads, "integer")
  expect_true(is.na(a$hardware_threads) || a$hardware_threads >= 1L)
  expect_identical(b$max_threads, if (is.na(b$hardware_threads)) 1L else b$hardware_threads)
})

test_that("matrix and list arguments: Not a matrix., integer matrices, data frames, NULL", {
  ik <- tv("hermite_interval_kernel_cpp")
  x <- c(-1, 0, 1)
  expect_error_exact(ik(c(0.1, 0.2), x, 0, 2L, 1L), "Not a matrix.")
  # an integer matrix is coerced to double
  expect_identical(ik(matrix(0L, 2, 1), x, 0, 2L, 1L)$r, c(0, 0))
  # a worker message reaches R verbatim through the same frame
  jh <- tv("joint_hermite_cpp")
  expect_error_exact(jh(list(), list(), list(), list(), list(), list(), list(), list(),
                        matrix(0, 0, 1), matrix(0, 0, 1), integer(), x, rep(1 / 3, 3),
                        FALSE, 1e-300, 1L),
                     "Invalid dimensions in joint_hermite_allL_cpp().")
  # a data frame is a list
  qmc <- tv("genz_conditional_vorn_qmc_cpp")
  Iy <- list(matrix(c(0.2, 0.1), 2, 1))
  run <- function(pb, y0, qpb = list(c(0, 0))) qmc(matrix(0.5, 4, 1), matrix(c(0.1, 0.4, 0.6, 0.9), 4, 1),
                                   matrix(0.3, 1, 1), matrix(0, 1, 0), 1L, numeric(), Iy,
                                   list(matrix(c(0.5, 0.4), 2, 1)), TRUE, pb, qpb, y0, 1e-300, 1L)
  ref <- run(list(c(0.7, 0.8)), list(c(TRUE, FALSE)))
  expect_true(all(is.finite(ref)))
  expect_identical(run(data.frame(p = c(0.7, 0.8)), data.frame(y = c(TRUE, FALSE))),
                   ref)
  # NULL for a list argument arrives as an empty list (here: too short for k = 1)
  expect_error_exact(run(list(c(0.7, 0.8)), list(c(TRUE, FALSE)), NULL), "dimension mismatch")
})
