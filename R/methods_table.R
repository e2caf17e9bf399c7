# The evaluation methods of travo_loglik(): what the package knows of each, in
# one table, in the order of travo_loglik()'s `method` argument.
#   evaluate          the name of its adapter (R/evaluators.R),
#                     function(model, cells, grad, control, ...) giving logLi,
#                     grad, diagnostics (and with "qmc" se, se_i, shift_sums)
#   zero              the zero parts it takes ("none", "fixed", "factor")
#   max_zero_factors  the most zero factors it takes
#   nonzero_rows      the loadings whose rows must all be non-zero, and
#   row_tol           function(control): the norm at or below which a row is zero
#   grid              NULL, or function(model, control): the size of its product
#                     grid, which control$max_grid bounds
#   gradient          whether it gives the gradient in the loadings
#   draw              NULL, or the name of function(model, control) drawing the
#                     random inputs a caller draws once and passes to every row
#                     shard (as the fifth argument of `evaluate`)
#   combine           the name of function(parts, rows, control): the result
#                     over row shards evaluated apart (`rows` rows each)
#   reasons           why it cannot serve a model, by the requirement it fails
#                     (`grid`: a format of the grid size)
# Functions go by name and are looked up when called, so that a call runs the
# function bound in the namespace at that time.
method_table <- list(
  hermite = list(
    evaluate = "eval_hermite", zero = c("none", "fixed"), max_zero_factors = 0L,
    nonzero_rows = "Psi", row_tol = function(control) control$tiny_r,
    grid = NULL, gradient = TRUE, draw = NULL,
    combine = "combine_shards",
    reasons = list(zero = "it takes no zero factors",
                   rows = "every row of Psi must be non-zero")),
  ghq = list(
    evaluate = "eval_ghq", zero = c("none", "fixed", "factor"), max_zero_factors = 1L,
    nonzero_rows = character(0), row_tol = NULL,
    grid = function(model, control) {
      L <- if (model$zero == "factor") ncol(model$Rho) else 0L
      as.numeric(control$grid_nodes)^ncol(model$Psi) * (if (L == 1L) control$grid_nodes else 1)
    },
    gradient = TRUE, draw = NULL,
    combine = "combine_shards",
    reasons = list(zero_factors = "it takes at most one zero factor",
                   grid = "its product grid of %.0f nodes exceeds max_grid")),
  joint = list(
    evaluate = "eval_joint", zero = c("none", "factor"), max_zero_factors = Inf,
    nonzero_rows = c("Psi", "Rho"), row_tol = function(control) 1e-10,
    grid = NULL, gradient = TRUE, draw = NULL,
    combine = "combine_shards",
    reasons = list(zero = "it takes no fixed zero probabilities",
                   rows = "every row of Psi and Rho must be non-zero")),
  qmc = list(
    evaluate = "eval_qmc", zero = c("none", "fixed", "factor"), max_zero_factors = 1L,
    nonzero_rows = character(0), row_tol = NULL,
    grid = NULL, gradient = FALSE, draw = "qmc_shifts",
    combine = "combine_qmc_shards",
    reasons = list(zero_factors = "it takes at most one zero factor")))

travo_methods_all <- names(method_table)

# Per method, "" when it can evaluate the model, else the reason why not.
method_support <- function(model, control) {
  L <- if (model$zero == "factor") ncol(model$Rho) else 0L
  norms <- list(Psi = sqrt(rowSums(model$Psi^2)),
                Rho = if (L > 0L) sqrt(rowSums(model$Rho^2)) else numeric(0))
  vapply(method_table, method_refusal, "", model = model, control = control, L = L,
         norms = norms)
}

# Why method `m` (an entry of method_table) cannot evaluate the model, or "".
# The requirements are tried in a fixed order and the first one failed is named.
method_refusal <- function(m, model, control, L, norms) {
  if (!(model$zero %in% m$zero)) return(m$reasons$zero)
  if (L > m$max_zero_factors) return(m$reasons$zero_factors)
  tol <- if (length(m$nonzero_rows)) m$row_tol(control)
  for (nm in m$nonzero_rows) if (any(norms[[nm]] <= tol)) return(m$reasons$rows)
  if (!is.null(m$grid)) {
    size <- m$grid(model, control)
    if (size > control$max_grid) return(sprintf(m$reasons$grid, size))
  }
  ""
}

# Names of methods as a message lists them.
method_list <- function(can)
  if (length(can)) paste0("\"", can, "\"", collapse = ", ") else "none"

# Stops unless `method` can evaluate the model (support: from method_support())
# and give what is asked of it.
check_method <- function(method, support, grad) {
  if (nzchar(support[[method]])) {
    can <- names(support)[!nzchar(support)]
    stop(sprintf("Method \"%s\" cannot evaluate this model (%s); methods that can: %s.",
                 method, support[[method]], method_list(can)), call. = FALSE)
  }
  if (grad && !method_table[[method]]$gradient) {
    with_grad <- vapply(method_table, `[[`, TRUE, "gradient")
    can <- names(support)[!nzchar(support) & with_grad]
    stop(sprintf("Method \"%s\" gives no gradient; methods with a gradient for this model: %s.",
                 method, method_list(can)), call. = FALSE)
  }
  invisible()
}

# Runs a method's adapter; `shared` holds the random inputs drawn by a caller
# for every row shard (NULL: the adapter draws its own).
evaluate_method <- function(method, model, cells, grad, control, shared = NULL) {
  m <- method_table[[method]]
  evaluate <- get(m$evaluate, mode = "function")
  if (is.null(m$draw)) evaluate(model, cells, grad, control)
  else evaluate(model, cells, grad, control, shared)
}

# The random inputs of a method that a caller shares among row shards (NULL
# for a method without them).
draw_shared <- function(method, model, control) {
  draw <- method_table[[method]]$draw
  if (is.null(draw)) NULL else get(draw, mode = "function")(model, control)
}

# A method's result over row shards evaluated apart (`rows` rows each).
combine_method <- function(method, parts, rows, control)
  get(method_table[[method]]$combine, mode = "function")(parts, rows, control)

# The results of row shards of a deterministic method: as row blocks.
combine_shards <- function(parts, rows, control) combine_blocks(parts, rows)
