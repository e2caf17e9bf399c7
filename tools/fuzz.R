# Fuzzer for the registered routines of travo.
#
# Every routine gets a small valid argument set; each fuzzed call takes that set and
# applies one to three mutations (another type, another length, special values,
# wrong matrix shapes, broken list elements, also inside nested lists).  A call must
# either return a value or raise an R error.  Calls run in a child R process: a
# child that dies is a crash, a call that runs past the time limit is a hang, and an
# R warning "subscript out of bounds" (an element access outside a vector) is a
# fault as well.  For each fault the reproducing call is saved under the output
# directory.
#
# Usage:
#   Rscript tools/fuzz.R [--calls N] [--seed S] [--out DIR] [--routines a,b,...]
#                        [--call-timeout SEC] [--mem-mb MB] [--quiet]
#   Rscript tools/fuzz.R --replay DIR/crash-<routine>-<i>.rds   # rerun one saved call here
#   Rscript tools/fuzz.R --list                                 # routines and their status
#
# Defaults: 2000 calls, seed 1, output in ./fuzz-out, 60 s per call, 8000 MB address
# space per child (0 = unlimited; the sanitizer run uses 0 and its own allocator limit).
# Exit status 0 when no crash, hang or out-of-bounds access was found, 1 otherwise.
#
# Sourced with FUZZ_NO_MAIN set (as the tests do), this file only defines functions.

# The routine table and the valid argument sets are shared with the tests.
fuzz_script_path <- function() {
  p <- Sys.getenv("FUZZ_SCRIPT")
  if (nzchar(p)) return(normalizePath(p))
  f <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(f)) return(normalizePath(sub("^--file=", "", f[1])))
  stop("cannot locate tools/fuzz.R; set FUZZ_SCRIPT")
}
sys.source(file.path(dirname(fuzz_script_path()), "..", "tests", "testthat",
                     "helper-routine-args.R"), envir = environment())

# ---------------------------------------------------------------------------
# Mutations.  Each takes a value (and its kind) and returns list(value, what).
# ---------------------------------------------------------------------------
fuzz_specials <- list(NA, NA_integer_, NaN, Inf, -Inf, 0, -1, 1e308, -1e308, 5e-324,
                      .Machine$integer.max, -.Machine$integer.max, 2^31, 1e-300, 0.5, 1)

fuzz_special_name <- function(v) {
  if (is.na(v) && !is.nan(v)) return(if (is.integer(v)) "NA_integer_" else "NA")
  if (is.integer(v) || identical(v, 2^31)) return(format(v, scientific = FALSE))
  format(v, digits = 17)
}

fuzz_other_types <- list(NULL = NULL, character = "a", list = list(1), `function` = function(x) x,
                         logical = TRUE, complex = 1i, character0 = character(0),
                         data.frame = data.frame(a = 1:2))

fuzz_is_matrix_kind <- function(kind) kind %in% c("NM", "AM")

# Replace one random element (or all elements) of an atomic value by a special value,
# keeping dim; integer storage stays integer where the special value allows.
fuzz_mut_special <- function(v) {
  sp <- fuzz_specials[[sample.int(length(fuzz_specials), 1)]]
  if (!length(v) || !is.atomic(v) || is.data.frame(v)) return(list(value = sp, what = paste0("special ", fuzz_special_name(sp))))
  all <- runif(1) < 0.3
  idx <- if (all) seq_along(v) else sample.int(length(v), 1)
  if (is.integer(v) && !(is.na(sp) || (abs(sp) <= .Machine$integer.max && sp == round(sp))))
    storage.mode(v) <- "double"
  if (is.logical(v) && !is.na(sp)) storage.mode(v) <- "double"
  v[idx] <- sp
  list(value = v, what = sprintf("%s <- %s", if (all) "all" else paste0("[", idx, "]"),
                                 fuzz_special_name(sp)))
}

# Off by one in value: an element +1/-1 or one beyond the largest entry (indices,
# counts, sizes).
fuzz_mut_bump <- function(v) {
  if (!length(v) || !is.numeric(v) || is.list(v)) return(fuzz_mut_special(v))
  i <- sample.int(length(v), 1)
  op <- sample(c("+1", "-1", "max+1", "*10", "neg"), 1)
  old <- v[i]
  v[i] <- switch(op, "+1" = v[i] + 1L, "-1" = v[i] - 1L,
                 "max+1" = max(v[is.finite(v)], 0) + 1L, "*10" = v[i] * 10L, "neg" = -v[i])
  list(value = v, what = sprintf("[%d] %s (was %s)", i, op, format(old)))
}

fuzz_mut_length <- function(v, kind) {
  n <- length(v)
  op <- if (kind %in% c("i", "r", "b")) sample(c("len0", "len2"), 1)
        else sample(c("len0", "len1", "plus1", "minus1"), 1)
  v2 <- switch(op,
    len0 = v[0], len1 = v[min(1, n)],
    len2 = rep(v, length.out = 2),
    plus1 = if (n) c(v, v[n]) else v[NA_integer_],
    minus1 = v[-max(n, 1)])
  if (is.list(v)) v2 <- as.list(v2)
  list(value = v2, what = op)
}

fuzz_mut_shape <- function(v) {
  if (is.null(v) || !is.atomic(v)) return(fuzz_mut_type())
  if (!is.matrix(v)) {
    # a vector used where a matrix is fine: make it one of the wrong shape
    return(list(value = matrix(v, nrow = 1), what = "as 1-row matrix"))
  }
  nr <- nrow(v); nc <- ncol(v)
  op <- sample(c("t", "drop_row", "drop_col", "add_row", "add_col", "zero_rows", "zero_cols",
                 "no_dim", "integer_storage", "3d_array"), 1)
  v2 <- switch(op,
    t = t(v),
    drop_row = v[-nr, , drop = FALSE],
    drop_col = v[, -nc, drop = FALSE],
    add_row = rbind(v, v[nr, ], deparse.level = 0),
    add_col = cbind(v, v[, nc], deparse.level = 0),
    zero_rows = v[0, , drop = FALSE],
    zero_cols = v[, 0, drop = FALSE],
    no_dim = as.vector(v),
    integer_storage = { w <- round(v); storage.mode(w) <- "integer"; w },
    `3d_array` = array(v, c(dim(v), 1)))
  list(value = v2, what = op)
}

fuzz_mut_type <- function() {
  i <- sample.int(length(fuzz_other_types), 1)
  list(value = fuzz_other_types[i][[1]], what = paste0("type ", names(fuzz_other_types)[i]))
}

# Mutate one element of a list argument.
fuzz_mut_list <- function(v) {
  n <- length(v)
  op <- sample(c("drop_elem", "add_elem", "null_elem", "elem_shape", "elem_special",
                 "elem_type", "elem_length", "all_null", "empty", "not_list"), 1)
  if (!n && op %in% c("drop_elem", "null_elem", "elem_shape", "elem_special", "elem_type",
                      "elem_length")) op <- "add_elem"
  i <- if (n) sample.int(n, 1) else 1L
  what <- op
  # an element that is itself a list (a rule given as list(z, w)) is broken
  # inside: its own elements get the list mutations
  if (n && op %in% c("elem_shape", "elem_special") && is.list(v[[i]]) && !is.data.frame(v[[i]])) {
    m <- fuzz_mut_list(v[[i]])
    v[i] <- list(m$value)
    return(list(value = v, what = paste0("[[", i, "]] ", m$what)))
  }
  v2 <- switch(op,
    drop_elem = v[-i],
    add_elem = c(v, list(if (n) v[[n]] else matrix(0.1, 2, 2))),
    null_elem = { v[i] <- list(NULL); v },
    elem_shape = {
      m <- fuzz_mut_shape(v[[i]]); what <- paste0("[[", i, "]] ", m$what)
      v[i] <- list(m$value); v },
    elem_special = {
      m <- fuzz_mut_special(v[[i]]); what <- paste0("[[", i, "]] ", m$what)
      v[i] <- list(m$value); v },
    elem_type = {
      m <- fuzz_mut_type(); what <- paste0("[[", i, "]] ", m$what)
      v[i] <- list(m$value); v },
    elem_length = {
      m <- fuzz_mut_length(v[[i]], "NV"); what <- paste0("[[", i, "]] ", m$what)
      v[i] <- list(m$value); v },
    all_null = lapply(v, function(e) NULL),
    empty = list(),
    not_list = if (n) v[[i]] else 1)
  list(value = v2, what = what)
}

fuzz_mutate_arg <- function(v, kind) {
  # an argument already replaced by NULL, a function or an environment-like value
  # gets a fresh value of some kind
  if (!is.atomic(v) && !is.list(v) || is.null(v))
    return(if (runif(1) < 0.5) fuzz_mut_type() else fuzz_mut_special(numeric(0)))
  menu <- switch(kind,
    L = c(list = 6, type = 1),
    NM = , AM = c(shape = 4, special = 3, bump = 1, type = 1),
    c(special = 4, length = 2, bump = 1, type = 1, shape = 0.3))
  op <- sample(names(menu), 1, prob = menu)
  switch(op,
    list = fuzz_mut_list(v), type = fuzz_mut_type(), shape = fuzz_mut_shape(v),
    special = fuzz_mut_special(v), bump = fuzz_mut_bump(v), length = fuzz_mut_length(v, kind))
}

# Call number i of a run with the given seed: routine, arguments, and what was done.
fuzz_make_call <- function(i, seed, routines, valid, table) {
  set.seed((seed * 1000003 + i) %% .Machine$integer.max)
  # routines with more arguments get proportionally more calls
  w <- vapply(routines, function(r) max(1, length(table[[r]])), 1)
  name <- sample(routines, 1, prob = w)
  args <- valid[[name]]
  kinds <- table[[name]]
  what <- character(0)
  if (length(kinds) && runif(1) > 0.03) {
    nm <- sample(1:3, 1, prob = c(0.6, 0.25, 0.15))
    for (j in seq_len(nm)) {
      a <- sample.int(length(kinds), 1)
      # a mutation that does not apply to the value at hand becomes a type change
      m <- tryCatch(suppressWarnings(fuzz_mutate_arg(args[[a]], kinds[a])),
                    error = function(e) fuzz_mut_type())
      args[a] <- list(m$value)
      what <- c(what, sprintf("%s: %s", names(args)[a] %||% a, m$what))
    }
  } else if (!length(kinds) && runif(1) < 0.3) {
    args <- list(1)                        # an info routine called with an argument
    what <- "extra argument"
  }
  if (!length(what)) what <- "valid arguments"
  list(i = i, name = name, args = unname(args), arg_names = names(args), what = what)
}

`%||%` <- function(a, b) if (is.null(a) || !nzchar(a)) b else a

fuzz_available <- function(routines) {
  ns <- asNamespace("travo")
  ok <- vapply(routines, function(r) exists(r, envir = ns, inherits = FALSE), TRUE)
  routines[ok]
}

# Source of one call, runnable after library(travo).
fuzz_call_source <- function(cl) {
  args <- cl$args
  names(args) <- NULL
  paste0("travo:::", cl$name, "(",
         paste(vapply(args, function(a) paste(deparse(a, control = c("keepNA", "digits17")),
                                              collapse = " "), ""), collapse = ",\n  "),
         ")")
}

# ---------------------------------------------------------------------------
# Child: run calls from..to, logging "i" before each call and "i ok|err" after.
# ---------------------------------------------------------------------------
fuzz_child <- function(from, to, seed, routines, log_file, result_file) {
  suppressPackageStartupMessages(library(travo))
  ns <- asNamespace("travo")
  table <- routine_table()
  valid <- routine_valid_args()
  con <- file(log_file, open = "a")
  cat(sprintf("pid %d\n", Sys.getpid()), file = con); flush(con)
  res <- list()
  # self-test of the fault detection: FUZZ_SELFTEST="crash:<i>" or "hang:<i>"
  selftest <- strsplit(Sys.getenv("FUZZ_SELFTEST"), ":")[[1]]
  for (i in seq.int(from, to)) {
    cl <- fuzz_make_call(i, seed, routines, valid, table)
    cat(sprintf("start %d\n", i), file = con); flush(con)
    if (length(selftest) == 2 && as.integer(selftest[2]) == i) {
      if (selftest[1] == "crash") tools::pskill(Sys.getpid(), 11L)  # SIGSEGV
      if (selftest[1] == "hang") Sys.sleep(3600)
    }
    oob <- character(0)
    out <- tryCatch(withCallingHandlers({
      do.call(get(cl$name, envir = ns), cl$args)
      "value"
    }, warning = function(w) {
      if (grepl("subscript out of bounds", conditionMessage(w))) oob <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }), error = function(e) paste0("error: ", conditionMessage(e)))
    st <- if (length(oob)) "oob" else if (identical(out, "value")) "value" else "error"
    cat(sprintf("end %d %s\n", i, st), file = con); flush(con)
    res[[length(res) + 1]] <- data.frame(i = i, routine = cl$name, status = st,
                                         message = if (st == "error") substr(out, 8, 200)
                                                   else if (st == "oob") oob[1] else "",
                                         stringsAsFactors = FALSE)
  }
  close(con)
  # written under a temporary name and renamed, so the parent never reads half a file
  saveRDS(do.call(rbind, res), paste0(result_file, ".tmp"))
  file.rename(paste0(result_file, ".tmp"), result_file)
  invisible(NULL)
}

# ---------------------------------------------------------------------------
# Parent: run the calls in children, restart after a crash or hang, save faults.
# ---------------------------------------------------------------------------
fuzz_run <- function(calls = 2000, seed = 1, out = "fuzz-out", routines = NULL,
                     call_timeout = 60, mem_mb = 8000, quiet = FALSE,
                     script = fuzz_script_path()) {
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  out <- normalizePath(out)
  # AddressSanitizer reserves terabytes of address space: no address-space limit
  # under it (its own allocator limit applies instead)
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"))) mem_mb <- 0
  table <- routine_table()
  suppressPackageStartupMessages(library(travo))
  wanted <- if (is.null(routines)) names(table) else routines
  present <- fuzz_available(wanted)
  skipped <- setdiff(wanted, present)
  if (!length(present)) stop("none of the requested routines is registered")
  valid <- routine_valid_args()
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- unique(normalizePath(c(dirname(find.package("travo")), .libPaths())))
  results <- list(); faults <- list()
  next_i <- 1L
  t0 <- Sys.time()
  part <- 0L
  while (next_i <= calls) {
    part <- part + 1L
    log_file <- file.path(out, sprintf("child-%d.log", part))
    res_file <- file.path(out, sprintf("child-%d.rds", part))
    err_file <- file.path(out, sprintf("child-%d.stderr", part))
    unlink(c(log_file, res_file, err_file))
    child_cmd <- sprintf(
      "%s --vanilla -e %s", shQuote(rscript),
      shQuote(sprintf(paste0("Sys.setenv(FUZZ_NO_MAIN='1', FUZZ_SCRIPT=%s); source(%s); ",
                             "fuzz_child(%d, %d, %d, strsplit(%s, ',')[[1]], %s, %s)"),
                      deparse(script), deparse(script), next_i, as.integer(calls), as.integer(seed),
                      deparse(paste(present, collapse = ",")), deparse(log_file),
                      deparse(res_file))))
    if (mem_mb > 0) child_cmd <- sprintf("ulimit -v %d; exec %s", as.integer(mem_mb * 1024),
                                         child_cmd)
    # the child loads travo from where this process found it (R_LIBS may be relative)
    child_cmd <- sprintf("export R_LIBS=%s; %s", shQuote(paste(libs, collapse = ":")), child_cmd)
    system2("bash", c("-c", shQuote(child_cmd)), wait = FALSE, stdout = FALSE,
            stderr = err_file)
    # Watch the child through its log until it finishes, dies or hangs.
    started <- NA_integer_; started_at <- Sys.time(); pid <- NA_integer_
    repeat {
      Sys.sleep(0.05)
      if (file.exists(res_file)) break
      lines <- if (file.exists(log_file)) readLines(log_file, warn = FALSE) else character(0)
      if (is.na(pid) && length(lines) && grepl("^pid ", lines[1]))
        pid <- as.integer(sub("^pid ", "", lines[1]))
      last <- if (length(lines)) lines[length(lines)] else ""
      if (grepl("^start ", last)) {
        cur <- as.integer(sub("^start ", "", last))
        if (!identical(cur, started)) { started <- cur; started_at <- Sys.time() }
      }
      alive <- is.na(pid) || tools::pskill(pid, 0L)
      if (!alive) {
        Sys.sleep(0.1)
        if (file.exists(res_file)) break
        lines <- readLines(log_file, warn = FALSE)
        last <- lines[length(lines)]
        kind <- "crash"
        break
      }
      if (is.na(pid) && difftime(Sys.time(), started_at, units = "secs") > 60)
        stop("the fuzz child did not start; see ", err_file)
      if (!is.na(started) &&
          difftime(Sys.time(), started_at, units = "secs") > call_timeout) {
        tools::pskill(pid, tools::SIGKILL)
        kind <- "hang"
        lines <- readLines(log_file, warn = FALSE)
        last <- lines[length(lines)]
        break
      }
    }
    # Gather the calls the child finished from its log (the result file exists only
    # when it ran to the end).
    if (file.exists(res_file)) {
      results[[length(results) + 1]] <- readRDS(res_file)
      next_i <- calls + 1L
    } else {
      lines <- readLines(log_file, warn = FALSE)
      ends <- grep("^end ", lines, value = TRUE)
      if (length(ends)) {
        p <- do.call(rbind, strsplit(ends, " "))
        results[[length(results) + 1]] <- data.frame(
          i = as.integer(p[, 2]), routine = NA_character_, status = p[, 3], message = "",
          stringsAsFactors = FALSE)
      }
      if (!grepl("^start ", last)) stop("the fuzz child died outside a call; see ", err_file)
      bad <- as.integer(sub("^start ", "", last))
      cl <- fuzz_make_call(bad, seed, present, valid, table)
      errtxt <- if (file.exists(err_file)) readLines(err_file, warn = FALSE) else character(0)
      # Under AddressSanitizer a failed operator new cannot throw std::bad_alloc: the
      # sanitizer stops the process instead.  In a normal build the same request ends
      # as an R error, so such a stop is noted, not counted as a crash.
      if (kind == "crash" && any(grepl(paste0("AddressSanitizer: (allocator is out of memory|",
                                              "requested allocation size)"), errtxt)))
        kind <- "asan-oom"

      stem <- file.path(out, sprintf("%s-%s-%d", kind, cl$name, bad))
      saveRDS(cl, paste0(stem, ".rds"))
      writeLines(c(sprintf("# %s in call %d (seed %d): %s", kind, bad, seed,
                           paste(cl$what, collapse = "; ")),
                   "library(travo)", fuzz_call_source(cl), "",
                   "# child stderr (tail):", paste("#", tail(errtxt, 30))),
                 paste0(stem, ".R"))
      faults[[length(faults) + 1]] <- data.frame(
        i = bad, routine = cl$name, kind = kind, what = paste(cl$what, collapse = "; "),
        file = paste0(stem, ".R"), stringsAsFactors = FALSE)
      results[[length(results) + 1]] <- data.frame(i = bad, routine = cl$name, status = kind,
                                                   message = "", stringsAsFactors = FALSE)
      if (!quiet) message(sprintf("%s in call %d (%s): %s", kind, bad, cl$name,
                                  paste(cl$what, collapse = "; ")))
      next_i <- bad + 1L
    }
  }
  res <- do.call(rbind, results)
  # routine names for calls recorded only from a log
  miss <- is.na(res$routine)
  if (any(miss)) res$routine[miss] <- vapply(res$i[miss], function(i)
    fuzz_make_call(i, seed, present, valid, table)$name, "")
  faults <- if (length(faults)) do.call(rbind, faults) else
    data.frame(i = integer(0), routine = character(0), kind = character(0),
               what = character(0), file = character(0))
  oob <- res[res$status == "oob", , drop = FALSE]
  for (j in seq_len(nrow(oob))) {
    cl <- fuzz_make_call(oob$i[j], seed, present, valid, table)
    stem <- file.path(out, sprintf("oob-%s-%d", cl$name, oob$i[j]))
    saveRDS(cl, paste0(stem, ".rds"))
    writeLines(c(sprintf("# out-of-bounds access in call %d (seed %d): %s; warning: %s",
                         oob$i[j], seed, paste(cl$what, collapse = "; "), oob$message[j]),
                 "library(travo)", fuzz_call_source(cl)), paste0(stem, ".R"))
    faults <- rbind(faults, data.frame(i = oob$i[j], routine = cl$name, kind = "oob",
                                       what = paste(cl$what, collapse = "; "),
                                       file = paste0(stem, ".R")))
  }
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  rep <- fuzz_report(res, faults, skipped, calls, seed, secs, out)
  writeLines(rep, file.path(out, "fuzz-report.txt"))
  if (!quiet) cat(rep, sep = "\n")
  invisible(list(results = res, faults = faults, skipped = skipped, seconds = secs,
                 report = rep))
}

fuzz_report <- function(res, faults, skipped, calls, seed, secs, out) {
  st <- factor(res$status, levels = c("value", "error", "crash", "hang", "oob", "asan-oom"))
  tab <- as.data.frame.matrix(table(res$routine, st))
  tab <- cbind(routine = rownames(tab), tab)
  rownames(tab) <- NULL
  c(sprintf("travo fuzz: %d calls, seed %d, %.1f s; %d crashes, %d hangs, %d out-of-bounds%s",
            nrow(res), seed, secs, sum(faults$kind == "crash"), sum(faults$kind == "hang"),
            sum(faults$kind == "oob"),
            if (any(faults$kind == "asan-oom"))
              sprintf(" (%d huge allocations stopped by AddressSanitizer)",
                      sum(faults$kind == "asan-oom")) else ""),
    capture.output(print(tab, row.names = FALSE)),
    if (length(skipped)) c("", paste0("not registered (skipped): ", paste(skipped, collapse = ", "))),
    if (nrow(faults)) c("", "faults (reproducing calls saved):",
                        sprintf("  %s %s call %d [%s] -> %s", faults$kind, faults$routine,
                                faults$i, faults$what, faults$file)))
}

fuzz_main <- function(argv = commandArgs(trailingOnly = TRUE)) {
  opt <- list(calls = 2000, seed = 1, out = "fuzz-out", routines = NULL, call_timeout = 60,
              mem_mb = 8000, quiet = FALSE)
  i <- 1
  while (i <= length(argv)) {
    a <- argv[i]
    val <- if (i < length(argv)) argv[i + 1] else NA
    switch(a,
      "--calls" = { opt$calls <- as.numeric(val); i <- i + 1 },
      "--seed" = { opt$seed <- as.integer(val); i <- i + 1 },
      "--out" = { opt$out <- val; i <- i + 1 },
      "--routines" = { opt$routines <- strsplit(val, ",")[[1]]; i <- i + 1 },
      "--call-timeout" = { opt$call_timeout <- as.numeric(val); i <- i + 1 },
      "--mem-mb" = { opt$mem_mb <- as.numeric(val); i <- i + 1 },
      "--quiet" = { opt$quiet <- TRUE },
      "--replay" = {
        suppressPackageStartupMessages(library(travo))
        cl <- readRDS(val)
        cat(fuzz_call_source(cl), "\n")
        print(tryCatch(do.call(get(cl$name, envir = asNamespace("travo")), cl$args),
                       error = function(e) e))
        return(invisible(0))
      },
      "--list" = {
        suppressPackageStartupMessages(library(travo))
        tab <- routine_table()
        av <- fuzz_available(names(tab))
        v <- routine_valid_args()
        for (r in names(tab)) {
          st <- if (!(r %in% av)) "not registered" else {
            o <- tryCatch({ do.call(get(r, envir = asNamespace("travo")), unname(v[[r]]))
                            "valid call returns a value" },
                          error = function(e) paste("valid call fails:", conditionMessage(e)))
          }
          cat(sprintf("%-38s %2d args  %s\n", r, length(tab[[r]]), st))
        }
        return(invisible(0))
      },
      stop("unknown option ", a))
    i <- i + 1
  }
  r <- fuzz_run(calls = opt$calls, seed = opt$seed, out = opt$out, routines = opt$routines,
                call_timeout = opt$call_timeout, mem_mb = opt$mem_mb, quiet = opt$quiet)
  invisible(if (any(r$faults$kind != "asan-oom")) 1 else 0)
}

if (!nzchar(Sys.getenv("FUZZ_NO_MAIN"))) {
  status <- fuzz_main()
  quit(status = status, save = "no")
}
