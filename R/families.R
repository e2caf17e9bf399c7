# The mixing families: what the package knows of each, in one table.
#
# One entry per family, in the order the package lists them:
#   label       name in printed output
#   kernel      family name of the native exact cell kernel (cell_log_exact_cpp)
#   var_powers  the variance powers it takes (NULL: any finite value)
#   quantile    function(v, mu, phi, var_power): the quantile of the mixing
#               variable (mean mu, variance phi * mu^var_power) at probability
#               levels v, by which simulate() draws it inside its cell
#
# The log-logistic, Weibull and beta prime quantiles take their shape and scale
# from the native parameter maps, which solve the mean and variance equations
# of the family; the others have them in closed form.
family_table <- list(
  gamma = list(
    label = "gamma", kernel = "gamma", var_powers = c(1, 2, 3),
    quantile = function(v, mu, phi, var_power)
      stats::qgamma(v, shape = mu^(2 - var_power) / phi, rate = mu^(1 - var_power) / phi)),
  invgauss = list(
    label = "inverse Gaussian", kernel = "invgauss", var_powers = c(1, 2, 3),
    quantile = function(v, mu, phi, var_power)
      statmod::qinvgauss(v, mean = mu, shape = mu^(3 - var_power) / phi)),
  lnorm = list(
    label = "log-normal", kernel = "lnorm", var_powers = c(1, 2, 3),
    quantile = function(v, mu, phi, var_power) {
      s2 <- log1p(mu^(var_power - 2) * phi)
      stats::qlnorm(v, log(mu) - 0.5 * s2, sqrt(s2))
    }),
  llogis = list(
    label = "log-logistic", kernel = "llogis", var_powers = c(1, 2, 3),
    quantile = function(v, mu, phi, var_power) {
      pr <- loglogistic_mu_phi_parameters_cpp(mu, phi, as.integer(var_power))
      pr[, "beta"] * (v / (1 - v))^pr[, "a"]
    }),
  weibull = list(
    label = "Weibull", kernel = "weibull", var_powers = c(1, 2, 3),
    quantile = function(v, mu, phi, var_power) {
      pr <- weibull_mu_phi_parameters_cpp(mu, phi, as.integer(var_power))
      pr[, "scale"] * (-log1p(-v))^pr[, "a"]
    }),
  betaprime = list(
    label = "beta prime", kernel = "betaprime", var_powers = NULL,
    quantile = function(v, mu, phi, var_power) {
      pr <- betaprime_mu_phi_parameters_cpp(mu, phi, var_power)
      q <- stats::qbeta(v, pr[, "a"], pr[, "a"])
      pr[, "beta"] * q / (1 - q)
    }))

travo_families <- names(family_table)

family_labels <- vapply(family_table, `[[`, "", "label")

# Whether each family takes the variance power beside it (vectors of one
# length).
family_var_power_ok <- function(family, var_power) {
  unname(mapply(function(f, vp) {
    vps <- family_table[[f]]$var_powers
    is.null(vps) || vp %in% vps
  }, family, var_power))
}

# Stops unless every outcome's family takes its variance power.
check_family_var_powers <- function(family, var_power) {
  if (!all(family_var_power_ok(family, var_power)))
    stop("'var_power' must be 1, 2 or 3 for every family except \"betaprime\".", call. = FALSE)
}

# Gauss-Legendre rule of the adaptive cell integrator, built once per session.
exact_rule <- local({
  rule <- NULL
  function() {
    if (is.null(rule)) rule <<- kernel_rule("legendre", 20L)
    rule
  }
})

# Log cell probabilities of counts z under a family (and with `grad` their
# derivatives d log P / d mu and d log P / d phi), by the native exact kernel.
family_log_cells <- function(family, z, mu, phi, d, var_power, grad, threads) {
  r <- exact_rule()
  cell_log_exact_cpp(family_table[[family]]$kernel, z, mu, phi, d, var_power, r$x, r$w, grad,
                     threads)
}

# Quantile of the mixing distribution at probability levels v.
family_quantile <- function(family, v, mu, phi, var_power)
  family_table[[family]]$quantile(v, mu, phi, var_power)
