# What a user of a fit meets: messages for data and families travo does not
# fit, likelihood-ratio tests only between nested fits, update() with a new
# formula, the sites' names after rows are dropped, the associations between
# outcomes, and the plots.  Small fits of five spider species (d = 4, no
# Hessian unless the point needs one).

user_data <- local({
  data(hspider, package = "travo", envir = environment())
  list(Y = hspider$abund[, c("Alopacce", "Arctlute", "Pardlugu", "Trocterr", "Zoraspin")],
       x = hspider$x)
})
uY <- user_data$Y
ux <- user_data$x
uctl <- travo_fit_control(n_init = 1, seed = 1, hessian = FALSE, check_qmc = FALSE)
u0 <- travo_fit(uY, ~ WaterCon, ux, d = 4, n_factors = 0, control = uctl)
u1 <- travo_fit(uY, ~ WaterCon, ux, d = 4, n_factors = 1, control = uctl)

test_that("presence/absence data and glm family objects are refused with what to give instead", {
  binary <- paste("'Y' holds TRUE/FALSE values, but travo fits counts. Presence/absence data",
                  "need a binary model, which travo does not fit; give 'Y' as 0/1 counts",
                  "(e.g. Y * 1) only if a count model of them is meant.")
  family <- paste0("'family' must be the name of a mixing family, not a glm family object or ",
                   "function such as poisson(); use one of \"gamma\", \"invgauss\", \"lnorm\", ",
                   "\"llogis\", \"weibull\", \"betaprime\".")
  pa <- uY > 0
  pa_df <- as.data.frame(pa)
  mixed_df <- data.frame(a = uY[, 1], b = uY[, 2] > 0)
  cases <- list(
    list(quote(travo_fit(pa, control = uctl)), binary),
    list(quote(travo_fit(pa_df, control = uctl)), binary),
    list(quote(travo_fit(mixed_df, control = uctl)), binary),
    list(quote(travo_fit(uY, family = poisson(), control = uctl)), family),
    list(quote(travo_fit(uY, family = poisson, control = uctl)), family),
    list(quote(travo_fit(uY, family = stats::binomial("logit"), control = uctl)), family),
    list(quote(travo_fit(uY, family = "poisson", control = uctl)),
         paste0("Unknown family \"poisson\"; use one of \"gamma\", \"invgauss\", \"lnorm\", ",
                "\"llogis\", \"weibull\", \"betaprime\".")))
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])
  # the same presence/absence data as 0/1 counts are fitted
  expect_s3_class(travo_fit(pa * 1L, d = 4, n_factors = 0, control = uctl), "travo_fit")
})

test_that("anova compares nested fits and refuses the others, naming them and what differs", {
  x_na <- ux
  x_na$WaterCon[3] <- NA
  fit <- function(...) travo_fit(uY, ~ WaterCon, ux, d = 4, n_factors = 0, control = uctl, ...)
  f_rows <- suppressMessages(travo_fit(uY, ~ WaterCon, x_na, d = 4, n_factors = 0,
                                       control = uctl))
  f_sub <- travo_fit(uY[-1, ], ~ WaterCon, ux[-1, ], d = 4, n_factors = 0, control = uctl)
  f_d5 <- travo_fit(uY, ~ WaterCon, ux, d = 5, n_factors = 0, control = uctl)
  f_ln <- travo_fit(uY, ~ WaterCon, ux, family = "lnorm", d = 4, n_factors = 0, control = uctl)
  f_vp <- travo_fit(uY, ~ WaterCon, ux, var_power = 1, d = 4, n_factors = 0, control = uctl)
  f_sand <- travo_fit(uY, ~ BareSand, ux, d = 4, n_factors = 0, control = uctl)
  f_big <- travo_fit(uY, ~ BareSand + CoveMoss + FallTwig, ux, d = 4, n_factors = 0,
                     control = uctl)
  f_fix <- suppressWarnings(fit(zero = "fixed", zero_formula = ~ WaterCon))
  f_fix_p <- suppressWarnings(fit(zero = "fixed", zero_formula = ~ WaterCon, zero_link = "probit"))
  f_fix_s <- suppressWarnings(fit(zero = "fixed", zero_formula = ~ BareSand))
  f_fac <- suppressWarnings(fit(zero = "factor"))
  # the example of a fixed zero part against a zero factor: equal numbers of parameters
  expect_identical(f_fix$df, f_fac$df)
  not_nested <- "The fits are not nested: "
  cases <- list(
    list(quote(anova(u0, f_rows)), paste(
      "u0 and f_rows are fits of different counts (outcomes or rows kept);",
      "likelihood-ratio tests need the same counts.")),
    list(quote(anova(u0, f_sub)), paste(
      "u0 and f_sub are fits of different counts (outcomes or rows kept);",
      "likelihood-ratio tests need the same counts.")),
    list(quote(anova(u0, u1, f_ln)), paste(
      "u0 and f_ln have different mixing families or variance powers;",
      "likelihood-ratio tests need the same families.")),
    list(quote(anova(u0, f_vp)), paste(
      "u0 and f_vp have different mixing families or variance powers;",
      "likelihood-ratio tests need the same families.")),
    list(quote(anova(u0, f_d5)), paste(
      "u0 and f_d5 have different numbers of cells (d = 4 and 5);",
      "likelihood-ratio tests need the same d.")),
    list(quote(anova(f_fix, f_fac)), paste0(not_nested,
      "f_fix has a fixed zero part (logit link), f_fac has 1 zero factor.")),
    list(quote(anova(f_fac, f_fix)), paste0(not_nested,
      "f_fac has 1 zero factor, f_fix has a fixed zero part (logit link).")),
    list(quote(anova(f_fix, f_fix_p)), paste0(not_nested,
      "f_fix has a fixed zero part (logit link), f_fix_p has a fixed zero part (probit link).")),
    list(quote(anova(u0, f_sand)), paste0(not_nested,
      "the mean formula of u0 (~WaterCon) is not within that of f_sand (~BareSand).")),
    list(quote(anova(u0, f_big)), paste0(not_nested,
      "the mean formula of u0 (~WaterCon) is not within that of f_big ",
      "(~BareSand + CoveMoss + FallTwig).")),
    list(quote(anova(f_fix, f_fix_s)), paste0(not_nested,
      "the zero formula of f_fix (~WaterCon) is not within that of f_fix_s (~BareSand).")),
    # one factor (20 parameters) against three more mean columns and no factor (25)
    list(quote(anova(u1, f_big)), paste0(not_nested,
      "u1 has more count factors (1) than f_big (0), which has more parameters.")))
  for (cs in cases) expect_error_exact(eval(cs[[1]]), cs[[2]])

  # nested: fewer factors, no zero part within either kind, and a design whose
  # columns span the smaller one's in another coding
  f_recoded <- travo_fit(uY, ~ I(2 * WaterCon - 1) + BareSand, ux, d = 4, n_factors = 0,
                         control = uctl)
  ok <- list(list(u0, u1), list(u0, f_fix), list(u0, f_fac), list(u0, f_recoded),
             list(f_recoded, u0))
  for (pair in ok) {
    a <- anova(pair[[1]], pair[[2]])
    expect_s3_class(a, "anova")
    expect_equal(a$Chisq[2], 2 * diff(a$logLik))
    expect_equal(a$`Chi Df`[2], diff(a$Df))
  }
})

test_that("update takes a new mean or zero formula whatever the first call gave", {
  f_default <- travo_fit(uY, d = 4, n_factors = 0, control = uctl)
  direct <- function(formula, ...) travo_fit(uY, formula, ux, d = 4, n_factors = 0,
                                             control = uctl, ...)
  cases <- list(
    list(quote(update(f_default, formula = ~ WaterCon, data = ux)), ~ WaterCon),
    list(quote(update(f_default, ~ . + WaterCon, data = ux)), ~ WaterCon),
    list(quote(update(u0, ~ . + BareSand)), ~ WaterCon + BareSand),
    list(quote(update(u0, formula. = ~ . - WaterCon)), ~ 1),
    list(quote(update(u0, formula = ~ CoveMoss)), ~ CoveMoss))
  for (cs in cases) {
    u <- eval(cs[[1]])
    info <- deparse(cs[[1]])
    expect_identical(deparse(formula(u)), deparse(cs[[2]]), info = info)
    expect_equal(coef(u), coef(direct(cs[[2]])), info = info)
  }
  expect_identical(deparse(formula(f_default)), "~1")
  # a default formula takes the caller's environment, where its variables are found
  water <- ux$WaterCon
  u_env <- update(f_default, ~ water, data = ux)
  expect_identical(environment(formula(u_env)), environment())
  expect_equal(unname(coef(u_env)), unname(coef(direct(~ WaterCon))))
  uz <- suppressWarnings(update(u0, zero = "fixed", zero_formula = ~ . + BareSand))
  expect_identical(deparse(uz$setup$zero_formula), "~BareSand")
  expect_equal(coef(uz), coef(suppressWarnings(direct(~ WaterCon, zero = "fixed",
                                                      zero_formula = ~ BareSand))))
  cl <- update(f_default, ~ WaterCon, data = ux, n_factors = 1, start = NULL, evaluate = FALSE)
  expect_identical(cl$n_factors, 1)
  expect_true("start" %in% names(cl) && is.null(cl$start))
  expect_identical(deparse(eval(cl$formula)), "~WaterCon")
})

test_that("sites keep their names and positions when rows are dropped", {
  drop <- c(3L, 10L)
  kept <- setdiff(seq_len(28), drop)
  x_na <- ux
  x_na$WaterCon[drop] <- NA
  named <- uY
  rownames(named) <- paste0("site", 1:28)
  fit_na <- function(Y) suppressMessages(travo_fit(Y, ~ WaterCon, x_na, d = 4, n_factors = 1,
                                                   control = uctl))
  plain <- fit_na(uY)
  with_names <- fit_na(named)
  # a fit that records the rows' names and count itself
  recorded <- plain
  recorded$setup$row_names <- paste0("r", 1:28)
  recorded$setup$n0 <- 28L
  # the dropped rows' names: from the record, else from the na.action (named by
  # the rows as stats::na.omit() names them), else their numbers
  cases <- list(
    list(fit = plain, names = as.character(kept), all = as.character(1:28), na_names = NULL),
    list(fit = with_names, names = paste0("site", kept), all = paste0("site", 1:28),
         na_names = paste0("site", drop)),
    list(fit = recorded, names = paste0("r", kept), all = paste0("r", 1:28), na_names = NULL))
  per_site <- list(
    fitted = function(f) fitted(f),
    link = function(f) predict(f, type = "link"),
    zero = function(f) predict(f, type = "zero"),
    scores = function(f) predict(f, type = "scores"),
    quantile = function(f) residuals(f, seed = 1),
    pearson = function(f) residuals(f, "pearson"))
  for (cs in cases) {
    f <- cs$fit
    expect_identical(travo:::site_labels(f), cs$names)
    expect_identical(rownames(simulate(f, seed = 1)), cs$names)
    excl <- f
    excl$na.action <- structure(drop, names = cs$na_names, class = "exclude")
    for (m in names(per_site)) {
      kept_rows <- per_site[[m]](f)
      expect_identical(rownames(kept_rows), cs$names, info = m)
      padded <- per_site[[m]](excl)
      expect_identical(rownames(padded), cs$all, info = m)
      expect_true(all(is.na(padded[drop, ])), info = m)
      expect_equal(padded[kept, , drop = FALSE], kept_rows, info = m)
    }
    # under na.omit the kept rows only
    omit <- f
    omit$na.action <- structure(drop, class = "omit")
    expect_identical(rownames(fitted(omit)), cs$names)
  }
  # no row dropped and no names: positions are the row numbers, rows unnamed as Y
  expect_null(rownames(fitted(u1)))
  expect_identical(travo:::site_labels(u1), as.character(1:28))
})

test_that("associations are Psi Psi' off the diagonal with unit diagonal: the latent correlations", {
  two <- u1
  two$Psi <- cbind(F1 = c(0.8, 0.5, -0.6, 0.3, 0), F2 = c(0, 0.6, 0.3, -0.7, 0.2))
  rownames(two$Psi) <- colnames(uY)
  two$n_factors <- 2L
  for (f in list(u0, u1, two)) {
    A <- travo_associations(f)
    ref <- f$Psi %*% t(f$Psi)
    diag(ref) <- 1
    if (f$n_factors == 0L) ref <- diag(5)
    expect_equal(A, ref, ignore_attr = TRUE)
    expect_identical(dimnames(A), list(colnames(uY), colnames(uY)))
    expect_true(isSymmetric(A))
  }
  # the correlations of latent normals z = Psi f + sqrt(1 - |Psi|^2) e, simulated
  set.seed(3)
  n <- 2e5
  P <- two$Psi
  Z <- matrix(rnorm(n * 2), n) %*% t(P) + matrix(rnorm(n * 5), n) %*% diag(sqrt(1 - rowSums(P^2)))
  expect_equal(travo_associations(two), cor(Z), tolerance = 0.02, ignore_attr = TRUE)
  # the display rotation to principal axes leaves scores x loadings' unchanged and
  # gives uncorrelated axes
  S <- matrix(rnorm(60), 30) %*% matrix(c(1, 0.6, 0, 0.5), 2)
  r <- travo:::principal_axes(S, P)
  expect_equal(tcrossprod(r$S, r$P), tcrossprod(S, P))
  Cr <- cov(r$S)
  expect_equal(Cr[1, 2], 0)
  expect_gt(Cr[1, 1], Cr[2, 2])
  expect_equal(sum(r$share), 1)
  expect_error_exact(travo_associations(list()), "'fit' must be a travo_fit object.")
})

test_that("each plot draws into a png device without warnings and restores par()", {
  u2 <- travo_fit(uY, d = 4, n_factors = 2, control = uctl)
  uz <- suppressWarnings(travo_fit(uY, d = 4, n_factors = 1, zero = "factor", control = uctl))
  u0h <- travo_fit(uY, ~ WaterCon + BareSand, ux, d = 4, n_factors = 0,
                   control = travo_fit_control(n_init = 1, seed = 1, check_qmc = FALSE))
  cases <- list(
    list(u1, which = "ordination"), list(u2, which = "ordination"),
    list(u2, which = "ordination", choices = 2:1), list(u2, which = "ordination", rotate = FALSE),
    list(u2, which = "ordination", choices = 2), list(u1, which = "residuals", seed = 1),
    list(u1, which = "coef"), list(u0h, which = "coef", level = 0.9),
    list(u2, which = "associations"), list(u2, which = "associations", type = "count"),
    list(uz, which = "associations", type = "count"), list(uz, which = "zero_ordination"),
    list(uz, which = "ordination"))
  for (cs in cases) {
    file <- tempfile(fileext = ".png")
    png(file, 700, 600)
    mf <- par("mfrow")
    mar <- par("mar")
    expect_no_warning(do.call(plot, cs))
    expect_identical(par("mfrow"), mf)
    expect_identical(par("mar"), mar)
    dev.off()
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
  pdf(NULL)
  on.exit(dev.off())
  u0z <- suppressWarnings(travo_fit(uY, d = 4, n_factors = 0, zero = "factor", control = uctl))
  errors <- list(
    list(quote(plot(u0)), "An ordination needs at least one count factor; the fit has none."),
    list(quote(plot(u0z)), paste("An ordination needs at least one count factor; the fit has",
                                 "none (its zero factors: which = \"zero_ordination\").")),
    list(quote(plot(u1, choices = 1:2)), "'choices' asks for axis 2, but the fit has 1 count factor."),
    list(quote(plot(u2, choices = c(1, 3))),
         "'choices' asks for axis 3, but the fit has 2 count factors."),
    list(quote(plot(u2, choices = c(1, 1))),
         "'choices' must be one axis or two different axes, such as 1:2."),
    list(quote(plot(u2, choices = 1.5)),
         "'choices' must be one axis or two different axes, such as 1:2."),
    list(quote(plot(uz, "zero_ordination", choices = 1:2)),
         "'choices' asks for axis 2, but the fit has 1 zero factor."),
    list(quote(plot(u1, "zero_ordination")),
         "A zero ordination needs zero factors: fit with zero = \"factor\"."),
    list(quote(plot(u0, "associations")), paste(
      "The fit has no count factors, so no associations between outcomes:",
      "fit with n_factors >= 1.")),
    list(quote(plot(u1, rotate = NA)), "'rotate' must be TRUE or FALSE."),
    list(quote(plot(u1, "residuals", seed = "a")), "'seed' must be NULL or one number."),
    list(quote(plot(u1, "coef", level = 95)), "'level' must be a number in (0, 1)."))
  for (cs in errors) expect_error_exact(eval(cs[[1]]), cs[[2]])
})

test_that("the README's spider fit with two covariates converges without a warning", {
  # a fit whose rules are held for a whole optimiser run: a rule stripped of
  # the nodes the moving posterior needs once left this fit at the iteration
  # limit, five log-likelihood units short
  data(hspider, package = "travo", envir = environment())
  expect_no_warning(
    fit <- travo_fit(hspider$abund, ~ WaterCon + ReflLux, data = hspider$x, family = "gamma",
                     d = 8, n_factors = 2,
                     control = travo_fit_control(seed = 1, hessian = FALSE, check_qmc = FALSE)))
  expect_identical(fit$convergence$code, 0L)
  expect_gt(fit$logLik, -639.5)
})

test_that("two-factor loading rows beyond norm 0.95 come with a warning, and only they", {
  # the posterior-centred rules are verified up to row norm 0.95: beyond it
  # their error estimates can miss, and the fit must say so
  data(hspider, package = "travo", envir = environment())
  ctl <- function(cap) travo_fit_control(max_norm = cap, seed = 1, n_init = 1, hessian = FALSE,
                                         check_qmc = FALSE)
  expect_warning(fit <- travo_fit(hspider$abund, family = "gamma", d = 8, n_factors = 2,
                                  control = ctl(0.99)),
                 "loading rows? of norm above 0.95 \\(largest 0\\.9[5-9]")
  expect_gt(max(sqrt(rowSums(fit$Psi^2))), 0.95)
  expect_no_warning(travo_fit(hspider$abund, family = "gamma", d = 8, n_factors = 1,
                              control = ctl(0.999)))
})
