#' Settings of travo_fit()
#'
#' @param max_norm Largest row norm of the loadings (`NULL`: 0.999 with one
#'   count factor, 0.95 with more; a random site effect counts as one more
#'   factor, and its loading is below the same bound). As a row norm approaches 1 the cell of an
#'   outcome becomes a step function of the factors. With one factor, sites
#'   with narrow steps are integrated by composite Gauss-Legendre rules cut at
#'   every step, exact at any norm; with more, the posterior-centred
#'   Gauss-Hermite rules keep their 1e-4 per site up to row norms of about
#'   0.95 (verified against nested quadrature); beyond it they can miss by up
#'   to 1e-2 per site without their error estimates showing it, and the fit
#'   warns when an estimated row exceeds 0.95. The loadings are
#'   the ball map `Psi_k = c v_k / sqrt(1 + |v_k|^2)` of unconstrained rows
#'   `v_k` with entries in \[-30, 30\]; rows at the bound are marked by
#'   [summary.travo_fit()] and have no standard errors or Wald tests.
#' @param tol Accuracy of the reported log-likelihood (the sum over sites):
#'   each site's rule is chosen so that its error estimate is below `site_tol`,
#'   and the fit re-places the rules and continues until the value moves by
#'   less than `tol`.
#' @param site_tol Accuracy of each site's log-likelihood (`NULL`: the smaller
#'   of 1e-4 and `tol / n`).
#' @param n_init Number of starts of the factor part (the first from a factor
#'   analysis of normal scores, the others perturbed). With several, each start
#'   is screened by 30 optimiser iterations on the loose rules, and the one
#'   highest after them goes on to convergence (the screened values are kept in
#'   `fit$stages$starts`).
#' @param seed Seed of the perturbed starts and of the quasi-Monte-Carlo check
#'   (`NULL`: the current random-number stream).
#' @param maxit Largest number of optimiser iterations per stage.
#' @param reltol Relative convergence tolerance of the optimiser. A run also
#'   ends, as converged, when the log-likelihood rose by less than 0.001 over
#'   25 iterations: the objective is accurate to `site_tol` per site, and the
#'   steps after that point chase digits it does not have. A run that rises
#'   by less than 0.01 over 25 iterations is crawling along an ill-conditioned
#'   valley: Newton steps on the Hessian by differences of the gradient take
#'   over (for at most 400 parameters) and end it once the log-likelihood could
#'   rise by less than 0.001 more. Where a run of 150
#'   iterations ends on its limit, long loading rows pushed outwards (count
#'   and zero rows) are tried at the bound, towards which the optimiser would
#'   otherwise crawl.
#' @param hessian Compute the Hessian (standard errors) at the estimate.
#' @param check_qmc Check the log-likelihood of (at most 200) sites by
#'   randomised quasi-Monte-Carlo, independent of the quadrature, reported with
#'   its standard error; a warning when they disagree.
#' @param threads Worker threads.
#' @param verbose Print one line per optimiser iteration.
#' @return A list of class `"travo_fit_control"`.
#' @examples
#' travo_fit_control(n_init = 5, seed = 1)
#' @export
travo_fit_control <- function(max_norm = NULL, tol = 0.01, site_tol = NULL, n_init = 3L,
                              seed = NULL, maxit = 500L, reltol = 1e-10, hessian = TRUE,
                              check_qmc = TRUE, threads = 1L, verbose = FALSE) {
  if (!is.null(max_norm) &&
      (!is.numeric(max_norm) || length(max_norm) != 1L || !(max_norm > 0 && max_norm < 1)))
    stop("'max_norm' must be NULL or a number in (0, 1).", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !(tol > 0))
    stop("'tol' must be a positive number.", call. = FALSE)
  if (!is.null(site_tol) && (!is.numeric(site_tol) || length(site_tol) != 1L || !(site_tol > 0)))
    stop("'site_tol' must be NULL or a positive number.", call. = FALSE)
  n_init <- whole_arg(n_init, "n_init", 1)
  maxit <- whole_arg(maxit, "maxit", 1)
  threads <- whole_arg(threads, "threads", 1)
  if (!is.numeric(reltol) || length(reltol) != 1L || !(reltol > 0))
    stop("'reltol' must be a positive number.", call. = FALSE)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || is.na(seed)))
    stop("'seed' must be NULL or one number.", call. = FALSE)
  for (nm in c("hessian", "check_qmc", "verbose")) {
    v <- get(nm)
    if (!isTRUE(v) && !isFALSE(v)) stop(sprintf("'%s' must be TRUE or FALSE.", nm), call. = FALSE)
  }
  structure(list(max_norm = max_norm, tol = tol, site_tol = site_tol, n_init = n_init,
                 seed = seed, maxit = maxit, reltol = reltol, hessian = hessian,
                 check_qmc = check_qmc, threads = threads, verbose = verbose),
            class = "travo_fit_control")
}
