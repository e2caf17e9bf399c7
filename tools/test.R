# Runs the testthat suite against the installed travo and ends with one line
# "N passed, M failed"; exits non-zero on any failure, error or crash of a test.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
filter <- if (length(args)) args[1] else NULL
# this is the project's own run, not a CRAN check: tests skipped on CRAN (a
# local cluster, replicate fits) run too
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
library(travo)
res <- tryCatch(
  testthat::test_dir(file.path(root, "tests", "testthat"), package = "travo",
                     load_package = "installed", filter = filter,
                     reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                     stop_on_failure = FALSE),
  error = function(e) {
    message("the test run itself failed: ", conditionMessage(e))
    NULL
  })
if (is.null(res)) {
  passed <- 0L
  failed <- 1L
} else {
  df <- as.data.frame(res)
  failed <- sum(df$failed) + sum(df$error)
  passed <- sum(df$passed)
}
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
