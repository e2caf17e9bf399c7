# Fuzzer of the user-level functions: travo_fit(), predict(), residuals(),
# simulate(), update() and plot() called with random mixes of good and bad
# arguments on small fits.
#
# Each argument of each function has values it must accept and values it must
# refuse.  A call built only from accepted values must return a valid object
# (a fit with a finite log-likelihood, a matrix of the right shape with finite
# entries, ...); a call with a refused value must stop with an R error whose
# message is not empty and is not one of R's internal complaints ("subscript
# out of bounds", "missing value where TRUE/FALSE needed", ...), which would
# mean the bad value went unchecked.  Calls run in a child R process: a child
# that dies is a crash, a call that runs past its time limit a hang.  Every
# fault is saved as the reproducing call under the output directory.
#
# Usage:
#   Rscript tools/fuzz_user.R [--seconds S] [--seed N] [--out DIR] [--call-timeout SEC]
#   Rscript tools/fuzz_user.R --replay DIR/fault-<i>.rds
# Defaults: 60 s, seed 1, ./fuzz-user-out, 60 s per call.  Exit status 0 when no
# fault was found.
#
# Sourced with FUZZ_NO_MAIN set (as the tests do), this file only defines functions.

# ---------------------------------------------------------------------------
# Fixtures: small data and fits every call works on

fuzz_user_fixtures <- function() {
  suppressPackageStartupMessages(library(travo))
  m <- travo_model("gamma", mu = c(3, 2, 4), phi = 0.6, d = 4,
                   Psi = matrix(c(0.7, 0.6, 0.5), 3, 1), zero_prob = c(0.2, 0, 0))
  Y <- simulate(m, n = 30, seed = 1)$Y
  colnames(Y) <- c("a", "b", "c")
  dat <- data.frame(x = round(seq(-1, 1, length.out = 30), 2), g = factor(rep(c("u", "v"), 15)))
  ctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE, check_qmc = FALSE)
  env <- new.env()
  env$Y <- Y
  env$dat <- dat
  env$ctl <- ctl
  local({
    fit1 <- suppressWarnings(travo_fit(Y, ~ x, dat, d = 4, n_factors = 1, control = ctl))
    fit0 <- suppressWarnings(travo_fit(Y, ~ x, dat, d = 4, n_factors = 0, control = ctl))
    fitz <- suppressWarnings(travo_fit(Y, d = 4, n_factors = 1, zero = "fixed", control = ctl))
  }, envir = env)
  env
}

# ---------------------------------------------------------------------------
# Arguments: values each function must accept (good) and must refuse (bad)

fuzz_user_table <- function() {
  seeds <- list(good = list(NULL, 1, 7.5, -3), bad = list("a", NA, Inf, c(1, 2), 1e12, list(1)))
  bad_type <- list("nope", NA, 1, c("response", "link"), character(0))
  list(
    travo_fit = list(
      fixed = list(control = quote(ctl), d = 4, n_factors = 1),
      args = list(
        Y = list(good = list(quote(Y)),
                 bad = list("a", NULL, quote(-Y), quote(Y + 0.5), quote(Y[0, ]), quote(Y[, 0]),
                            quote(cbind(Y, 0L)), list(1, 2), quote(Y * NA))),
        formula = list(good = list(~ 1, ~ x, ~ x + g),
                       bad = list(~ nothere, "x", 1)),
        data = list(good = list(quote(dat)), bad = list("a", quote(dat[1:5, ]), 3)),
        family = list(good = list("gamma", "lnorm", c("gamma", "weibull", "gamma")),
                      bad = list("nope", 1, NA, c("gamma", "lnorm"), character(0))),
        d = list(good = list(3, 4), bad = list(1, 0, -2, 2.5, NA, "4", Inf, c(3, 4))),
        n_factors = list(good = list(0, 1), bad = list(-1, 1.5, NA, 7, "1", Inf)),
        var_power = list(good = list(1, 2), bad = list(0.5, NA, "2", Inf)),
        zero = list(good = list("none", "fixed"), bad = list("nope", NA, 1)),
        offset = list(good = list(NULL, rep(0, 30)),
                      bad = list("a", rep(0, 7), rep(NA_real_, 30), rep(Inf, 30))),
        na.action = list(good = list("omit", "exclude"), bad = list("drop", 1))),
      # covariates of the formula come from data
      valid = function(a, bad)
        !length(bad) && !(inherits(a$formula, "formula") && length(all.vars(a$formula)) &&
                            is.null(a$data))),
    predict = list(
      object = c("fit1", "fit0", "fitz"),
      args = list(
        newdata = list(good = list(NULL, quote(dat), quote(dat[3:5, ])),
                       bad = list("a", 5, list(1))),
        type = list(good = list("response", "link", "zero", "scores", "conditional"),
                    bad = bad_type),
        se.fit = list(good = list(FALSE, TRUE), bad = list(NA, "yes", c(TRUE, FALSE)))),
      # conditional means and scores exist at the fit's sites only, and standard
      # errors for the scores only
      valid = function(a, bad) {
        type <- if (is.null(a$type)) "response" else a$type
        ok <- !(type %in% c("scores", "conditional") && !is.null(a$newdata))
        !length(bad) && ok && !(isTRUE(a$se.fit) && type != "scores")
      }),
    residuals = list(
      object = c("fit1", "fit0", "fitz"),
      args = list(type = list(good = list("conditional", "loo", "marginal", "quantile", "pearson",
                                          "response"), bad = bad_type),
                  seed = seeds)),
    fitted = list(
      object = c("fit1", "fitz"),
      args = list(type = list(good = list("marginal", "conditional"), bad = bad_type))),
    simulate = list(
      object = c("fit1", "fitz"),
      args = list(nsim = list(good = list(1, 2), bad = list(0, -1, NA, 1.5, "2", Inf)),
                  seed = list(good = list(NULL, 3), bad = list("a", Inf, 1e12)))),
    update = list(
      object = c("fit1", "fit0"),
      args = list(
        n_factors = list(good = list(0, 1), bad = list(-1, NA, 9, "a")),
        d = list(good = list(3), bad = list(1, NA, "x")),
        zero = list(good = list("none"), bad = list("nope")),
        evaluate = list(good = list(TRUE, FALSE), bad = list())),
      # an unevaluated call is returned whatever it holds
      valid = function(a, bad) !length(bad) || isFALSE(a$evaluate)),
    plot = list(
      object = c("fit1", "fitz"),
      args = list(
        which = list(good = list("ordination", "residuals", "coef"),
                     bad = list("nope", NA, 2)),
        rotate = list(good = list(TRUE, FALSE), bad = list(NA, "yes")),
        seed = seeds,
        level = list(good = list(0.9), bad = list(95, -1, NA)),
        residual_type = list(good = list("conditional", "loo", "marginal"),
                             bad = list("nope", 3)))))
}

# One random call: list(call, valid, what).  Each argument is left out, given
# a good value or given a bad one; at most two bad values per call.
fuzz_user_draw <- function(tab) {
  fn <- sample(names(tab), 1L)
  entry <- tab[[fn]]
  args <- list()
  bad <- character(0)
  for (nm in sample(names(entry$args))) {
    a <- entry$args[[nm]]
    u <- stats::runif(1)
    if (fn == "travo_fit" && nm %in% c("Y")) u <- 0.5 + u / 2
    if (u < 0.45) next
    use_bad <- length(a$bad) && length(bad) < 2L && stats::runif(1) < 0.35
    pool <- if (use_bad) a$bad else a$good
    v <- pool[[sample.int(length(pool), 1L)]]
    args[nm] <- list(v)
    if (use_bad) bad <- c(bad, nm)
  }
  if (fn == "travo_fit" && !("Y" %in% names(args))) args$Y <- quote(Y)
  if (fn == "plot" && !length(bad) && identical(args$which, "residuals") && is.null(args$seed))
    args$seed <- 1
  # plot() checks only the arguments of the panel it draws
  if (fn == "plot") {
    which <- if (is.null(args$which)) "ordination" else args$which
    unused <- switch(if (is.character(which) && length(which) == 1L && !is.na(which)) which else "",
                     ordination = c("seed", "level"), residuals = "level", coef = "seed",
                     character(0))
    args[intersect(names(args), unused)] <- NULL
    bad <- setdiff(bad, unused)
  }
  valid <- if (is.null(entry$valid)) !length(bad) else entry$valid(args, bad)
  obj <- if (!is.null(entry$object)) as.name(sample(entry$object, 1L))
  fixed <- entry$fixed
  fixed[names(args)] <- NULL
  call <- as.call(c(list(as.name(fn)), if (!is.null(obj)) list(obj), fixed, args))
  list(call = call, valid = valid, fn = fn, bad = bad)
}

# Whether a value returned by a call of `fn` is a valid result (TRUE) or the
# reason it is not.
fuzz_user_check_value <- function(fn, value, call, env) {
  obj <- if (length(call) > 1L && is.name(call[[2L]])) get(as.character(call[[2L]]), env)
  K <- ncol(env$Y)
  n <- nrow(env$Y)
  good_matrix <- function(M, rows, cols, allow_na = FALSE) {
    if (!is.matrix(M) || !is.numeric(M)) return("not a numeric matrix")
    if (nrow(M) != rows || ncol(M) != cols)
      return(sprintf("a %d x %d matrix, expected %d x %d", nrow(M), ncol(M), rows, cols))
    if (!allow_na && !all(is.finite(M))) return("non-finite entries")
    TRUE
  }
  switch(fn,
    travo_fit = if (!inherits(value, "travo_fit")) "not a travo_fit"
                else if (!is.finite(value$logLik)) "non-finite log-likelihood" else TRUE,
    update = if (is.call(value)) TRUE
             else if (!inherits(value, "travo_fit")) "not a travo_fit or a call"
             else if (!is.finite(value$logLik)) "non-finite log-likelihood" else TRUE,
    predict = {
      nd <- call$newdata
      rows <- if (is.null(nd)) n else nrow(eval(nd, env))
      type <- if (is.null(call$type)) "response" else call$type
      cols <- if (type == "scores") obj$n_factors else K
      if (isTRUE(call$se.fit)) {
        if (!is.list(value) || !identical(names(value), c("fit", "se.fit"))) "not list(fit, se.fit)"
        else {
          r <- good_matrix(value$fit, rows, cols)
          if (isTRUE(r)) r <- good_matrix(value$se.fit, rows, cols)
          if (isTRUE(r) && any(value$se.fit < 0)) r <- "negative standard errors"
          r
        }
      } else good_matrix(value, rows, cols)
    },
    residuals = good_matrix(value, n, K),
    fitted = {
      r <- good_matrix(value, n, K)
      if (isTRUE(r) && any(value < 0)) r <- "negative means"
      r
    },
    simulate = {
      one <- function(M) if (!is.matrix(M) || !is.integer(M) || !identical(dim(M), c(n, K)) ||
                             anyNA(M) || any(M < 0)) "not an n x K count matrix" else TRUE
      nsim <- if (is.null(call$nsim)) 1 else call$nsim
      if (nsim == 1) one(value)
      else if (!is.list(value) || length(value) != nsim) "not a list of nsim matrices"
      else {
        r <- vapply(value, function(M) isTRUE(one(M)), TRUE)
        if (all(r)) TRUE else "not a list of count matrices"
      }
    },
    plot = if (identical(value, obj)) TRUE else "plot() did not return the fit",
    "unknown function")
}

# R's own complaints: an error carrying one of them means a bad value reached
# code that never checked it.
fuzz_user_internal <- c("subscript out of bounds", "missing value where TRUE/FALSE needed",
                        "argument is of length zero", "non-numeric argument to",
                        "the condition has length > 1", "NAs are not allowed in subscripted",
                        "replacement has", "invalid 'type'", "arguments imply differing",
                        "incorrect number of dimensions", "non-conformable")

# Run one call in env: list(kind, detail), kind one of "ok", "error" (both as
# expected) or a fault: "silent" (a bad value accepted), "refused" (a good
# call failed), "bad value", "internal error", "empty message".
fuzz_user_one <- function(d, env, call_timeout) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  setTimeLimit(elapsed = call_timeout, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  res <- tryCatch(list(value = suppressWarnings(suppressMessages(eval(d$call, env)))),
                  error = function(e) list(error = conditionMessage(e)))
  setTimeLimit(elapsed = Inf)
  if (!is.null(res$error)) {
    msg <- res$error
    if (grepl("reached elapsed time limit", msg, fixed = TRUE)) return(list(kind = "hang", detail = msg))
    if (!nzchar(trimws(msg))) return(list(kind = "empty message", detail = ""))
    hit <- fuzz_user_internal[vapply(fuzz_user_internal, grepl, TRUE, x = msg, fixed = TRUE)]
    if (length(hit)) return(list(kind = "internal error", detail = msg))
    if (d$valid) return(list(kind = "refused", detail = msg))
    return(list(kind = "error", detail = msg))
  }
  if (!d$valid)
    return(list(kind = "silent", detail = paste("accepted bad", paste(d$bad, collapse = ", "))))
  chk <- fuzz_user_check_value(d$fn, res$value, d$call, env)
  if (!isTRUE(chk)) return(list(kind = "bad value", detail = chk))
  list(kind = "ok", detail = "")
}

# ---------------------------------------------------------------------------
# The child: draws and runs calls until its time is up, logging each call
# before it runs (so that a crash or hang names it) and its outcome after.

fuzz_user_child <- function(seed, until, log, fixtures, call_timeout) {
  env <- readRDS(fixtures)
  suppressPackageStartupMessages(library(travo))
  tab <- fuzz_user_table()
  set.seed(seed)
  i <- 0L
  con <- file(log, open = "a")
  on.exit(close(con))
  while (as.numeric(Sys.time()) < until) {
    i <- i + 1L
    d <- fuzz_user_draw(tab)
    state <- .Random.seed
    saveRDS(d, paste0(log, ".current.rds"))
    writeLines(sprintf("START\t%d", i), con)
    flush(con)
    # self-test of the fault reports: FUZZ_USER_SELFTEST=crash:<i> or hang:<i>
    # kills the child or stalls at call i
    st <- strsplit(Sys.getenv("FUZZ_USER_SELFTEST"), ":", fixed = TRUE)[[1]]
    if (length(st) == 2L && as.integer(st[2]) == i) {
      if (st[1] == "crash") tools::pskill(Sys.getpid(), tools::SIGKILL)
      if (st[1] == "hang") d$call <- quote(repeat NULL)
    }
    r <- fuzz_user_one(d, env, call_timeout)
    assign(".Random.seed", state, envir = globalenv())
    if (r$kind %in% c("ok", "error")) {
      writeLines(sprintf("END\t%d\t%s", i, r$kind), con)
    } else {
      f <- sprintf("%s.fault-%d.rds", log, i)
      saveRDS(d, f)
      writeLines(sprintf("END\t%d\t%s\t%s\t%s", i, r$kind, gsub("[\t\n]", " ", r$detail), f), con)
    }
    flush(con)
  }
  invisible(i)
}

# ---------------------------------------------------------------------------
# The parent: runs children until `seconds` have passed; returns the number of
# calls and a data frame of faults (kind, fn, detail, call, file).  `fixtures`:
# a file of saved fixtures to reuse (otherwise they are built first).

fuzz_user_run <- function(seconds = 60, seed = 1, out = "fuzz-user-out", call_timeout = 60,
                          quiet = FALSE, script = fuzz_user_script(), fixtures = NULL) {
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  if (is.null(fixtures)) {
    fixtures <- file.path(out, "fixtures.rds")
    saveRDS(fuzz_user_fixtures(), fixtures)
  }
  end <- as.numeric(Sys.time()) + seconds
  faults <- data.frame(kind = character(0), fn = character(0), detail = character(0),
                       call = character(0), file = character(0), stringsAsFactors = FALSE)
  calls <- 0L
  child <- 0L
  while (as.numeric(Sys.time()) < end) {
    child <- child + 1L
    log <- file.path(out, sprintf("child-%d.log", child))
    unlink(log)
    limit <- ceiling(end - as.numeric(Sys.time())) + call_timeout + 30
    status <- suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"),
      c("--vanilla", shQuote(script), "--child", seed * 1000L + child, end, shQuote(log),
        shQuote(fixtures), call_timeout),
      stdout = FALSE, stderr = FALSE, timeout = limit, env = "FUZZ_NO_MAIN="))
    lines <- if (file.exists(log)) readLines(log) else character(0)
    ends <- strsplit(grep("^END\t", lines, value = TRUE), "\t")
    calls <- calls + length(ends)
    for (e in ends) if (length(e) >= 5L) {
      d <- readRDS(e[5])
      faults[nrow(faults) + 1L, ] <- list(e[3], d$fn, e[4], fuzz_user_deparse(d$call), e[5])
    }
    starts <- grep("^START\t", lines, value = TRUE)
    if (length(starts) > length(ends)) {
      # the child died or was stopped inside a call
      calls <- calls + 1L
      kind <- if (identical(status, 124L)) "hang" else "crash"
      f <- file.path(out, sprintf("fault-child-%d.rds", child))
      file.copy(paste0(log, ".current.rds"), f, overwrite = TRUE)
      d <- readRDS(f)
      faults[nrow(faults) + 1L, ] <- list(kind, d$fn, sprintf("exit status %s", status),
                                          fuzz_user_deparse(d$call), f)
    } else if (!length(lines)) {
      if (!identical(as.integer(status), 0L))
        stop(sprintf("the fuzz child could not start (exit status %s)", status), call. = FALSE)
      break
    }
  }
  if (!quiet) {
    cat(sprintf("%d calls in %d child process(es), %d fault(s)\n", calls, child, nrow(faults)))
    for (j in seq_len(nrow(faults)))
      cat(sprintf("  %s in %s: %s\n    %s\n    reproduce: Rscript tools/fuzz_user.R --replay %s\n",
                  faults$kind[j], faults$fn[j], faults$detail[j], faults$call[j], faults$file[j]))
  }
  list(calls = calls, children = child, faults = faults)
}

fuzz_user_deparse <- function(call) paste(deparse(call, width.cutoff = 500L), collapse = " ")

fuzz_user_script <- function() {
  p <- Sys.getenv("FUZZ_USER_SCRIPT")
  if (nzchar(p)) return(normalizePath(p))
  f <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(f)) return(normalizePath(sub("^--file=", "", f[1])))
  stop("cannot locate tools/fuzz_user.R; set FUZZ_USER_SCRIPT")
}

# ---------------------------------------------------------------------------
# Command line

if (!nzchar(Sys.getenv("FUZZ_NO_MAIN"))) {
  args <- commandArgs(trailingOnly = TRUE)
  opt <- function(name, default) {
    j <- match(name, args)
    if (is.na(j)) default else args[j + 1L]
  }
  if (length(args) && args[1] == "--child") {
    fuzz_user_child(as.numeric(args[2]), as.numeric(args[3]), args[4], args[5],
                    as.numeric(args[6]))
    quit(status = 0)
  }
  if (length(args) && args[1] == "--replay") {
    d <- readRDS(args[2])
    env <- fuzz_user_fixtures()
    cat("replaying:", fuzz_user_deparse(d$call), "\n")
    r <- fuzz_user_one(d, env, Inf)
    cat(sprintf("%s %s\n", r$kind, r$detail))
    quit(status = if (r$kind %in% c("ok", "error")) 0 else 1)
  }
  r <- fuzz_user_run(seconds = as.numeric(opt("--seconds", 60)), seed = as.numeric(opt("--seed", 1)),
                     out = opt("--out", "fuzz-user-out"),
                     call_timeout = as.numeric(opt("--call-timeout", 60)))
  quit(status = if (nrow(r$faults)) 1 else 0)
}
