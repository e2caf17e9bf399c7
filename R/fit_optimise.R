# Optimisation of a fit: one stage (placement rounds of nlminb runs) and the
# staged fit (independence, count factors from several starts, zero part).

loading_bound <- 30
# Iterations of the screening run of each start (several starts).
screen_iterations <- 30L
# Iterations of one piece of an optimiser run (see optimise_stage()).
run_piece <- 150L
# A run whose log-likelihood rose by less than stall_gain (or 1e-8 of its
# size) over the last stall_window iterations has converged as far as the
# objective's own accuracy (site_tol per site) can tell.
stall_window <- 25L
stall_gain <- 1e-3
# A run that rises by less than crawl_gain over stall_window iterations is
# crawling along an ill-conditioned valley: it is taken over by Newton steps on
# the Hessian by differences of the gradient (newton_polish()), for up to
# newton_max_params parameters (the Hessian costs 2P gradients).
crawl_gain <- 1e-2
newton_max_params <- 400L

# Zero loadings stop at row norm 0.99: a zero latent's single probit step in the
# zero factor is sharper than the count cells' staircase and no Gauss-Hermite
# rule of bounded order resolves it beyond that.
zero_loading_bound <- 7
# u of a random site effect within +-5: lambda = c tanh(u) up to 0.9999 c.
site_loading_bound <- 5

# Box of theta: count loading entries within +-loading_bound (row norms up to
# about 0.9994 of the cap), zero loading entries within +-zero_loading_bound,
# u of a random site effect within +-site_loading_bound, log dispersions within
# [-15, 10].
theta_box <- function(setup, n) {
  lo <- rep(-Inf, n)
  lo[setup$layout$psi] <- -loading_bound
  lo[setup$layout$rho] <- -zero_loading_bound
  lo[setup$layout$lambda] <- -site_loading_bound
  up <- -lo
  lo[setup$layout$logphi] <- -15
  up[setup$layout$logphi] <- 10
  list(lo = lo, up = up)
}

# Loading rows that the gradient pushes outwards and that are already long
# (|v| > 3, row norm above 0.95 of the cap), count rows and zero rows alike, are
# moved to the box along their direction, all together and, failing that, one
# at a time; a move is kept where the log-likelihood rises.  `ev` evaluates
# value and gradient.
probe_bounds <- function(theta, ev, setup, box) {
  blocks <- list()
  if (setup$p > 0L)
    blocks$count <- list(ix = setup$layout$psi, free = setup$psi_free, bound = loading_bound)
  if (identical(setup$zero, "factor"))
    blocks$zero <- list(ix = setup$layout$rho, free = setup$rho_free, bound = zero_loading_bound)
  if (!length(blocks)) return(theta)
  r <- ev(theta)
  if (!is.finite(r$value)) return(theta)
  # each candidate row: the entries of theta it holds and where they go at the box
  moves <- list()
  for (b in blocks) {
    V <- G <- matrix(0, nrow(b$free), ncol(b$free))
    V[b$free] <- theta[b$ix]
    G[b$free] <- r$grad[b$ix]
    len <- apply(abs(V), 1L, max)
    rows <- which(sqrt(rowSums(V^2)) > 3 & rowSums(V * G) > 0 & len < 0.999 * b$bound)
    # theta holds the free entries column by column; the row of each
    rr <- row(b$free)[b$free]
    for (k in rows) {
      W <- V
      W[k, ] <- V[k, ] * (b$bound / len[k])
      moves[[length(moves) + 1L]] <- list(at = b$ix[rr == k], to = W[b$free][rr == k])
    }
  }
  if (!length(moves)) return(theta)
  at_box <- function(ms) {
    th <- theta
    for (m in ms) th[m$at] <- pmin(pmax(m$to, box$lo[m$at]), box$up[m$at])
    th
  }
  for (ms in c(list(moves), if (length(moves) > 1L) lapply(moves, list))) {
    th <- at_box(ms)
    v <- ev(th)$value
    if (is.finite(v) && v > r$value) return(th)
  }
  theta
}

# Newton steps from theta on the current placement: the Hessian by central
# differences of the gradient (fit_hessian()), over the parameters that are not
# at a bound, each step halved until the log-likelihood rises.  The steps end
# when the Newton decrement (how far the log-likelihood could still rise) falls
# below 1e-3, a tenth of the default accuracy of the reported value, judged
# with the last Hessian at the new point.  Along an ill-conditioned valley the
# quadratic model holds only roughly and each step gains a half to two thirds
# of what remains, so up to `hessians` Hessians are spent.  Returns the point
# and whether the decrement got there; `ev` evaluates value and gradient.
newton_polish <- function(theta, obj, ev, box, hessians = 5L, verbose = FALSE) {
  setup <- obj$setup
  say <- function(...) if (verbose) cat(sprintf(...), "\n", sep = "")
  r <- ev(theta)
  for (h in seq_len(hessians)) {
    if (!is.finite(r$value) || !all(is.finite(r$grad))) break
    H <- fit_hessian(theta, obj)
    edge <- which(theta <= box$lo | theta >= box$up)
    free <- setdiff(seq_along(theta), c(bound_theta(theta, setup), edge))
    if (!length(free) || !all(is.finite(H[free, free]))) break
    A <- -H[free, free, drop = FALSE]
    ch <- tryCatch(chol(A), error = function(e) NULL)
    if (is.null(ch)) {
      say("  Newton: the Hessian is not negative definite")
      break
    }
    d <- diag(ch)
    if (min(d)^2 < 1e-10 * max(d)^2) {
      say("  Newton: the Hessian is nearly singular")
      break
    }
    solve_A <- function(g) backsolve(ch, forwardsolve(t(ch), g))
    s <- solve_A(r$grad[free])
    dec <- sum(r$grad[free] * s) / 2
    say("  Newton: logLik %.4f, decrement %.2e", r$value, dec)
    if (dec < 1e-3) return(list(theta = theta, ok = TRUE))
    moved <- FALSE
    for (t in c(1, 0.5, 0.25, 0.125)) {
      th <- theta
      th[free] <- pmin(pmax(theta[free] + t * s, box$lo[free]), box$up[free])
      rt <- ev(th)
      if (is.finite(rt$value) && rt$value > r$value) {
        theta <- th
        r <- rt
        moved <- TRUE
        break
      }
    }
    if (!moved) {
      say("  Newton: no step raises the log-likelihood")
      break
    }
    g <- r$grad[free]
    dec <- if (all(is.finite(g))) sum(g * solve_A(g)) / 2 else Inf
    say("  Newton: logLik %.4f after the step, decrement %.2e", r$value, dec)
    if (dec < 1e-3) return(list(theta = theta, ok = TRUE))
  }
  list(theta = theta, ok = FALSE)
}

# Maximise the log-likelihood of the objective `obj` from theta.  The sites'
# rules are placed at theta and held fixed during an nlminb run (analytic
# gradient, smooth objective); at the run's end they are placed anew and the
# value compared: when it moved by less than control$tol the stage ends,
# otherwise the optimiser continues on the new placement.
optimise_stage <- function(theta, obj, control, label, fresh = TRUE, screen = NULL) {
  setup <- obj$setup
  box <- theta_box(setup, length(theta))
  theta <- pmin(pmax(theta, box$lo), box$up)
  iter <- 0L
  evals <- 0L
  cache <- new.env(parent = emptyenv())
  ev <- function(th) {
    if (!identical(cache$th, th)) {
      cache$r <- obj$eval(th, TRUE)
      cache$th <- th
      evals <<- evals + 1L
    }
    cache$r
  }
  f <- function(th) {
    v <- ev(th)$value
    if (is.finite(v)) -v else Inf
  }
  gr <- function(th) {
    r <- ev(th)
    iter <<- iter + 1L
    if (control$verbose)
      cat(sprintf("%-14s iter %4d  logLik %14.4f  |grad| %.2e\n", label, iter, r$value,
                  max(abs(r$grad))))
    if (!is.null(cache$trace)) stall_check(th, r$value)
    g <- -r$grad
    g[!is.finite(g)] <- 0
    g
  }
  # the first run on rules of ten times the site tolerance: it moves far, and
  # the runs after it start near the estimate on the full-accuracy rules
  pl <- obj$place(theta, fresh = fresh, loose = TRUE)
  if (!is.null(screen)) {
    # a screening run: the loose rules only, at most `screen` iterations
    o <- stats::nlminb(theta, f, gr, lower = box$lo, upper = box$up,
                       control = list(iter.max = screen, eval.max = 2L * screen,
                                      rel.tol = control$reltol))
    return(list(theta = o$par, logLik = -o$objective, iterations = iter, evaluations = evals,
                rounds = 0L, convergence = o$convergence, message = o$message))
  }
  # The optimiser chases digits the objective does not have once the climb has
  # all but stopped: the run ends there (a condition caught in run()).
  stall_check <- function(th, value) {
    cache$trace <- c(cache$trace, value)
    nt <- length(cache$trace)
    if (nt < stall_window || nt %% stall_window != 0L || !is.finite(value)) return(invisible())
    gain <- value - cache$trace[nt - stall_window + 1L]
    if (gain < max(stall_gain, 1e-8 * abs(value))) {
      cache$stall <- th
      stop(structure(class = c("travo_stall", "error", "condition"),
                     list(message = "the run stalled", call = NULL)))
    }
    if (isTRUE(cache$newton) && gain < crawl_gain) {
      cache$stall <- th
      stop(structure(class = c("travo_crawl", "error", "condition"),
                     list(message = "the run crawls", call = NULL)))
    }
  }
  # Newton steps take over a crawling run where the Hessian is affordable (a
  # sharded objective computes it column by column, to the same values)
  newton_ok <- is.null(screen) && length(theta) <= newton_max_params
  # one run of up to control$maxit iterations, in pieces: where a piece ends
  # on its iteration limit, loading rows on their way to the bound are tried
  # there (the ball map flattens near the bound, and the optimiser crawls
  # towards it by a thousandth of a log-likelihood unit per iteration)
  run <- function(theta) {
    used <- 0L
    cache$newton <- newton_ok
    repeat {
      m <- min(run_piece, control$maxit - used)
      cache$trace <- numeric(0)
      at <- iter
      o <- tryCatch(stats::nlminb(theta, f, gr, lower = box$lo, upper = box$up,
                                  control = list(iter.max = m, eval.max = 2L * m,
                                                 rel.tol = control$reltol)),
                    travo_stall = function(e) NULL, travo_crawl = function(e) "crawl")
      if (identical(o, "crawl")) {
        theta <- cache$stall
        cache$trace <- NULL
        used <- used + (iter - at)
        pol <- newton_polish(theta, obj, ev, box, verbose = control$verbose)
        theta <- pol$theta
        if (pol$ok) {
          o <- list(par = theta, convergence = 0L,
                    message = "relative convergence (Newton steps on the Hessian)")
          break
        }
        # the Newton steps did not settle: the optimiser goes on from there
        cache$newton <- FALSE
        if (used >= control$maxit) {
          o <- list(par = theta, convergence = 1L, message = "iteration limit reached")
          break
        }
        next
      }
      if (is.null(o)) {
        theta <- cache$stall
        cache$trace <- NULL
        o <- list(par = theta, convergence = 0L,
                  message = sprintf(paste("relative convergence (the log-likelihood rose by",
                                          "less than %g over %d iterations)"),
                                    stall_gain, stall_window))
        break
      }
      cache$trace <- NULL
      used <- used + o$iterations
      theta <- o$par
      if (o$convergence == 0L || used >= control$maxit ||
          !grepl("iteration limit", o$message, fixed = TRUE)) break
      theta <- probe_bounds(theta, ev, setup, box)
    }
    o$par <- theta
    o$objective <- -ev(theta)$value
    o
  }
  rounds <- 0L
  repeat {
    rounds <- rounds + 1L
    cache$th <- NULL
    o <- run(theta)
    theta <- o$par
    before <- -o$objective
    pl <- obj$place(theta)
    cache$th <- NULL
    after <- ev(theta)$value
    if (!is.finite(after) || abs(after - before) < control$tol || rounds >= 5L) break
  }
  g <- ev(theta)$grad
  list(theta = theta, logLik = after, iterations = iter, evaluations = evals, rounds = rounds,
       convergence = o$convergence, message = o$message, placement = pl,
       max_grad = max(c(0, abs(g[is.finite(g)]))))
}

# Staged fit: independence, count factors (several starts), zero part.
fit_stages <- function(setup, control, start, handle) {
  cap <- setup$max_norm
  ms <- marginal_start(setup)
  # a random site effect enters with the factors: the independence model has none
  random <- identical(setup$site_effect, "random")
  s0 <- sub_setup(setup, 0L, "none", if (random) "none" else setup$site_effect)
  stages <- list()
  obj0 <- make_objective(s0, handle)
  ind <- optimise_stage(pack_theta(s0, ms$beta, ms$logphi), obj0, control, "independence")
  stages$independence <- ind
  p0 <- unpack_theta(ind$theta, s0)
  beta <- p0$beta
  logphi <- p0$logphi
  site <- p0$site
  u <- NULL
  if (!is.null(start)) {
    if (random) u <- start$setup_par$u
    beta <- start$setup_par$beta
    logphi <- start$setup_par$logphi
    if (!identical(dim(beta), c(ncol(setup$X), setup$K))) {
      beta <- p0$beta
      logphi <- p0$logphi
    }
    if (!is.null(site) && identical(length(start$setup_par$site), length(site)))
      site <- start$setup_par$site
  }
  sc <- sub_setup(setup, setup$p, "none")
  best <- ind
  obj <- make_objective(sc, handle)
  if (setup$p > 0L || random) {
    mu <- exp(setup$X %*% beta + (if (is.null(setup$offset)) 0 else setup$offset) +
                (if (is.null(site)) 0 else site))
    P1 <- if (setup$p > 0L) normal_score_loadings(setup, mu, exp(logphi), setup$p, cap)
          else matrix(0, setup$K, 0L)
    if (!is.null(start) && identical(dim(start$Psi), dim(P1))) P1 <- unname(start$Psi)
    # the reported loadings of a random site effect's fit are sqrt(1 - lambda^2) B
    if (random && !is.null(u)) P1 <- P1 / sqrt(1 - (cap * tanh(u))^2)
    starts <- list(P1)
    for (s in seq_len(if (setup$p > 0L) control$n_init - 1L else 0L)) {
      Pj <- P1 + matrix(stats::rnorm(length(P1), sd = 0.3), nrow(P1))
      starts[[s + 1L]] <- lower_triangular(Pj, cap)
    }
    # several starts: each runs a short screen on loose rules, and the best
    # one goes on to convergence
    bar <- start_progress(length(starts), control)
    best <- NULL
    tried <- numeric(0)
    spent <- c(iterations = 0L, evaluations = 0L)
    for (s in seq_along(starts)) {
      th <- pack_theta(sc, beta, logphi, ball_inverse(starts[[s]], cap), site = site, u = u)
      o <- optimise_stage(th, obj, control, sprintf("factors %d/%d", s, length(starts)),
                          screen = if (length(starts) > 1L) screen_iterations)
      tried <- c(tried, o$logLik)
      spent <- spent + c(o$iterations, o$evaluations)
      if (is.null(best) || o$logLik > best$logLik) best <- o
      if (!is.null(bar)) cli::cli_progress_update(id = bar)
    }
    if (!is.null(bar)) cli::cli_progress_done(id = bar)
    if (length(starts) > 1L) {
      best <- optimise_stage(best$theta, obj, control, "factors")
      best$iterations <- best$iterations + spent[["iterations"]]
      best$evaluations <- best$evaluations + spent[["evaluations"]]
    }
    stages$factors <- best
    stages$starts <- tried
  }
  theta <- best$theta
  if (setup$zero != "none") {
    th0 <- if (setup$p > 0L || random) theta else pack_theta(sc, beta, logphi, site = site)
    pc <- unpack_theta(th0, sc)
    gamma <- matrix(0, ncol(setup$Z), setup$m)
    # start from a small structural-zero probability, so that the fit begins at
    # (nearly) the nested model without zero part
    gamma[1, ] <- if (setup$zero == "fixed") setup$link$linkfun(0.05) else stats::qnorm(0.95)
    VR <- if (setup$zero == "factor") ball_inverse(matrix(0.1, setup$m, setup$L) * free_loadings(setup$m, setup$L), cap)
          else NULL
    if (!is.null(start) && !is.null(start$setup_par$gamma) &&
        identical(dim(start$setup_par$gamma), dim(gamma))) gamma <- start$setup_par$gamma
    th <- pack_theta(setup, pc$beta, pc$logphi, pc$V, gamma, VR, pc$site, pc$u)
    obj <- make_objective(setup, handle)
    best <- optimise_stage(th, obj, control, "zero part")
    stages$zero <- best
    theta <- best$theta
  } else if (setup$p == 0L && !random) {
    obj <- obj0
  }
  list(theta = theta, objective = obj, stages = stages, last = best)
}

start_progress <- function(total, control) {
  if (total < 2L || !control$verbose || !interactive() || !requireNamespace("cli", quietly = TRUE))
    return(NULL)
  cli::cli_progress_bar("Starts", total = total, .envir = parent.frame(2))
}
