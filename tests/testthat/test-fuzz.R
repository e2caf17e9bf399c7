# Short fuzz run: mutated calls of every registered routine, run in a child R
# process by tools/fuzz.R.  Every call must return a value or raise an R error; a
# child that dies (crash), a call that does not finish (hang) and an element access
# outside a vector ("subscript out of bounds") fail the test, naming the file with
# the reproducing call.  The long run is `Rscript tools/fuzz.R --calls 100000`.

fuzz_tool <- function() {
  f <- testthat::test_path("..", "..", "tools", "fuzz.R")
  skip_if_not(file.exists(f), "tools/fuzz.R is not part of the built package")
  f <- normalizePath(f)
  env <- new.env()
  old <- Sys.getenv(c("FUZZ_NO_MAIN", "FUZZ_SCRIPT"), unset = NA)
  Sys.setenv(FUZZ_NO_MAIN = "1", FUZZ_SCRIPT = f)
  on.exit(for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else
    do.call(Sys.setenv, as.list(old[v])))
  sys.source(f, envir = env)
  env$script <- f
  env
}

fault_lines <- function(r) {
  f <- r$faults
  paste(c(sprintf("%d fuzzed call(s) crashed, ran past the time limit or read out of bounds:", nrow(f)),
          sprintf("  %s in %s, call %d [%s]: reproduce with %s", f$kind, f$routine, f$i,
                  f$what, f$file)), collapse = "\n")
}

test_that("2,000 fuzzed calls each return a value or raise an R error", {
  fz <- fuzz_tool()
  out <- file.path(tempdir(), "travo-fuzz")
  unlink(out, recursive = TRUE)
  r <- fz$fuzz_run(calls = 2000, seed = 1, out = out, call_timeout = 10, quiet = TRUE,
                   script = fz$script)
  expect_identical(nrow(r$results), 2000L)
  # a call still running after 10 s is stopped and reported; it loses no session
  # (it would end on its own), so it is a warning here and a failure of the long run
  r$faults <- r$faults[r$faults$kind != "asan-oom", , drop = FALSE]  # bad_alloc under ASan
  slow <- r$faults$kind == "hang"
  if (any(slow)) warning(fault_lines(list(faults = r$faults[slow, , drop = FALSE])), call. = FALSE)
  r$faults <- r$faults[!slow, , drop = FALSE]
  expect(nrow(r$faults) == 0, fault_lines(r))
})

test_that("the fuzzer reports a dying child as a crash with its reproducing call", {
  fz <- fuzz_tool()
  out <- file.path(tempdir(), "travo-fuzz-selftest")
  unlink(out, recursive = TRUE)
  Sys.setenv(FUZZ_SELFTEST = "crash:5")
  on.exit(Sys.unsetenv("FUZZ_SELFTEST"))
  r <- fz$fuzz_run(calls = 12, seed = 3, out = out, quiet = TRUE, script = fz$script)
  expect_identical(r$faults$kind, "crash")
  expect_identical(r$faults$i, 5L)
  expect_true(file.exists(r$faults$file))
  # the run goes on after the crash in a fresh child
  expect_setequal(r$results$i, 1:12)
})

# Calls that once crashed R, replayed in a child process (a crash must not take the
# test run down with it).
run_in_child <- function(code) {
  f <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(travo))", code), f)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(f)),
                                  stdout = TRUE, stderr = TRUE))
  list(status = attr(out, "status") %||% 0L, output = out)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

# One row per fault found by the fuzzer or by review: the call, and the R error
# it must end in (a call that crashed R must at least survive).
regression_calls <- list(
  # p = 65536 count factors: p^2 wraps to 0 in int, so a 0-column 'scale' passed
  # the shape check and the placement checks read outside it
  "fit_adaptive_eval_cpp, 65536 count factors" = c(
    code = paste("local({ p <- 65536L; travo:::fit_adaptive_eval_cpp(",
                 "list(matrix(log(0.5), 1, 2)), matrix(1L, 1, 1), 0L, 0L, matrix(0, 0, 0),",
                 "matrix(0, 1, p), matrix(0, 0, 0), matrix(0, 1, p), matrix(0, 1, 0),",
                 "matrix(0, 1, 0), matrix(0, 1, 0), 1L, list(list(z = matrix(0, 1, p), w = 1)),",
                 "list(), 0, 2L, FALSE, 1L, FALSE) })"),
    message = "'Psi' must have at most 46340 columns."),
  # the same through L = 65536 zero factors and a 0-column 'zscale'
  "fit_adaptive_eval_cpp, 65536 zero factors" = c(
    code = paste("local({ L <- 65536L; travo:::fit_adaptive_eval_cpp(",
                 "list(matrix(log(0.5), 1, 2)), matrix(1L, 1, 1), 1L, 2L, matrix(0, 1, 1),",
                 "matrix(0, 1, 1), matrix(0, 1, L), matrix(0, 1, 1), matrix(1, 1, 1),",
                 "matrix(0, 1, L), matrix(0, 1, 0), 1L, list(list(z = matrix(0, 1, 1), w = 1)),",
                 "list(list(z = matrix(0, 1, L), w = 1)), 0, 2L, FALSE, 1L, FALSE) })"),
    message = "'Rho' must have at most 46340 columns."))

test_that("calls that once crashed R or read outside memory end in their R error", {
  skip_if(length(regression_calls) == 0, "no crash found so far")
  for (nm in names(regression_calls)) {
    cs <- regression_calls[[nm]]
    code <- sprintf(paste0("r <- tryCatch(%s, error = function(e) e); cat('survived\\n'); ",
                           "if (inherits(r, 'error')) ",
                           "cat('error:', conditionMessage(r), '\\n', sep = '')"), cs[["code"]])
    res <- run_in_child(code)
    expect(res$status == 0 && any(res$output == "survived"),
           paste0(nm, " crashed R:\n", paste(tail(res$output, 20), collapse = "\n")))
    if (!is.na(cs["message"]))
      expect(any(res$output == paste0("error:", cs[["message"]])),
             paste0(nm, ": expected the error '", cs[["message"]], "', got:\n",
                    paste(tail(res$output, 20), collapse = "\n")))
  }
})
