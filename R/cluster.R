# Row shards on the workers of a cluster from the parallel package.
#
# The log-likelihood and its gradient are sums over observations.  The rows are
# therefore split once into contiguous, balanced shards (parallel::splitIndices),
# one per worker; a worker keeps its shard (counts, covariates, cell
# probabilities) under an id unique to the call in its `shard_store` for the
# whole of a travo_loglik() call or a travo_fit() fit.  Each evaluation then
# sends only the parameters and brings back the shard's sums, and the per-row
# values only where the caller needs them.  A worker evaluates its rows with the
# same code as one process, so per-row values are those of one process and the
# sums differ only in their grouping.
#
# Transport, serialisation and scheduling are the parallel package's: one
# clusterApply() per round, with shard i on node i.  On the worker every step
# runs inside shard_guard(), which turns an error into a value, so that the
# cluster stays in step and the caller can name the shard that failed.  A
# worker that dies breaks the round on the calling side; the shards are then
# probed in order to name the one that is gone, and the message says that the
# cluster cannot be used any more.  So does a call that finds a worker
# answering an earlier, unread round (after an interrupted call).  The shards
# stay on the workers for the call only: shard_close() drops them on exit.

# Shards held by this process as a worker, by id.
shard_store <- new.env(parent = emptyenv())

# Counter of the shard ids handed out by this process as a caller.
shard_ids <- new.env(parent = emptyenv())

check_cluster <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  if (!inherits(cluster, "cluster") || !length(cluster))
    stop("'cluster' must be NULL or a cluster from parallel::makeCluster().", call. = FALSE)
  if (!requireNamespace("parallel", quietly = TRUE))
    stop("A 'cluster' needs the parallel package.", call. = FALSE)
  cluster
}

# An id no other call of any caller shares: host, process and a counter (no
# random numbers, so the caller's random-number stream is left alone).
new_shard_id <- function() {
  k <- if (is.null(shard_ids$k)) 1L else shard_ids$k + 1L
  shard_ids$k <- k
  sprintf("travo-%s-%d-%d", Sys.info()[["nodename"]], Sys.getpid(), k)
}

# ---------------------------------------------------------------------------
# Worker side.  These functions travel to the workers as references into the
# package namespace, which each worker loads itself (worker_attach()).

# Runs the package function named `fun` as fun(id, shard, ...) and returns its
# value, or the message of its error.  Functions travel by name, so that the
# message of an evaluation is a few hundred bytes plus the parameters.  R
# serialises to a socket through a 4 KiB buffer, and a message that takes a
# second write waits for the receiver's delayed acknowledgement (about 40 ms
# on Linux) before the rest goes out: below 4 KiB (about 450 parameters) an
# evaluation round costs a few milliseconds, above it some 40 ms more.
shard_guard <- function(shard, fun, id, token, ...) {
  tryCatch(list(ok = TRUE, value = get(fun, mode = "function")(id, shard, ...), token = token),
           error = function(e) list(ok = FALSE, message = conditionMessage(e), token = token))
}

# What travels as the function of a round: a closure this small (with the
# namespace as a reference) adds 300 bytes to the message, where shard_guard()
# itself, with its byte code, would add 2.4 KB.
shard_entry <- function(...) shard_guard(...)

shard_get <- function(id) {
  s <- shard_store[[id]]
  if (is.null(s)) stop("the worker does not hold this shard (was it restarted?)", call. = FALSE)
  s
}

shard_drop <- function(id, shard) {
  if (exists(id, envir = shard_store, inherits = FALSE)) rm(list = id, envir = shard_store)
  invisible(gc(verbose = FALSE))
  NULL
}

# Loads travo on a worker from the caller's library paths.  It travels by
# value with the base environment, since the worker cannot look into the
# package's namespace before it has loaded it.
worker_attach <- function(shard, token, libs, version) {
  tryCatch({
    .libPaths(unique(c(libs, .libPaths())))
    suppressPackageStartupMessages(library("travo", character.only = TRUE))
    have <- as.character(utils::packageVersion("travo"))
    if (!identical(have, version))
      stop(sprintf("the worker runs travo %s, the caller %s", have, version), call. = FALSE)
    list(ok = TRUE, value = NULL, token = token)
  }, error = function(e) list(ok = FALSE, message = conditionMessage(e), token = token))
}

# ---------------------------------------------------------------------------
# Caller side: open, run a round, close.

# Splits rows 1..n over the nodes of the cluster, loads travo on them and
# returns the handle of the shards (an environment, so that a round can mark
# it broken).
shard_open <- function(cluster, n) {
  idx <- parallel::splitIndices(n, min(length(cluster), n))
  h <- new.env(parent = emptyenv())
  h$cl <- cluster[seq_along(idx)]
  h$from <- vapply(idx, function(i) i[1L], 1L)
  h$to <- vapply(idx, function(i) i[length(i)], 1L)
  h$id <- new_shard_id()
  h$broken <- FALSE
  h$round <- 0L
  h$in_round <- FALSE
  attach_fun <- worker_attach
  environment(attach_fun) <- baseenv()
  shard_round(h, attach_fun, guarded = FALSE, libs = .libPaths(),
              version = as.character(utils::packageVersion("travo")))
  h
}

# Rows of shard i, as an index vector.
shard_index <- function(h, i) h$from[i]:h$to[i]

shard_label <- function(h, i)
  sprintf("shard %d of %d (rows %d-%d)", i, length(h$cl), h$from[i], h$to[i])

# One round: node i runs the package function named `fun` as
# fun(id, shards[[i]], ...) (shards NULL: no per-shard data; unguarded: `fun` is
# a function, run as fun(shards[[i]], token, ...)).  Returns the list of the
# shards' values, or stops naming the first shard that failed.  Every answer
# carries the token of its round: a worker that answers with another token is
# answering an earlier round that the caller never read (a call interrupted
# mid-round), and the cluster is out of step with this session.
shard_round <- function(h, fun, shards = NULL, ..., guarded = TRUE) {
  if (h$broken) stop("The cluster was left unusable by an earlier failure.", call. = FALSE)
  S <- length(h$cl)
  if (is.null(shards)) shards <- vector("list", S)
  h$round <- h$round + 1L
  token <- sprintf("%s/%d", h$id, h$round)
  h$in_round <- TRUE
  res <- tryCatch(
    if (guarded) parallel::clusterApply(h$cl, shards, shard_entry, fun, h$id, token, ...)
    else parallel::clusterApply(h$cl, shards, fun, token, ...),
    error = function(e) e)
  h$in_round <- FALSE
  if (inherits(res, "error")) shard_lost(h, conditionMessage(res))
  for (i in seq_len(S)) if (!is.list(res[[i]]) || !identical(res[[i]]$token, token)) {
    h$broken <- TRUE
    stop(sprintf(paste("%s failed: its worker answered an earlier request (a call on this",
                       "cluster was interrupted); the cluster cannot be used any more: stop it",
                       "with parallel::stopCluster() and start a new one."), shard_label(h, i)),
         call. = FALSE)
  }
  for (i in seq_len(S)) if (!isTRUE(res[[i]]$ok))
    stop(sprintf("%s failed: %s", shard_label(h, i), res[[i]]$message), call. = FALSE)
  lapply(res, `[[`, "value")
}

# A round broke on the calling side: a worker died or cannot be reached.  The
# nodes answered in order until the broken one, so probing them in order finds
# it; the others may still hold the answers of the broken round, so the
# cluster is out of step from here on.
shard_lost <- function(h, msg) {
  h$broken <- TRUE
  S <- length(h$cl)
  dead <- NA_integer_
  for (i in seq_len(S)) {
    ok <- tryCatch({
      parallel::clusterCall(h$cl[i], Sys.getpid)
      TRUE
    }, error = function(e) FALSE)
    if (!ok) {
      dead <- i
      break
    }
  }
  who <- if (is.na(dead)) sprintf("a shard of %d", S) else shard_label(h, dead)
  stop(sprintf(paste("%s failed: its worker stopped or cannot be reached (%s); the cluster",
                     "cannot be used any more: stop it with parallel::stopCluster() and",
                     "start a new one."), who, msg), call. = FALSE)
}

# Drops the shards from the workers (at the end of a call or fit, also after an
# error); a broken cluster is left alone.  A round still open here was
# interrupted: its answers are unread, so the cluster is out of step.
shard_close <- function(h) {
  if (is.null(h) || h$broken) return(invisible())
  if (h$in_round) {
    h$broken <- TRUE
    warning(paste("The interrupted call left the cluster out of step with this session:",
                  "stop it with parallel::stopCluster() and start a new one."), call. = FALSE)
    return(invisible())
  }
  tryCatch(parallel::clusterApply(h$cl, vector("list", length(h$cl)), shard_entry,
                                  "shard_drop", h$id, "close"),
           error = function(e) h$broken <- TRUE)
  invisible()
}

# ---------------------------------------------------------------------------
# travo_loglik() over shards.  A shard holds its rows of the model's per-row
# inputs and their cell probabilities (given by the caller, or computed on the
# worker); an evaluation sends the loadings, and for "qmc" the random shifts
# drawn by the caller, so that every shard uses the same points.

model_rows <- function(model, idx) {
  for (nm in c("mu", "zero_prob", "zero_threshold"))
    if (is.matrix(model[[nm]])) model[[nm]] <- model[[nm]][idx, , drop = FALSE]
  if (!is.null(model$n)) model$n <- length(idx)
  model
}

cells_rows <- function(cells, idx) {
  rows <- function(M) if (is.null(M)) NULL else M[idx, , drop = FALSE]
  cells$Y <- cells$Y[idx, , drop = FALSE]
  cells$logI <- lapply(cells$logI, rows)
  cells$logI0 <- lapply(cells$logI0, rows)
  cells
}

loglik_shard_load <- function(id, shard, control) {
  cells <- shard$cells
  if (is.null(cells)) cells <- travo_cells(shard$model, shard$Y, control)
  assign(id, list(model = shard$model, cells = cells, control = control), envir = shard_store)
  NULL
}

loglik_shard_eval <- function(id, shard, Psi, Rho, method, grad, shifts) {
  s <- shard_get(id)
  model <- s$model
  model$Psi <- Psi
  if (!is.null(Rho)) model$Rho <- Rho
  evaluate_method(method, model, s$cells, grad, s$control, shifts)
}

# The method's result over the rows of Y, evaluated shard by shard; `time` is
# the evaluation round alone (loading the shards excluded).
cluster_loglik <- function(cluster, model, Y, cells, method, grad, control) {
  n <- nrow(Y)
  shifts <- draw_shared(method, model, control)
  h <- shard_open(cluster, n)
  on.exit(shard_close(h), add = TRUE)
  shards <- lapply(seq_along(h$cl), function(i) {
    idx <- shard_index(h, i)
    list(model = model_rows(model, idx), Y = Y[idx, , drop = FALSE],
         cells = if (is.null(cells)) NULL else cells_rows(cells, idx))
  })
  shard_round(h, "loglik_shard_load", shards, control = control)
  rm(shards)
  t0 <- proc.time()[["elapsed"]]
  parts <- shard_round(h, "loglik_shard_eval", Psi = model$Psi, Rho = model$Rho,
                       method = method, grad = grad, shifts = shifts)
  time <- proc.time()[["elapsed"]] - t0
  out <- combine_method(method, parts, h$to - h$from + 1L, control)
  out$time <- time
  out
}

# ---------------------------------------------------------------------------
# travo_fit() over shards.  A shard holds its rows of the fit's set-up; an
# evaluation sends theta and the few numbers that name the stage (factors, zero
# part) and its product rule, which the worker builds once and keeps.

setup_rows <- function(setup, idx) {
  s <- setup
  s$cluster <- NULL
  s$Y <- setup$Y[idx, , drop = FALSE]
  s$X <- setup$X[idx, , drop = FALSE]
  if (!is.null(setup$Z)) s$Z <- setup$Z[idx, , drop = FALSE]
  if (!is.null(setup$offset)) s$offset <- setup$offset[idx, , drop = FALSE]
  s$n <- length(idx)
  s$rows <- setup$rows[idx]
  s$dropped <- integer(0)
  s$y0 <- zero_rows(s$Y)
  s
}

fit_shard_load <- function(id, shard) {
  assign(id, list(setup = shard, objectives = new.env(parent = emptyenv())), envir = shard_store)
  NULL
}

# The worker's objective of a stage (count factors p, zero part `zero`) on its
# rows, made once and kept with its placement.
fit_shard_objective <- function(id, p, zero) {
  sh <- shard_get(id)
  key <- paste(p, zero)
  obj <- sh$objectives[[key]]
  if (is.null(obj)) {
    s <- sh$setup
    if (p != s$p || zero != s$zero) s <- sub_setup(s, p, zero)
    obj <- make_objective(s)
    assign(key, obj, envir = sh$objectives)
  }
  obj
}

fit_shard_place <- function(id, shard, theta, p, zero, fresh, loose) {
  fit_shard_objective(id, p, zero)$place(theta, fresh, loose)
}

fit_shard_eval <- function(id, shard, theta, p, zero, grad, rows) {
  r <- fit_shard_objective(id, p, zero)$eval(theta, grad, rows)
  out <- list(value = r$value, grad = r$grad)
  if (rows) out[c("logLi", "scores", "zero_scores", "scores_cov")] <-
    list(r$logLi, r$scores, r$zero_scores, r$scores_cov)
  out
}

# Shards of a fit on the nodes of the cluster: the handle of the fit's
# objectives.
fit_shards_open <- function(cluster, setup) {
  h <- shard_open(cluster, setup$n)
  ok <- FALSE
  on.exit(if (!ok) shard_close(h))
  shards <- lapply(seq_along(h$cl), function(i) setup_rows(setup, shard_index(h, i)))
  shard_round(h, "fit_shard_load", shards)
  ok <- TRUE
  h
}

# The fit objective over shards: each worker places and evaluates its own
# rows (sites are independent); sums and placement summaries are combined in
# shard order.
shard_objective <- function(setup, h) {
  list(setup = setup,
       place = function(theta, fresh = FALSE, loose = FALSE) {
         parts <- shard_round(h, "fit_shard_place", theta = theta, p = setup$p,
                              zero = setup$zero, fresh = fresh, loose = loose)
         list(err = sum(vapply(parts, `[[`, 0, "err")),
              max_err = max(vapply(parts, `[[`, 0, "max_err")),
              unsettled = sum(vapply(parts, `[[`, 0, "unsettled")),
              nodes = sum(vapply(parts, `[[`, 0, "nodes")),
              sites = sum(vapply(parts, `[[`, 0, "sites")))
       },
       eval = function(theta, grad = TRUE, rows = FALSE) shard_fit_loglik(theta, setup, h, grad, rows),
       placement = function() NULL)
}

# fit_loglik() summed over the shards; per-row values only when `rows`.
shard_fit_loglik <- function(theta, setup, h, grad, rows) {
  parts <- shard_round(h, "fit_shard_eval", theta = theta, p = setup$p, zero = setup$zero,
                       grad = grad, rows = rows)
  out <- list(value = sum(vapply(parts, function(x) x$value, 0)))
  gs <- lapply(parts, `[[`, "grad")
  if (grad && !any(vapply(gs, is.null, TRUE))) out$grad <- Reduce(`+`, gs)
  if (rows) {
    out$logLi <- unlist(lapply(parts, `[[`, "logLi"))
    stack <- function(nm) {
      m <- lapply(parts, `[[`, nm)
      if (any(vapply(m, is.null, TRUE))) return(NULL)
      out <- do.call(rbind, m)
      dimnames(out) <- NULL   # rbind() of zero-column matrices invents empty dimnames
      out
    }
    out$scores <- stack("scores")
    out$zero_scores <- stack("zero_scores")
    out$scores_cov <- stack("scores_cov")
    out$par <- unpack_theta(theta, setup)
    eta <- setup$X %*% out$par$beta
    if (!is.null(setup$offset)) eta <- eta + setup$offset
    out$mu <- exp(eta)
  }
  out
}
