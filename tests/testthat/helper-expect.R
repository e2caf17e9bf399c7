# Exact error messages: the message of the condition must equal `msg` verbatim.
expect_error_exact <- function(expr, msg) {
  err <- tryCatch({
    force(expr)
    NULL
  }, error = function(e) e)
  if (is.null(err)) testthat::fail(paste0("no error; expected: ", msg))
  else testthat::expect_identical(conditionMessage(err), msg)
}

# Shorthand for the package's registered routines.
tv <- function(name) getFromNamespace(name, "travo")
