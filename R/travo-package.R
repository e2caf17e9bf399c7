#' travo: factor models for zero-inflated multivariate counts
#'
#' travo fits factor models to multivariate counts with excess zeros, such as
#' the abundances of species at sites. Start with [travo_fit()]: log-linear
#' means on site covariates, a mixed-Poisson margin per outcome (six mixing
#' families), Gaussian count factors with loadings `Psi` that tie the outcomes
#' together, and an optional zero part (fixed structural zeros, or zero
#' factors). The vignette `vignette("travo", package = "travo")` walks through
#' a fit of the shipped spider data ([hspider]).
#'
#' @section A fit and its methods:
#' * [travo_fit()] and its settings [travo_fit_control()];
#' * [print()][travo_fit_methods], [summary()][travo_fit_methods],
#'   [coef()][travo_fit_methods], [vcov()][travo_fit_methods],
#'   [confint()][travo_fit_methods], [logLik()][travo_fit_methods] (so
#'   [stats::AIC()] and [stats::BIC()] apply);
#' * [fitted()][fitted.travo_fit], [predict()][fitted.travo_fit] (including
#'   the site scores of the ordination), [residuals()][residuals.travo_fit]
#'   (randomised quantile residuals), [simulate()][simulate.travo_fit];
#' * [anova()][anova.travo_fit] (likelihood-ratio tests of nested fits) and
#'   [update()][update.travo_fit];
#' * [plot()][plot.travo_fit] (ordination, residuals, coefficients,
#'   associations) and [travo_associations()] (correlations between outcomes
#'   implied by the factors: of their latent normals, or of the counts at a
#'   site).
#'
#' @section Models and likelihoods:
#' [travo_model()] describes a model with given parameters, from which
#' [simulate()][simulate.travo_model] draws counts and [travo_loglik()]
#' computes the log-likelihood of a data set (by several integration methods,
#' [travo_methods()], with settings [travo_control()]). [cell_probs()] and
#' [travo_cells()] give the cell probabilities of the mixed-Poisson families
#' that all of these are built on.
#'
#' @keywords internal
#' @useDynLib travo, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
