# Thread counts 1 and 2 give the results each threaded routine promises: identical
# for everything computed whole by one worker, equal up to the grouping of sums
# for the totals combined from per-worker slots.  Four threads are compared by
# tools/threads.R.

test_that("threaded routines give the promised results for 1 and 2 threads", {
  tab <- threaded_routines()
  present <- Filter(routine_present, names(tab))
  skip_if(length(present) == 0, "no threaded routine is registered yet")
  args <- routine_valid_args(routine_fixture(n = 12L))
  for (r in present) {
    res <- lapply(c(1L, 2L, 2L), function(t) {
      a <- args[[r]]
      a$threads <- t
      call_routine(r, a)
    })
    cmp <- compare_thread_results(res[[1]], res[[2]], tab[[r]])
    expect(all(cmp$ok), paste0(r, ": threads 1 vs 2 differ in ",
                               paste(cmp$element[!cmp$ok], collapse = ", ")))
    # the same thread count twice: bit for bit, unless blocks go to workers by timing
    rep_rule <- if (isTRUE(tab[[r]]$timing)) tab[[r]] else list(setup = tab[[r]]$setup)
    cmp2 <- compare_thread_results(res[[2]], res[[3]], rep_rule)
    expect(all(cmp2$ok), paste0(r, ": two runs with 2 threads differ in ",
                                paste(cmp2$element[!cmp2$ok], collapse = ", ")))
  }
})

test_that("a huge thread request is bounded and gives the same results", {
  tab <- threaded_routines()
  present <- Filter(routine_present, names(tab))
  skip_if(length(present) == 0, "no threaded routine is registered yet")
  args <- routine_valid_args(routine_fixture(n = 12L))
  for (r in present) {
    a1 <- args[[r]]; a1$threads <- 1L
    ah <- args[[r]]; ah$threads <- 1000L
    cmp <- compare_thread_results(call_routine(r, a1), call_routine(r, ah), tab[[r]])
    expect(all(cmp$ok), paste0(r, ": threads = 1000 differs in ",
                               paste(cmp$element[!cmp$ok], collapse = ", ")))
  }
})
