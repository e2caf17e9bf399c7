#' Cell probabilities of a mixed-Poisson family
#'
#' For counts `y` and means `mu`, returns the n x d matrix whose element
#' (i, k) is \eqn{P(Y_i = y_i, U_i \in \mathrm{cell}\ k)}, where the mixing
#' variable \eqn{U_i} (mean `mu[i]`, variance `phi * mu[i]^var_power`) is cut
#' into d cells of probability 1/d. Row sums are the mixed-Poisson
#' probabilities \eqn{P(Y_i = y_i)}.
#'
#' Every family is computed by the same exact method: with x = log u, the
#' integrand (the Poisson probability of the count times the density of log U)
#' is log-concave, so its peak inside a cell is located by Newton steps, the
#' cell is truncated where the integrand falls below e^-40 of that peak, and the
#' rest is integrated by adaptive Gauss-Legendre quadrature. Logarithms are
#' carried throughout, so probabilities far below the smallest double keep
#' their logs (use `log = TRUE`), and the cost of a cell does not grow with the
#' count: counts of 0 to 2^31 - 1 are equally cheap. Against an independent
#' reference the log probabilities agree to about 1e-12 relative, and the
#' derivatives (with respect to `mu` and `phi`, holding `var_power` and the
#' cell probability levels fixed) to 1e-7 or better. Long calls can be interrupted.
#'
#' @param family One of `"gamma"`, `"invgauss"`, `"lnorm"`, `"llogis"`,
#'   `"weibull"`, `"betaprime"`.
#' @param y Non-negative whole counts.
#' @param mu Means of the mixing variable, one per count (or one value).
#' @param phi Dispersion (one positive number).
#' @param var_power Variance power (1, 2 or 3; any finite value for
#'   `"betaprime"`).
#' @param d Number of cells.
#' @param log Return natural logarithms of the probabilities.
#' @param grad Also return the derivatives with respect to `mu` and `phi`.
#' @param control Settings from [travo_control()] (`threads`).
#' @return Without `grad`, an n x d matrix. With `grad`, a list with n x d
#'   matrices `prob`, `d_mu` and `d_phi` (natural scale).
#' @examples
#' P <- cell_probs("gamma", y = 0:4, mu = 2, phi = 0.5, d = 4)
#' rowSums(P) - dnbinom(0:4, size = 2, mu = 2)
#' g <- cell_probs("lnorm", y = c(0, 3), mu = c(1, 4), phi = 0.3, d = 3, grad = TRUE)
#' g$d_mu
#' @export
cell_probs <- function(family, y, mu, phi, var_power = 2, d = 8L, log = FALSE,
                       grad = FALSE, control = travo_control()) {
  control <- check_control(control)
  if (!is.character(family) || length(family) != 1L || !(family %in% travo_families))
    stop(sprintf("'family' must be one of %s.",
                 paste0("\"", travo_families, "\"", collapse = ", ")), call. = FALSE)
  if (!is.numeric(y) || any(is.na(y) | y < 0 | y != round(y)))
    stop("'y' must hold non-negative whole numbers.", call. = FALSE)
  n <- length(y)
  if (!is.numeric(mu) || !(length(mu) %in% c(1L, n)))
    stop("'mu' must have length 1 or length(y).", call. = FALSE)
  mu <- rep_len(as.numeric(mu), n)
  if (!is.numeric(phi) || length(phi) != 1L) stop("'phi' must be one number.", call. = FALSE)
  if (!is.numeric(var_power) || length(var_power) != 1L)
    stop("'var_power' must be one number.", call. = FALSE)
  if (!is.numeric(d) || length(d) != 1L || !is.finite(d) || d < 1 || d != round(d))
    stop("'d' must be a positive whole number.", call. = FALSE)
  if (!isTRUE(log) && !isFALSE(log)) stop("'log' must be TRUE or FALSE.", call. = FALSE)
  if (!isTRUE(grad) && !isFALSE(grad)) stop("'grad' must be TRUE or FALSE.", call. = FALSE)
  if (log && grad) stop("Derivatives are returned on the natural scale; use log = FALSE with grad = TRUE.",
                        call. = FALSE)
  family_kernel(family, as.integer(y), mu, as.numeric(phi), var_power, as.integer(d),
                log, grad, threads = control$threads)
}

# Cell probabilities of a family by the exact log-scale integrator; arguments
# already checked.  Derivatives come back as d log P, turned into dP here.
family_kernel <- function(family, z, mu, phi, var_power, d, log, grad, threads = 1L) {
  if (!family_var_power_ok(family, var_power))
    stop("'var_power' must be 1, 2 or 3 for this family.", call. = FALSE)
  out <- family_log_cells(family, z, mu, phi, d, as.numeric(var_power), grad,
                          as.integer(threads))
  if (grad) {
    P <- exp(out$logP)
    return(list(prob = P, d_mu = P * out$dlogP_dmu, d_phi = P * out$dlogP_dphi))
  }
  if (log) out$logP else exp(out$logP)
}
