#' Settings of the likelihood methods
#'
#' Collects the numerical settings that [travo_loglik()] and [cell_probs()]
#' use: node counts of the quadrature rules, the number of quasi-Monte-Carlo
#' points and random shifts, the worker count, and the block size and memory
#' budget of the cached Gauss-Hermite evaluators.
#'
#' @param nodes Number of Gauss-Hermite nodes of the one-dimensional rules of
#'   the methods `"hermite"` and `"joint"` (per latent direction).
#' @param grid_nodes Number of Gauss-Hermite nodes per factor dimension of the
#'   product grids of method `"ghq"` (the grid has `grid_nodes^p` count nodes
#'   for `p` count factors, times `grid_nodes` zero nodes with a zero factor).
#' @param max_grid Largest product grid (count nodes times zero nodes) that
#'   method `"ghq"` accepts.
#' @param points Number of quasi-Monte-Carlo points per random shift.
#' @param shifts Number of independent random shifts of the QMC point set; the
#'   spread of the shift estimates gives the standard error.
#' @param seed Seed for the random shifts (`NULL`: the current random-number
#'   stream is used). With a seed the QMC estimate is reproducible and the
#'   global random-number state is left as it was.
#' @param threads Number of worker threads (default 1).
#' @param block_size Observations per block of the cached evaluators.
#' @param mem_budget_mb Working-memory budget in MiB of the cached evaluators.
#' @param prob_floor Probability floor used inside logarithms, a number in
#'   (0, 1e-100]. The methods scale each observation's cell probabilities by
#'   their largest value before the floor applies, so the floor guards
#'   logarithms of zero and does not cut off small likelihoods.
#' @param tiny_r Smallest loading-row norm the Hermite pipeline accepts.
#' @return A list of class `"travo_control"`.
#' @examples
#' ctrl <- travo_control(nodes = 30, threads = 2)
#' ctrl$nodes
#' @export
travo_control <- function(nodes = 24L, grid_nodes = 10L, max_grid = 2e5,
                          points = 256L, shifts = 8L, seed = NULL,
                          threads = 1L, block_size = 256L, mem_budget_mb = 256,
                          prob_floor = 1e-300, tiny_r = 1e-8) {
  pos_arg <- function(x, name) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0)
      stop(sprintf("'%s' must be a positive number.", name), call. = FALSE)
    as.numeric(x)
  }
  nodes <- whole_arg(nodes, "nodes", 2)
  grid_nodes <- whole_arg(grid_nodes, "grid_nodes", 1)
  points <- whole_arg(points, "points", 1)
  shifts <- whole_arg(shifts, "shifts", 2)
  threads <- whole_arg(threads, "threads", 1)
  block_size <- whole_arg(block_size, "block_size", 1)
  max_grid <- pos_arg(max_grid, "max_grid")
  mem_budget_mb <- pos_arg(mem_budget_mb, "mem_budget_mb")
  if (!is.numeric(prob_floor) || length(prob_floor) != 1L || is.na(prob_floor) ||
      prob_floor <= 0 || prob_floor > 1e-100)
    stop("'prob_floor' must be a number in (0, 1e-100].", call. = FALSE)
  prob_floor <- as.numeric(prob_floor)
  tiny_r <- pos_arg(tiny_r, "tiny_r")
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || is.na(seed)))
    stop("'seed' must be NULL or one number.", call. = FALSE)
  structure(list(nodes = nodes, grid_nodes = grid_nodes, max_grid = max_grid,
                 points = points, shifts = shifts, seed = seed, threads = threads,
                 block_size = block_size, mem_budget_mb = mem_budget_mb,
                 prob_floor = prob_floor, tiny_r = tiny_r,
                 max_block_work = default_block_work),
            class = "travo_control")
}

# Largest work of one native call of travo_loglik() (observation x node or
# point x outcome units, see block_rows()): observations are passed to the
# evaluators in row blocks of at most this work, so that R can act on an
# interrupt between two calls.  A field of the settings that tests lower.
default_block_work <- 2e7

#' @export
print.travo_control <- function(x, ...) {
  cat("travo control settings\n")
  for (nm in setdiff(names(x), "max_block_work")) {
    v <- x[[nm]]
    cat(sprintf("  %-14s %s\n", nm, if (is.null(v)) "NULL" else format(v)))
  }
  invisible(x)
}

check_control <- function(control) {
  if (is.null(control)) return(travo_control())
  if (!inherits(control, "travo_control"))
    stop("'control' must come from travo_control().", call. = FALSE)
  if (is.null(control$max_block_work)) control$max_block_work <- default_block_work
  control
}
