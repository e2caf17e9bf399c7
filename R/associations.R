# Associations between outcomes implied by a fit: the correlations of the
# outcomes' latent normals, and the correlations of the counts themselves.

#' Associations between the outcomes of a travo fit
#'
#' The residual correlations of the outcomes that the factors imply, after the
#' covariates, on one of two scales.
#'
#' **Latent scale** (`type = "latent"`). In a travo model each outcome k has a
#' standard normal latent \eqn{z_k = \Psi_k^\top f + \sqrt{1 - |\Psi_k|^2}\,e_k}
#' (count factors \eqn{f} and errors \eqn{e_k} independent standard normal)
#' whose value picks the cell of its mixing distribution, so
#' \deqn{\mathrm{cor}(z_k, z_l) = \Psi_k^\top \Psi_l \quad (k \ne l)}
#' with unit diagonal. A positive association means the two outcomes tend to
#' be high (in the upper cells of their mixing distributions) at the same
#' sites, beyond what their means explain. A fit without count factors has
#' none (the identity matrix). A random site effect (`site_effect = "random"`
#' in [travo_fit()]) adds its variance \eqn{\lambda^2} to every pair:
#' \eqn{\Psi_k^\top \Psi_l + \lambda^2}, since every latent loads the site's
#' own factor by \eqn{\lambda}.
#'
#' **Count scale** (`type = "count"`). The correlation matrix of the counts
#' \eqn{Y_k} of one site under the model, given its covariates. Given the
#' factors the outcomes are independent, and the count factors are independent
#' of the zero factors, so for \eqn{k \ne l}
#' \deqn{\mathrm{Cov}(Y_k, Y_l) = A_{kl}\,\mathrm{Cov}(U_k, U_l) +
#'   (A_{kl} - a_k a_l)\,\mu_k \mu_l,}
#' where \eqn{a_k} is the probability that the count part of outcome k is
#' active (1 without a zero part, \eqn{1 - \pi_k} with fixed structural-zero
#' probabilities, \eqn{\Phi(q_k)} with zero factors and threshold \eqn{q_k}),
#' \eqn{A_{kl}} the probability that both are (\eqn{a_k a_l}, or with zero
#' factors the bivariate normal probability \eqn{P(w_k < q_k, w_l < q_l)} of
#' zero latents with correlation \eqn{\rho_k^\top \rho_l}), and
#' \deqn{\mathrm{Cov}(U_k, U_l) = \sum_{i,j} (m_{ki} - \mu_k)(m_{lj} - \mu_l)\,
#'   P(z_k \in \text{cell } i,\ z_l \in \text{cell } j)}
#' the covariance of the mixing variables, with \eqn{m_{ki}} the mean of
#' \eqn{U_k} within cell i and \eqn{(z_k, z_l)} bivariate normal with
#' correlation \eqn{\Psi_k^\top \Psi_l}. Whatever the number of factors, this
#' is one integral over \eqn{z_k} of a sum of normal distribution functions
#' of \eqn{z_l} given \eqn{z_k}; it is computed by composite Gauss-Legendre
#' quadrature with panels at the cell boundaries and, around each step of the
#' conditional probabilities, panels as wide as the step (\eqn{\sqrt{1 -
#' r^2}/|r|} for correlation \eqn{r}), which keeps about 1e-10 even for
#' loadings of norm near 1. The variances are those of the margins,
#' \eqn{\mathrm{Var}(Y_k) = a_k(\mu_k + \phi_k \mu_k^{v_k} + \mu_k^2) -
#' a_k^2 \mu_k^2}. Without zero factors the count correlations are smaller in
#' size than the latent ones (two functions of a bivariate normal pair of
#' correlation r correlate at most |r|, and the Poisson noise and fixed
#' structural zeros add variation of their own); zero factors correlate the
#' counts through their structural zeros, even without count factors. The
#' count correlations depend on the means, so on the site.
#'
#' The site: a fit whose means and zero probabilities are the same at every
#' site (no covariates) needs none. Otherwise give `site`, a site of the fit by
#' its position among the fit's sites or by its name (the row names of
#' [fitted()][fitted.travo_fit]), or `newdata`, a data frame of one row of
#' covariates as for [predict()][fitted.travo_fit].
#'
#' The associations do not depend on the rotation of the factors.
#'
#' @param fit A `travo_fit` object.
#' @param type Scale of the associations: `"latent"`, the latent normal
#'   variables of the count factors, or `"count"`, the counts at a site.
#' @param site For `type = "count"`: the site whose means are used, by
#'   position or name.
#' @param newdata For `type = "count"`: a data frame of one row of covariates,
#'   instead of `site`.
#' @return A K x K symmetric matrix of correlations with unit diagonal, rows
#'   and columns named by the outcomes.
#' @seealso [plot.travo_fit()] with `which = "associations"`.
#' @examples
#' data(hspider)
#' fit <- travo_fit(hspider$abund[, 1:5], d = 4, n_factors = 1,
#'                  control = travo_fit_control(n_init = 1, seed = 1,
#'                                              hessian = FALSE, check_qmc = FALSE))
#' round(travo_associations(fit), 2)
#' round(travo_associations(fit, "count"), 2)
#' @export
travo_associations <- function(fit, type = c("latent", "count"), site = NULL, newdata = NULL) {
  if (!inherits(fit, "travo_fit")) stop("'fit' must be a travo_fit object.", call. = FALSE)
  type <- match.arg(type)
  y <- names(fit$family)
  if (type == "latent") {
    if (!is.null(site) || !is.null(newdata))
      stop("'site' and 'newdata' apply to type = \"count\" only.", call. = FALSE)
    Psi <- fit$Psi
    C <- if (fit$n_factors > 0L) tcrossprod(Psi) else matrix(0, length(y), length(y))
    # a random site effect loads every latent by lambda: lambda^2 more for each pair
    if (identical(fit$site_effect, "random")) C <- C + fit$site_variance
    diag(C) <- 1
  } else {
    C <- count_correlations(site_model(fit, site, newdata))
  }
  dimnames(C) <- list(y, y)
  C
}

# The fit's model at one site: the row `site` of the fit (a position or a
# name), the row of covariates `newdata`, or, when neither is given, the
# common means of a fit whose sites all share them.
site_model <- function(fit, site, newdata) {
  model <- fit$model
  per_site <- c("mu", "zero_prob", "zero_threshold")
  if (!is.null(site) && !is.null(newdata))
    stop("Give either 'site' or 'newdata', not both.", call. = FALSE)
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata) || nrow(newdata) != 1L)
      stop("'newdata' must be a data frame of one row.", call. = FALSE)
    mu <- stats::predict(fit, newdata, type = "link")
    zp <- stats::predict(fit, newdata, type = "zero")
    if (anyNA(mu) || anyNA(zp)) stop("'newdata' has missing covariates.", call. = FALSE)
    model$mu <- exp(unname(mu))
    if (model$zero == "fixed") model$zero_prob <- unname(zp)
    # the count part is active below the threshold q, with 1 - Phi(q) = pi
    if (model$zero == "factor")
      model$zero_threshold <- unname(stats::qnorm(zp, lower.tail = FALSE))
  } else if (!is.null(site)) {
    labels <- site_labels(fit)
    idx <- if (is.character(site) && length(site) == 1L) match(site, labels)
           else if (is.numeric(site) && length(site) == 1L && isTRUE(site == round(site)) &&
                    site >= 1 && site <= length(labels)) as.integer(site)
           else NA_integer_
    if (is.na(idx))
      stop(sprintf("'site' must be one site of the fit: a number in 1..%d or a site name.",
                   length(labels)), call. = FALSE)
    model <- model_rows(model, idx)
  } else {
    same <- vapply(per_site, function(nm) {
      M <- model[[nm]]
      !is.matrix(M) || all(M == rep(M[1L, ], each = nrow(M)))
    }, TRUE)
    if (!all(same))
      stop(paste("The fit's means differ between sites: give 'site' (a site of the fit) or",
                 "'newdata' (one row of covariates)."), call. = FALSE)
    model <- model_rows(model, 1L)
  }
  for (nm in per_site) if (is.matrix(model[[nm]])) model[[nm]] <- drop(model[[nm]])
  model$n <- NULL
  model
}

# Correlation matrix of the counts of a model with one mean per outcome (see
# travo_associations() for the formulas).
count_correlations <- function(model) {
  K <- model$K
  d <- model$d
  mu <- as.numeric(model$mu)
  # centred cell means m_kc - mu_k (K x d); they average to 0 over the cells
  cm <- t(vapply(seq_len(K), function(k)
    cell_means(model$family[k], mu[k], model$phi[k], model$var_power[k], d)[1L, ] - mu[k],
    numeric(d)))
  zp <- zero_activity(model)
  a <- zp$a
  v <- a * (mu + model$phi * mu^model$var_power + mu^2) - (a * mu)^2
  R <- tcrossprod(model$Psi)
  C <- diag(K)
  for (k in seq_len(K - 1L)) for (l in (k + 1L):K) {
    cov_u <- latent_pair_moment(cm[k, ], cm[l, ], R[k, l])
    A <- zp$both(k, l)
    C[k, l] <- C[l, k] <- (A * cov_u + (A - a[k] * a[l]) * mu[k] * mu[l]) / sqrt(v[k] * v[l])
  }
  C
}

# The zero part of a one-site model: the probabilities a_k that the count
# parts are active, and both(k, l), the probability that two are at once.
# Fixed structural zeros are drawn independently per outcome; zero latents
# w_k = rho_k h + sqrt(1 - |rho_k|^2) e'_k share the zero factors h, so two
# outcomes with zero rows are both active with the bivariate normal
# probability P(w_k < q_k, w_l < q_l), correlation rho_k . rho_l.
zero_activity <- function(model) {
  K <- model$K
  if (model$zero == "none") a <- rep(1, K)
  if (model$zero == "fixed") a <- 1 - model$zero_prob
  if (model$zero != "factor") return(list(a = a, both = function(k, l) a[k] * a[l]))
  rows <- model$zero_row
  q <- model$zero_threshold
  a <- ifelse(rows > 0L, stats::pnorm(q), 1)
  both <- function(k, l) {
    if (rows[k] == 0L || rows[l] == 0L) return(a[k] * a[l])
    r <- sum(model$Rho[rows[k], ] * model$Rho[rows[l], ])
    # P(w_k < q_k, w_l < q_l): the step function of w_k at q_k, against the
    # step of w_l at q_l
    latent_pair_moment(c(1, 0), c(1, 0), r, q[k], q[l])
  }
  list(a = a, both = both)
}

# E[g_k(z_k) g_l(z_l)] for standard normals of correlation r and step
# functions g_k = ck[i] on cell i of the boundaries tk (and g_l likewise); the
# boundaries default to the equal-probability cells of length(ck).  With
# E g = 0 this is the covariance.  As an integral over x = z_k,
#   sum_i ck[i] int_{cell i} phi(x) H(x) dx,
#   H(x) = E[g_l(z_l) | z_k = x] = cl[d] + sum_j (cl[j] - cl[j+1]) Phi((t_j - r x) / s),
# s = sqrt(1 - r^2): H has steps of width s / |r| centred at t_j / r.  Panels
# of a Gauss-Legendre rule end at the cell boundaries of k and, within ten
# step widths of each step centre, at every step width, elsewhere at most one
# unit apart; beyond |x| = 9 the normal holds less than 1e-18.
latent_pair_moment <- function(ck, cl, r, tk = cell_thresholds(length(ck)),
                                   tl = cell_thresholds(length(cl))) {
  if (r == 0) return(sum(ck * diff(c(0, stats::pnorm(tk), 1))) *
                     sum(cl * diff(c(0, stats::pnorm(tl), 1))))
  s <- sqrt(1 - r^2)
  w <- s / abs(r)
  lim <- 9
  near <- as.vector(outer(tl / r, w * (-10:10), `+`))
  cuts <- sort(unique(c(-lim, lim, tk, near[abs(near) < lim], seq(-lim, lim, by = 1))))
  cuts <- cuts[cuts >= -lim & cuts <= lim]
  rule <- pair_rule()
  h <- diff(cuts) / 2
  mid <- cuts[-length(cuts)] + h
  x <- as.vector(outer(rule$nodes, h) + rep(mid, each = length(rule$nodes)))
  wt <- as.vector(outer(rule$weights, h)) * stats::dnorm(x)
  dl <- length(cl)
  H <- rep(cl[dl], length(x))
  for (j in seq_along(tl)) H <- H + (cl[j] - cl[j + 1L]) * stats::pnorm((tl[j] - r * x) / s)
  sum(wt * ck[findInterval(x, tk) + 1L] * H)
}

# Gauss-Legendre rule of the panels of latent_pair_moment().
pair_rule <- local({
  rule <- NULL
  function() {
    if (is.null(rule)) rule <<- statmod::gauss.quad(20L, "legendre")
    rule
  }
})
