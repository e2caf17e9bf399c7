# Row shards on a two-worker local PSOCK cluster against one process: the
# log-likelihood, its gradient and the per-row values of every method and zero
# part, the fit objective and a short fit, and the faults (a worker's error, a
# worker that dies, a bad cluster argument).  One cluster serves the file; the
# last test stops it, and a finalizer stops it should the file end early.

skip_on_cran()
skip_if_not_installed("parallel")

shared <- new.env()
shared$cl <- tryCatch(parallel::makePSOCKcluster(2L), error = function(e) NULL)
reg.finalizer(shared, function(e) if (!is.null(e$cl)) try(parallel::stopCluster(e$cl), silent = TRUE),
              onexit = TRUE)
need_cluster <- function() skip_if(is.null(shared$cl), "a local PSOCK cluster cannot be started")

# Names held in each worker's shard store (empty once a call has cleaned up).
worker_shards <- function(cl)
  unlist(parallel::clusterCall(cl, function() ls(getFromNamespace("shard_store", "travo"))))

# Per-row values equal; sums and gradients equal to 1e-10 relative.
expect_same_loglik <- function(a, b, info) {
  expect_identical(b$logLi, a$logLi, info = info)
  expect_equal(b$logLik, a$logLik, tolerance = 1e-10, info = info)
  expect_equal(b$grad, a$grad, tolerance = 1e-10, info = info)
  expect_equal(b$se, a$se, tolerance = 1e-10, info = info)
  expect_identical(b$se_i, a$se_i, info = info)
  expect_equal(b$diagnostics, a$diagnostics, tolerance = 1e-10, info = info)
}

cluster_cases <- expand.grid(zero = c("none", "fixed", "factor", "factor2"),
                             method = c("hermite", "ghq", "joint", "qmc"),
                             stringsAsFactors = FALSE)

test_that("shards give the one-process log-likelihood and gradient for every method and zero part", {
  need_cluster()
  ctl <- travo_control(nodes = 10, grid_nodes = 5, points = 64, shifts = 4, seed = 3)
  n_run <- 0L
  for (i in seq_len(nrow(cluster_cases))) {
    cs <- cluster_cases[i, ]
    m <- fixture_model(cs$zero)
    if (nzchar(travo_methods(m, ctl)[[cs$method]])) next
    n_run <- n_run + 1L
    Y <- simulate(m, n = 31, seed = i)$Y
    g <- cs$method != "qmc"
    info <- paste(cs$zero, cs$method)
    a <- travo_loglik(m, Y, cs$method, grad = g, control = ctl)
    b <- travo_loglik(m, Y, cs$method, grad = g, control = ctl, cluster = shared$cl)
    expect_same_loglik(a, b, info)
  }
  expect_identical(n_run, 11L)
  expect_length(worker_shards(shared$cl), 0L)
})

test_that("shards take given cells, draw the QMC shifts from the caller's stream, and fewer rows than workers", {
  need_cluster()
  m <- fixture_model("factor")
  Y <- simulate(m, n = 20, seed = 5)$Y
  cells <- travo_cells(m, Y)
  expect_same_loglik(travo_loglik(m, Y, "joint", grad = TRUE, cells = cells),
                     travo_loglik(m, Y, "joint", grad = TRUE, cells = cells, cluster = shared$cl),
                     "given cells")
  ctl <- travo_control(points = 64, shifts = 4)
  set.seed(11)
  a <- travo_loglik(m, Y, "qmc", control = ctl)
  set.seed(11)
  b <- travo_loglik(m, Y, "qmc", control = ctl, cluster = shared$cl)
  expect_same_loglik(a, b, "qmc without seed")
  expect_same_loglik(travo_loglik(m, Y[1, , drop = FALSE], "ghq", grad = TRUE),
                     travo_loglik(m, Y[1, , drop = FALSE], "ghq", grad = TRUE, cluster = shared$cl),
                     "one row")
})

test_that("the sharded fit objective equals one process at every stage and zero part", {
  need_cluster()
  for (zero in c("none", "fixed", "factor")) {
    dat <- fit_test_data(23, 3, seed = 7)
    setup <- fit_test_setup(dat$Y, dat$data, zero = zero, p = 2, formula = ~ x, zero_formula = ~ z)
    h <- travo:::fit_shards_open(shared$cl, setup)
    stages <- list(full = setup, counts = travo:::sub_setup(setup, 2L, "none"),
                   independence = travo:::sub_setup(setup, 0L, "none"))
    for (st in names(stages)) {
      s <- stages[[st]]
      theta <- fit_test_theta(s, seed = 3)
      one <- travo:::make_objective(s)
      sh <- travo:::make_objective(s, h)
      pa <- one$place(theta, fresh = TRUE)
      pb <- sh$place(theta, fresh = TRUE)
      a <- one$eval(theta, TRUE, rows = TRUE)
      b <- sh$eval(theta, TRUE, rows = TRUE)
      info <- paste(zero, st)
      # sites are placed on their own: the shards' placements are the caller's
      expect_equal(pb$err, pa$err, tolerance = 1e-10, info = info)
      expect_identical(pb$nodes, pa$nodes, info = info)
      expect_equal(b$value, a$value, tolerance = 1e-10, info = info)
      expect_equal(b$grad, a$grad, tolerance = 1e-10, info = info)
      expect_identical(b$logLi, a$logLi, info = info)
      expect_identical(b$scores, a$scores, info = info)
      expect_identical(b$zero_scores, a$zero_scores, info = info)
      expect_equal(b$mu, a$mu, tolerance = 1e-15, info = info)
      expect_null(sh$eval(theta, FALSE)$logLi)
    }
    travo:::shard_close(h)
  }
  expect_length(worker_shards(shared$cl), 0L)
})

test_that("a fit over shards converges to the one-process estimate", {
  need_cluster()
  dat <- fit_test_data(40, 3, seed = 2)
  ctl <- travo_fit_control(n_init = 1, seed = 1, tol = 0.05)
  a <- travo_fit(dat$Y, n_factors = 1, d = 4, control = ctl)
  b <- travo_fit(dat$Y, n_factors = 1, d = 4, control = ctl, cluster = shared$cl)
  expect_equal(b$logLik, a$logLik, tolerance = 1e-8)
  expect_equal(coef(b), coef(a), tolerance = 1e-4)
  expect_equal(b$scores, a$scores, tolerance = 1e-4)
  expect_equal(b$qmc, a$qmc, tolerance = 1e-6)
  expect_null(b$setup$cluster)
  expect_length(worker_shards(shared$cl), 0L)
})

test_that("a worker's error names its shard, and the cluster serves the next call", {
  need_cluster()
  cl <- shared$cl
  m <- fixture_model("none")
  Y <- simulate(m, n = 31, seed = 1)$Y
  idx <- parallel::splitIndices(31, 2)[[2]]
  parallel::clusterCall(cl[2], function() {
    ns <- asNamespace("travo")
    assign(".travo_eval_ghq", get("eval_ghq", ns), globalenv())
    utils::assignInNamespace("eval_ghq", function(...) stop("injected fault"), "travo")
  })
  expect_error(travo_loglik(m, Y, "ghq", cluster = cl),
               sprintf("shard 2 of 2 (rows %d-%d) failed: injected fault", min(idx), max(idx)),
               fixed = TRUE)
  parallel::clusterCall(cl[2], function()
    utils::assignInNamespace("eval_ghq", get(".travo_eval_ghq", globalenv()), "travo"))
  expect_length(worker_shards(cl), 0L)
  expect_same_loglik(travo_loglik(m, Y, "ghq", grad = TRUE),
                     travo_loglik(m, Y, "ghq", grad = TRUE, cluster = cl), "after the fault")
})

test_that("a bad cluster argument stops with a clear message", {
  m <- fixture_model("none")
  Y <- simulate(m, n = 5, seed = 1)$Y
  msg <- "'cluster' must be NULL or a cluster from parallel::makeCluster()."
  expect_error_exact(travo_loglik(m, Y, "ghq", cluster = 2), msg)
  expect_error_exact(travo_loglik(m, Y, "ghq", cluster = list()), msg)
  expect_error_exact(travo_fit(fit_test_data(10, 2, 1)$Y, n_factors = 1, cluster = "node1"), msg)
})

test_that("a worker that dies, or answers out of step, ends the call with an error naming its shard", {
  need_cluster()
  cl <- shared$cl
  on.exit({
    try(parallel::stopCluster(cl), silent = TRUE)
    shared$cl <- NULL
  })
  m <- fixture_model("none")
  Y <- simulate(m, n = 31, seed = 1)$Y
  parallel::clusterCall(cl[2], function()
    utils::assignInNamespace("eval_ghq", function(...) quit("no", status = 1), "travo"))
  expect_error(travo_loglik(m, Y, "ghq", cluster = cl),
               "shard 2 of 2 (rows 17-31) failed: its worker stopped or cannot be reached",
               fixed = TRUE)
  expect_error(travo_loglik(m, Y, "ghq", cluster = cl), "cannot be used any more", fixed = TRUE)
  # the failed round's probe left an unread answer on the live worker: a call
  # on it finds the cluster out of step instead of taking a stale value
  expect_error(travo_loglik(m, Y, "ghq", cluster = cl[1]),
               "shard 1 of 1 (rows 1-31) failed: its worker answered an earlier request",
               fixed = TRUE)
})
