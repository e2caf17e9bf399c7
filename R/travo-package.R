#' travo: factor models for zero-inflated multivariate counts
#'
#' Native kernels for mixed-Poisson cell probabilities and for the
#' log-likelihood of count factor models with excess zeros.
#'
#' @keywords internal
#' @useDynLib travo, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
