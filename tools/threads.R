# Results of every threaded routine for 1, 2 and 4 threads (and a repeat with 4),
# compared as each routine promises: identical for what one worker computes whole,
# equal up to the grouping of sums for totals combined from per-worker slots.
#
#   Rscript tools/threads.R [n] [--no-openmp]   (n observations, default 40)
#
# Prints one line per routine and element, and exits non-zero on any broken promise.
args <- commandArgs(trailingOnly = TRUE)
no_openmp <- "--no-openmp" %in% args   # only the std::thread routines (ThreadSanitizer run)
args <- setdiff(args, "--no-openmp")
n <- if (length(args)) as.integer(args[1]) else 40L
ca <- commandArgs()
script <- if (any(grepl("^--file=", ca))) sub("^--file=", "", grep("^--file=", ca, value = TRUE)[1]) else
  ca[which(ca == "-f")[1] + 1]
here <- dirname(normalizePath(script))
suppressPackageStartupMessages(library(travo))
sys.source(file.path(here, "..", "tests", "testthat", "helper-routine-args.R"), envir = environment())

tab <- threaded_routines()
if (no_openmp) tab <- Filter(function(s) !isTRUE(s$openmp), tab)
present <- Filter(routine_present, names(tab))
missing <- setdiff(names(tab), present)
valid <- routine_valid_args(routine_fixture(n = n))
rows <- list()
for (r in present) {
  run <- function(t) { a <- valid[[r]]; a$threads <- t; call_routine(r, a) }
  ref <- run(1L)
  for (t in c(2L, 4L)) {
    cmp <- compare_thread_results(ref, run(t), tab[[r]])
    rows[[length(rows) + 1]] <- cbind(routine = r, compared = sprintf("1 vs %d", t), cmp)
  }
  rep_rule <- if (isTRUE(tab[[r]]$timing)) tab[[r]] else list(setup = tab[[r]]$setup)
  cmp <- compare_thread_results(run(4L), run(4L), rep_rule)
  rows[[length(rows) + 1]] <- cbind(routine = r, compared = "4 vs 4", cmp)
}
cat(sprintf("travo thread-count comparison, n = %d observations\n", n))
if (length(rows)) {
  res <- do.call(rbind, rows)
  res$max_abs_diff <- signif(res$max_abs_diff, 3)
  print(res, row.names = FALSE, right = FALSE)
  bad <- res[!res$ok, , drop = FALSE]
} else bad <- data.frame()
if (length(missing)) cat("\nnot registered (skipped):", paste(missing, collapse = ", "), "\n")
cat(sprintf("\n%d routines compared, %d broken promises\n", length(present), nrow(bad)))
quit(status = if (nrow(bad)) 1 else 0, save = "no")
