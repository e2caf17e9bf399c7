# Block boundaries of the std::thread runner, checked on a standalone C++ build
# of src/parallel.h against blocks computed here from the scheduling rules.

runner_output <- function() {
  src <- testthat::test_path("..", "..", "src")
  prog <- testthat::test_path("..", "cpp", "runner_blocks.cpp")
  skip_if_not(file.exists(file.path(src, "parallel.h")) && file.exists(prog),
              "package sources not available")
  cxx <- Sys.which("g++")
  skip_if(!nzchar(cxx), "no C++ compiler")
  exe <- tempfile("runner_blocks")
  st <- system2(cxx, c("-std=c++17", "-O1", "-pthread", "-I", shQuote(src), shQuote(prog),
                       "-o", shQuote(exe)), stdout = TRUE, stderr = TRUE)
  expect_null(attr(st, "status"))
  system2(exe, stdout = TRUE)
}

expected_static <- function(n, threads) {
  if (n < 2) return(sprintf("0:0-%d", max(n, n)))
  T <- min(max(1, min(threads, 256)), n)
  if (T == 1) return(sprintf("0:0-%d", n))
  c <- ceiling(n / T)
  out <- character()
  for (w in 0:(T - 1)) {
    b <- w * c
    if (b >= n) break
    out <- c(out, sprintf("%d:%d-%d", w, b, min(n, b + c)))
  }
  out
}

test_that("static schedule gives worker w the block starting at w * ceiling(n / T)", {
  out <- runner_output()
  st <- grep("^static", out, value = TRUE)
  for (line in st) {
    f <- strsplit(line, " ")[[1]]
    n <- as.integer(f[2]); threads <- as.integer(f[3])
    got <- f[-(1:4)]
    expect_identical(got, expected_static(n, threads), info = line)
  }
  # the documented examples
  expect_true("static 9 6 : 0:0-2 1:2-4 2:4-6 3:6-8 4:8-9" %in% st)
  expect_true("static 10 4 : 0:0-3 1:3-6 2:6-9 3:9-10" %in% st)
  expect_true("static 0 4 : 0:0-0" %in% st)
  expect_true("static 7 -3 : 0:0-7" %in% st)
})

test_that("dynamic schedule covers the range once in blocks of ceiling(n / 4T)", {
  out <- runner_output()
  dy <- grep("^dynamic", out, value = TRUE)
  for (line in dy) {
    f <- strsplit(line, " ")[[1]]
    n <- as.integer(f[2]); threads <- as.integer(f[3])
    expect_match(line, "cover=ok", info = line)
    lens <- as.integer(strsplit(sub(".*blocks=", "", line), ",")[[1]])
    maxw <- as.integer(sub(".*maxworker=(-?[0-9]+).*", "\\1", line))
    if (n < 2 || min(max(1, threads), n) == 1) {
      expect_identical(lens, as.integer(max(n, 0)), info = line)
      expect_identical(maxw, 0L, info = line)
    } else {
      T <- min(max(1, min(threads, 256)), n)
      c <- max(1, ceiling(n / (4 * T)))
      expect_identical(lens, as.integer(c(rep(c, n %/% c), if (n %% c) n %% c)), info = line)
      expect_lt(maxw, T)
    }
  }
})

test_that("the interruptible runner covers the range once and stops at the interrupt", {
  out <- runner_output()
  it <- grep("^interruptible", out, value = TRUE)
  expect_length(it, 8L)
  for (line in it) {
    f <- strsplit(line, " ")[[1]]
    n <- as.integer(f[2]); block <- as.integer(f[3]); threads <- as.integer(f[4])
    stop_after <- as.integer(f[5])
    expect_match(line, "once=ok", info = line)
    nblocks <- ceiling(n / block)
    maxw <- as.integer(sub(".*maxworker=(-?[0-9]+).*", "\\1", line))
    expect_lt(maxw, max(1, min(nblocks, threads, 256)), label = line)
    checks <- as.integer(sub(".*checks=([0-9]+).*", "\\1", line))
    if (stop_after == 0 || checks < stop_after) {
      # no check reported the interrupt: on a loaded machine the other workers
      # may run every block before the calling thread has run stop_after
      expect_match(line, "cover=ok stopped=0", info = line)
    } else {
      expect_match(line, "stopped=1", info = line)
      # one thread: exactly the blocks before the check that reported the interrupt
      if (threads == 1) expect_match(line, sprintf("done=%d ", stop_after * block), info = line)
    }
  }
})
