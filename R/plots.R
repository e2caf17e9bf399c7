# Plots of a travo fit (base graphics): ordinations of the count and zero
# factors, residual diagnostics, coefficients with their intervals, and the
# associations between outcomes.

#' Plots of a travo fit
#'
#' * `"ordination"`: a biplot of the site scores (posterior means of the count
#'   factors, labelled by the sites' names: the row names of `Y`, or their row
#'   numbers in `Y`) and the outcome loadings (red arrows). The arrows are
#'   scaled so that a loading of norm 1 reaches the dashed circle drawn
#'   through the farthest site: the length of an arrow against the circle is
#'   the norm of the outcome's loadings on the two axes shown (read off on the
#'   red axes at the top and right), the share of its latent variance the
#'   factors explain being its square. Labels are moved apart where they would
#'   overlap, with a thin line back to their point when moved far. With one
#'   factor (or one axis in `choices`), the site scores against the site order,
#'   beside a dot chart of the loadings.
#' * `"zero_ordination"`: the same for the zero factors of a fit with
#'   `zero = "factor"` (the posterior means of the zero factors and the zero
#'   loadings `Rho` of the outcomes with a zero part).
#' * `"residuals"`: randomised quantile residuals (of the type
#'   `residual_type`, see [residuals.travo_fit()]; by default conditional on
#'   each site's factors) against the log marginal fitted means, their normal
#'   QQ plot, their distribution by outcome and their histogram.
#' * `"coef"`: for each column of the mean design other than the intercept
#'   (the intercepts when there is none), the coefficients of all outcomes
#'   with their Wald intervals from [confint.travo_fit()]; outcomes whose
#'   interval excludes 0 in black, the others in grey.
#' * `"associations"`: a heat map of the associations between outcomes of
#'   [travo_associations()], from -1 (blue) to 1 (red), with the values
#'   written in the cells for up to 15 outcomes: on the scale `type`, the
#'   latent normals (default) or the counts at a site (`type = "count"`, with
#'   `site` for a fit whose means differ between sites).
#'
#' The ordinations are rotated for display to the principal axes of the site
#' scores (`rotate = TRUE`): the first axis is the direction in which the sites
#' spread most, and the axis titles give the share of the scores' variance on
#' each. The rotation turns scores and loadings together, so the model and the
#' associations are unchanged (and so are the arrow lengths of a fit with two
#' factors, whose plane is shown whole); it is for display only,
#' and the coefficients of the fit keep their own identification (zeros above
#' the diagonal of the loadings). With `rotate = FALSE` the axes are the
#' factors as fitted.
#'
#' The graphical parameters are restored on exit.
#'
#' @param x A `travo_fit` object.
#' @param which One of `"ordination"`, `"residuals"`, `"coef"`,
#'   `"associations"`, `"zero_ordination"`.
#' @param choices The axes of an ordination: two different axes (among the
#'   factors of the fit) for a biplot, or one axis. The default shows axes 1
#'   and 2, or the one-factor display for a fit with one factor.
#' @param rotate Rotate an ordination to the principal axes of the scores.
#' @param level Confidence level of the intervals of `which = "coef"`.
#' @param seed Seed of the quantile residuals.
#' @param residual_type Type of the quantile residuals of `which =
#'   "residuals"`: `"conditional"`, `"loo"` or `"marginal"`.
#' @param type Scale of `which = "associations"`: `"latent"` or `"count"`
#'   (see [travo_associations()]).
#' @param site Site of the count associations (see [travo_associations()]).
#' @param ... Further graphical parameters for the main panel.
#' @return `x`, invisibly.
#' @seealso [travo_associations()], [residuals.travo_fit()],
#'   [confint.travo_fit()].
#' @examples
#' data(hspider)
#' fit <- travo_fit(hspider$abund[, 1:6], ~ WaterCon, hspider$x, d = 4,
#'                  n_factors = 1,
#'                  control = travo_fit_control(n_init = 1, seed = 1,
#'                                              check_qmc = FALSE))
#' plot(fit)
#' plot(fit, "residuals", seed = 1)
#' plot(fit, "residuals", seed = 1, residual_type = "loo")
#' plot(fit, "coef")
#' \donttest{
#' fit2 <- update(fit, n_factors = 2)
#' plot(fit2)
#' plot(fit2, rotate = FALSE)
#' plot(fit2, "associations")
#' plot(fit2, "associations", type = "count", site = 1)
#' }
#' @export
plot.travo_fit <- function(x, which = c("ordination", "residuals", "coef", "associations",
                                        "zero_ordination"),
                           choices = 1:2, rotate = TRUE, level = 0.95, seed = NULL,
                           residual_type = c("conditional", "loo", "marginal"),
                           type = c("latent", "count"), site = NULL, ...) {
  type_given <- !missing(type)
  which <- match.arg(which)
  residual_type <- match.arg(residual_type)
  type <- match.arg(type)
  if (!isTRUE(rotate) && !isFALSE(rotate)) stop("'rotate' must be TRUE or FALSE.", call. = FALSE)
  # arguments are checked before the graphical parameters are saved: a refusal
  # draws nothing and leaves them alone
  if (which == "ordination") {
    if (x$n_factors < 1L)
      stop(paste0("An ordination needs at least one count factor; the fit has none",
                  if (x$n_zero_factors > 0L) " (its zero factors: which = \"zero_ordination\")",
                  "."), call. = FALSE)
    axes <- check_choices(choices, missing(choices), x$n_factors, "count")
  }
  if (which == "zero_ordination") {
    if (x$n_zero_factors < 1L)
      stop("A zero ordination needs zero factors: fit with zero = \"factor\".", call. = FALSE)
    axes <- check_choices(choices, missing(choices), x$n_zero_factors, "zero")
  }
  if (which == "residuals") check_seed(seed)
  if (which == "coef" && (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)))
    stop("'level' must be a number in (0, 1).", call. = FALSE)
  if (which != "associations" && (type_given || !is.null(site)))
    stop("'type' and 'site' apply to which = \"associations\" only.", call. = FALSE)
  if (which == "associations") {
    if (type == "latent" && fit_latent_dims(x) < 1L)
      stop("The fit has no count factors, so no associations between outcomes: fit with n_factors >= 1.",
           call. = FALSE)
    if (type == "count" && !fit_has_factors(x))
      stop(paste("The fit has no count or zero factors, so no associations between outcomes:",
                 "fit with n_factors >= 1 or zero = \"factor\"."), call. = FALSE)
    C <- travo_associations(x, type, site = site)
  }
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  switch(which,
    ordination = plot_ordination(x$scores, x$Psi, site_labels(x), axes, rotate, "count", ...),
    zero_ordination = plot_ordination(x$zero_scores, x$Rho, site_labels(x), axes, rotate, "zero",
                                      ...),
    residuals = plot_residuals(x, seed, residual_type, ...),
    coef = plot_coef(x, level, ...),
    associations = plot_associations(C, type, ...))
  invisible(x)
}

# The axes of an ordination: one or two different axes among the p factors;
# by default 1 and 2, or 1 alone with one factor.
check_choices <- function(choices, default, p, kind) {
  if (default) return(seq_len(min(p, 2L)))
  if (!is.numeric(choices) || !(length(choices) %in% 1:2) || anyNA(choices) ||
      any(choices < 1 | choices != round(choices)) || anyDuplicated(choices))
    stop("'choices' must be one axis or two different axes, such as 1:2.", call. = FALSE)
  if (max(choices) > p)
    stop(sprintf("'choices' asks for axis %d, but the fit has %d %s factor%s.", max(choices), p,
                 kind, if (p == 1) "" else "s"), call. = FALSE)
  as.integer(choices)
}

# Scores S (n x p) and loadings P (outcomes x p) turned together to the
# principal axes of the centred scores; each axis keeps the sign of the factor
# it is closest to. `share` is each axis's part of the scores' variance.
principal_axes <- function(S, P) {
  sv <- svd(scale(S, center = TRUE, scale = FALSE))
  Q <- sv$v
  s <- sign(diag(Q))
  Q <- Q * rep(ifelse(s == 0, 1, s), each = nrow(Q))
  list(S = S %*% Q, P = P %*% Q, share = sv$d^2 / sum(sv$d^2))
}

# Ordination of scores S and loadings P on the axes `choices`, for the count
# or the zero factors.
plot_ordination <- function(S, P, site_lab, choices, rotate, kind, ...) {
  p <- ncol(S)
  outcomes <- rownames(P)
  what <- if (kind == "count") "" else "zero "
  if (rotate && p >= 2L) {
    r <- principal_axes(S, P)
    S <- r$S
    P <- r$P
    axis_lab <- sprintf("Axis %d (%.0f%% of the %sscores' variance)", seq_len(p), 100 * r$share,
                        what)
  } else {
    axis_lab <- sprintf("%s %d", if (kind == "count") "Factor" else "Zero factor", seq_len(p))
  }
  main <- if (kind == "count") "Ordination" else "Ordination of the zero factors"
  if (length(choices) == 1L) {
    j <- choices
    graphics::par(mfrow = c(1L, 2L))
    n <- nrow(S)
    # room above the highest point for its label
    ylim <- range(S[, j]) + c(0, 0.08) * diff(range(S[, j]))
    graphics::plot(seq_len(n), S[, j], type = "n", ylim = ylim, xlab = "Site (row order)",
                   ylab = axis_lab[j],
                   main = if (kind == "count") "Site scores" else "Site scores (zero factors)",
                   ...)
    graphics::abline(h = 0, lty = 3, col = "grey50")
    graphics::points(seq_len(n), S[, j], pch = 16, cex = 0.45, col = "grey40")
    place_labels(seq_len(n), S[, j], site_lab, 0.7, "grey20",
                 y0 = S[, j] + graphics::strheight("0", cex = 0.7))
    # first outcome at the top, as in the other displays
    graphics::dotchart(rev(P[, j]), labels = rev(outcomes), pch = 19,
                       xlab = paste("Loading,", tolower(axis_lab[j])),
                       main = if (kind == "count") "Outcome loadings" else "Zero loadings",
                       xlim = c(-1, 1))
    graphics::abline(v = 0, lty = 3, col = "grey50")
    return(invisible())
  }
  biplot_draw(S[, choices, drop = FALSE], P[, choices, drop = FALSE], site_lab, outcomes,
              axis_lab[choices], main, ...)
}

# The biplot itself: sites as points with their names, loadings as arrows on the
# scale where norm 1 is the radius of the score cloud (the dashed circle).
biplot_draw <- function(S, P, site_lab, outcomes, axis_lab, main, ...) {
  radius <- max(sqrt(rowSums(S^2)), 1e-8)
  tips <- P * radius
  lim <- range(S, tips, -radius, radius) * 1.12
  graphics::par(mar = c(5.5, 4.5, 4.5, 4))
  graphics::plot(S[, 1], S[, 2], type = "n", xlim = lim, ylim = lim, asp = 1,
                 xlab = axis_lab[1], ylab = axis_lab[2], ...)
  graphics::title(main, line = 2.8)
  graphics::mtext("dashed circle: loading norm 1; red axes: loading scale", side = 1,
                  line = 4.3, cex = 0.7, col = "grey40")
  graphics::abline(h = 0, v = 0, lty = 3, col = "grey60")
  th <- seq(0, 2 * pi, length.out = 200)
  graphics::lines(radius * cos(th), radius * sin(th), lty = 2, col = "grey60")
  at <- pretty(c(-1, 1), n = 4)
  graphics::axis(3, at = at * radius, labels = at, col.axis = "red3", col = "red3", cex.axis = 0.8)
  graphics::axis(4, at = at * radius, labels = at, col.axis = "red3", col = "red3", cex.axis = 0.8)
  graphics::points(S[, 1], S[, 2], pch = 16, cex = 0.45, col = "grey40")
  len <- sqrt(rowSums(tips^2))
  long <- len > 1e-3 * radius
  graphics::arrows(0, 0, tips[long, 1], tips[long, 2], length = 0.07, col = "red3", lwd = 1.3)
  # outcome labels start just beyond their arrow tips, site labels just above
  # their points; all are then moved apart together
  cex <- rep(c(0.65, 0.8), c(length(site_lab), length(outcomes)))
  labs <- c(site_lab, outcomes)
  w <- graphics::strwidth(labs, cex = cex)
  h <- graphics::strheight(labs, cex = cex)
  u <- tips / pmax(len, 1e-12)
  u[!long, ] <- 0
  ko <- length(site_lab) + seq_along(outcomes)
  ax <- c(S[, 1], tips[, 1])
  ay <- c(S[, 2], tips[, 2])
  x0 <- ax
  y0 <- ay + c(rep(h[1], length(site_lab)), numeric(length(outcomes)))
  x0[ko] <- x0[ko] + u[, 1] * (0.55 * w[ko] + 0.01 * radius)
  y0[ko] <- y0[ko] + u[, 2] * (0.8 * h[ko] + 0.01 * radius)
  place_labels(ax, ay, labs, cex, rep(c("grey20", "red3"), c(length(site_lab), length(outcomes))),
               x0, y0)
}

# Draws labels for the points (ax, ay), starting at (x0, y0) (by default the
# points) and moved apart where they would overlap; a thin line leads back to
# a point whose label moved well away from it.
place_labels <- function(ax, ay, labs, cex, col, x0 = ax, y0 = ay) {
  w <- graphics::strwidth(labs, cex = cex) * 1.1
  h <- graphics::strheight(labs, cex = cex) * 1.6
  pos <- repel_labels(x0, y0, w, h)
  bx <- pmin(pmax(ax, pos$x - w / 2), pos$x + w / 2)
  by <- pmin(pmax(ay, pos$y - h / 2), pos$y + h / 2)
  far <- abs(bx - ax) > 0.5 * stats::median(w) | abs(by - ay) > 0.6 * stats::median(h)
  if (any(far))
    graphics::segments(ax[far], ay[far], bx[far], by[far], col = "grey70", lwd = 0.7)
  graphics::text(pos$x, pos$y, labs, cex = cex, col = col)
}

# Centres of text boxes (widths w, heights h, in user coordinates of the open
# plot) near their starts (x0, y0) without overlaps: overlapping boxes push
# each other apart along the axis where they overlap less, a weak spring pulls
# each back toward its start, and the boxes stay inside the plot region.
repel_labels <- function(x0, y0, w, h, iter = 400L) {
  n <- length(x0)
  x <- x0
  y <- y0
  usr <- graphics::par("usr")
  tie <- sign(outer(seq_len(n), seq_len(n), "-"))
  for (it in seq_len(iter)) {
    dx <- outer(x, x, "-")
    dy <- outer(y, y, "-")
    ww <- outer(w, w, "+") / 2
    hh <- outer(h, h, "+") / 2
    ox <- ww - abs(dx)
    oy <- hh - abs(dy)
    hit <- ox > 0 & oy > 0
    diag(hit) <- FALSE
    if (!any(hit)) break
    sx <- ifelse(dx == 0, tie, sign(dx))
    sy <- ifelse(dy == 0, tie, sign(dy))
    along_x <- ox / ww < oy / hh
    x <- x + 0.5 * rowSums(ifelse(hit & along_x, sx * ox / 2, 0)) + 0.01 * (x0 - x)
    y <- y + 0.5 * rowSums(ifelse(hit & !along_x, sy * oy / 2, 0)) + 0.01 * (y0 - y)
    x <- pmin(pmax(x, usr[1] + w / 2), usr[2] - w / 2)
    y <- pmin(pmax(y, usr[3] + h / 2), usr[4] - h / 2)
  }
  list(x = x, y = y)
}

# Quantile residuals against the log fitted means, QQ plot, by outcome, histogram.
plot_residuals <- function(x, seed, type, ...) {
  R <- fit_residuals(x, type, seed)
  lab <- sprintf("Quantile residual (%s)", type)
  graphics::par(mfrow = c(2L, 2L))
  graphics::plot(log(x$fitted.values), R, xlab = "log marginal fitted mean",
                 ylab = lab, main = "Residuals vs fitted", ...)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  stats::qqnorm(R, main = "Normal QQ plot")
  stats::qqline(R, col = "grey50")
  graphics::boxplot(as.data.frame(R), ylab = lab, main = "By outcome", las = 2)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  graphics::hist(R, breaks = "FD", freq = FALSE, xlab = lab, main = "Histogram")
  graphics::curve(stats::dnorm(x), add = TRUE, col = "grey50")
}

# Left margin (lines) that holds the longest of `labels` at size cex.
label_margin <- function(labels, cex)
  max(graphics::strwidth(labels, units = "inches", cex = cex)) / graphics::par("csi") + 1

# One panel per mean design column: the outcomes' coefficients with Wald
# intervals, the outcomes listed top down in every panel.
plot_coef <- function(x, level, ...) {
  B <- x$beta
  y <- colnames(B)
  K <- length(y)
  cols <- setdiff(rownames(B), "(Intercept)")
  if (!length(cols)) cols <- rownames(B)
  nc <- min(length(cols), 3L)
  graphics::par(mfrow = c(ceiling(length(cols) / nc), nc),
                mar = c(4.5, label_margin(y, 0.8) + 0.5, 3, 1), oma = c(1, 0, 0, 0))
  ypos <- rev(seq_len(K))
  missing_ci <- 0L
  for (cn in cols) {
    ci <- stats::confint(x, paste0(y, ":", cn), level = level)
    est <- B[cn, ]
    ok <- !is.na(ci[, 1])
    missing_ci <- missing_ci + sum(!ok)
    sig <- ok & (ci[, 1] > 0 | ci[, 2] < 0)
    col <- ifelse(sig, "black", "grey55")
    graphics::plot(est, ypos, type = "n", xlim = range(est, ci, 0, na.rm = TRUE),
                   ylim = c(0.5, K + 0.5), yaxt = "n", xlab = "Coefficient (log mean)", ylab = "",
                   main = cn, ...)
    # one line per outcome; mtext draws every label, shrunk to fit the panel
    cex <- min(0.8, graphics::par("pin")[2] / (1.2 * K * graphics::par("csi")))
    graphics::mtext(y, side = 2, at = ypos, las = 1, line = 0.5, cex = cex)
    graphics::abline(h = ypos, col = "grey92")
    graphics::abline(v = 0, lty = 2, col = "grey50")
    graphics::segments(ci[ok, 1], ypos[ok], ci[ok, 2], ypos[ok], col = col[ok], lwd = 1.5)
    graphics::points(est, ypos, pch = ifelse(sig, 19, 21), col = col, bg = "white")
  }
  note <- sprintf("%g%% Wald intervals; black: the interval excludes 0", 100 * level)
  if (missing_ci == K * length(cols))
    note <- "no intervals: the fit has no standard errors (fit with control$hessian = TRUE)"
  else if (missing_ci > 0L)
    note <- paste(note, sprintf("; %d intervals missing (standard errors NA)", missing_ci))
  graphics::mtext(note,
                  side = 1, line = 0, outer = TRUE, cex = 0.7, col = "grey40")
}

# Heat map of the associations C between outcomes (on the scale `type`), with
# a colour key.
plot_associations <- function(C, type, ...) {
  y <- rownames(C)
  K <- length(y)
  pal <- grDevices::colorRampPalette(c("#2166AC", "#F7F7F7", "#B2182B"))(101)
  graphics::layout(matrix(1:2, 1L), widths = c(6, 1))
  m <- label_margin(y, 0.8) + 0.5
  graphics::par(mar = c(m, m, 3, 0.5))
  M <- C
  diag(M) <- NA
  graphics::image(seq_len(K), seq_len(K), t(M[K:1, , drop = FALSE]), zlim = c(-1, 1), col = pal,
                  axes = FALSE, xlab = "", ylab = "", main = sprintf("Associations (%s scale)", type), ...)
  graphics::rect(seq_len(K) - 0.5, K:1 - 0.5, seq_len(K) + 0.5, K:1 + 0.5, col = "grey85",
                 border = NA)
  graphics::axis(1, at = seq_len(K), labels = y, las = 2, cex.axis = 0.8, tick = FALSE)
  graphics::axis(2, at = K:1, labels = y, las = 1, cex.axis = 0.8, tick = FALSE)
  graphics::box()
  if (K <= 15L) {
    v <- t(C[K:1, , drop = FALSE])
    off <- row(v) != (K + 1L - col(v))
    graphics::text(row(v)[off], col(v)[off], sprintf("%.2f", v[off]),
                   cex = min(0.8, 8 / K), col = ifelse(abs(v[off]) > 0.6, "white", "grey15"))
  }
  graphics::par(mar = c(m, 0.5, 3, 3))
  z <- seq(-1, 1, length.out = 101)
  graphics::image(1, z, matrix(z, 1L), col = pal, axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1, cex.axis = 0.8)
  graphics::box()
}
