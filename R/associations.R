# Associations between outcomes implied by a fit.

#' Associations between the outcomes of a travo fit
#'
#' The residual correlations of the outcomes that the count factors imply,
#' after the covariates: the correlation matrix of the outcomes' latent normal
#' variables. In a travo model each outcome k has a standard normal latent
#' \eqn{z_k = \Psi_k^\top f + \sqrt{1 - |\Psi_k|^2}\,e_k} (factors \eqn{f} and
#' errors \eqn{e_k} independent standard normal) whose value picks the cell of
#' its mixing distribution, so
#' \deqn{\mathrm{cor}(z_k, z_l) = \Psi_k^\top \Psi_l \quad (k \ne l)}
#' with unit diagonal. A positive association means the two outcomes tend to
#' be high (in the upper cells of their mixing distributions) at the same
#' sites, beyond what their means explain. The associations do not depend on
#' the rotation of the factors. A fit without count factors has none (the
#' identity matrix).
#'
#' These are correlations on the latent scale, not correlations of the counts,
#' which are smaller (the Poisson noise and the spread within each cell add
#' independent variation).
#'
#' @param fit A `travo_fit` object.
#' @param type Scale of the associations: `"latent"`, the latent normal
#'   variables of the count factors.
#' @return A K x K symmetric matrix of correlations with unit diagonal, rows
#'   and columns named by the outcomes.
#' @seealso [plot.travo_fit()] with `which = "associations"`.
#' @examples
#' data(hspider)
#' fit <- travo_fit(hspider$abund[, 1:5], d = 4, n_factors = 1,
#'                  control = travo_fit_control(n_init = 1, seed = 1,
#'                                              hessian = FALSE, check_qmc = FALSE))
#' round(travo_associations(fit), 2)
#' @export
travo_associations <- function(fit, type = c("latent")) {
  if (!inherits(fit, "travo_fit")) stop("'fit' must be a travo_fit object.", call. = FALSE)
  type <- match.arg(type)
  y <- names(fit$family)
  Psi <- fit$Psi
  C <- if (fit$n_factors > 0L) tcrossprod(Psi) else matrix(0, length(y), length(y))
  diag(C) <- 1
  dimnames(C) <- list(y, y)
  C
}
