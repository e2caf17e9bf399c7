# Cell log-probabilities of all K outcomes of a fit in one native call, with
# their derivatives in mu and phi: element k is what family_log_cells() returns
# for outcome k (list(logP, dlogP_dmu, dlogP_dphi), n x d each, the derivatives
# NULL without grad).  `tol` is the relative accuracy asked of each cell
# probability: about 1e-10 serves the optimiser's steps, the default the final
# value.  Repeated (count, mean) pairs of an outcome are integrated once.
#
# A mean and dispersion that the family's parameter map cannot reach is a point
# outside the model, not a fault: it raises a condition of class
# "travo_map_error", which a caller may catch alone.
fit_cells_all <- function(family, Y, mu, phi, d, var_power, grad, threads, tol = 1e-13) {
  if (!is.character(family) || anyNA(family) || !all(family %in% travo_families))
    stop("'family' must name mixing families (", paste(travo_families, collapse = ", "), ").",
         call. = FALSE)
  if (!is.matrix(Y) || !is.integer(Y))
    stop("'Y' must be an integer matrix.", call. = FALSE)
  if (!is.matrix(mu) || !is.double(mu) || !identical(dim(mu), dim(Y)))
    stop("'mu' must be a numeric matrix with the dimensions of 'Y'.", call. = FALSE)
  if (length(family) != ncol(Y))
    stop("'family' must have one element per column of 'Y'.", call. = FALSE)
  if (!is.numeric(phi) || length(phi) != ncol(Y))
    stop("'phi' must be numeric with one element per column of 'Y'.", call. = FALSE)
  if (!is.numeric(var_power) || length(var_power) != ncol(Y))
    stop("'var_power' must be numeric with one element per column of 'Y'.", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 1e-15 || tol > 1e-3)
    stop("'tol' must be a number in [1e-15, 1e-3].", call. = FALSE)
  kernel <- vapply(family_table[family], `[[`, "", "kernel", USE.NAMES = FALSE)
  r <- fit_cells_cpp(kernel, Y, mu, as.double(phi), as.integer(d), as.double(var_power),
                     isTRUE(grad), as.integer(threads), tol)
  if (r$failed > 0L)
    stop(structure(class = c("travo_map_error", "error", "condition"),
                   list(message = sprintf("outcome %d (%s): %s", r$failed, family[r$failed], r$message),
                        call = NULL)))
  r$cells
}
