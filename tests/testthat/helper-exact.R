# Plain-R references for the cell probabilities at any count, 0 .. 2^31 - 1.
#
# P_k = int_{cell k} dpois(z, u) dF(u) is computed in x = log u, where the
# integrand is exp(h(x)), h(x) = log dpois(z, e^x) + log f_X(x), f_X the
# density of X = log U. For all six mixing laws h is concave, so a cell's
# integrand peaks at the global mode clamped into the cell; around that point
# the integral is taken by integrate() out to where h has fallen by 50.
#
# Accuracy at huge counts rests on two devices:
# * every log density is written in a standardised variable about its own
#   location (e.g. log dpois(z, z e^s) = log dpois(z, z) - z (e^s - 1 - s)),
#   with the constant taken from R's saddle-point densities, so no two huge
#   terms are subtracted;
# * the integrand is evaluated as h(m + v) - h(m), a difference formed
#   analytically in v (e.g. em1ms(S + v) - em1ms(S) =
#   e^S expm1(v) - v), so a peak of width 1e-5 sitting at
#   x = 21.5, or a cell edge at x = -4e9, keeps its digits.
# Everything stays on the log scale: probabilities like exp(-4e5) come out as
# their logs.

# e^x - 1 - x to full relative precision (series near 0).
exact_em1ms <- function(x) {
  out <- expm1(x) - x
  small <- abs(x) < 0.5
  if (any(small)) {
    # x^2 (1/2! + x/3! + x^2/4! + ...) by Horner, to 22! (|x|^21 / 22! < 1e-27)
    xs <- x[small]
    acc <- 1 / factorial(22)
    for (n in 21:2) acc <- acc * xs + 1 / factorial(n)
    out[small] <- acc * xs^2
  }
  out
}

# em1ms(S + v) - em1ms(S) = e^S expm1(v) - v. Near S = 0 the terms cancel and
# the form expm1(S) expm1(v) + em1ms(v) keeps the digits; away from it (in
# particular S << 0 with S + v >> 0) the first form does.
exact_em1ms_step <- function(S, v) {
  near <- rep_len(abs(S) < 1, max(length(S), length(v)))
  ifelse(near, expm1(S) * expm1(v) + exact_em1ms(v), exp(S) * expm1(v) - v)
}

# log(1 - e^x) for x <= 0.
exact_log1mexp <- function(x)
  ifelse(x > -log(2), log(-expm1(x)), log1p(-exp(x)))

exact_logsumexp <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}

# log cosh(q), accurate for all q.
exact_logcosh <- function(q) {
  q <- abs(q)
  ifelse(q > 1, q + log1p(exp(-2 * q)) - log(2), log1p(2 * sinh(q / 2)^2))
}

# log(cosh(b + e) / cosh(b)) = log(cosh e + tanh(b) sinh e). For |e| <= 1 the
# form log1p(2 sinh^2(e/2) + tanh(b) sinh(e)) keeps the digits (its argument
# stays above e^-1 - 1); beyond, the direct difference loses none that matter.
exact_logcosh_step <- function(b, e) {
  n <- max(length(b), length(e))
  b <- rep_len(b, n)
  e <- rep_len(e, n)
  small <- abs(e) <= 1
  es <- ifelse(small, e, 0)
  ifelse(small, log1p(2 * sinh(es / 2)^2 + tanh(b) * sinh(es)),
         exact_logcosh(b + e) - exact_logcosh(b))
}

# zeta(k), k >= 2, by Euler-Maclaurin summation.
exact_zeta <- function(k) {
  N <- 20
  B <- c(1 / 6, -1 / 30, 1 / 42, -1 / 30, 5 / 66, -691 / 2730)
  vapply(k, function(s) {
    tail <- N^(1 - s) / (s - 1) + N^(-s) / 2
    rise <- s
    for (j in seq_along(B)) {
      tail <- tail + B[j] / factorial(2 * j) * rise * N^(-s - 2 * j + 1)
      rise <- rise * (s + 2 * j - 1) * (s + 2 * j)
    }
    sum(rev((1:(N - 1))^(-s))) + tail
  }, 0)
}

# Coefficients of the two moment equations as power series in a:
# lgamma(1 + 2a) - 2 lgamma(1 + a) = sum_{k>=2} (-1)^k zeta(k) (2^k - 2) / k a^k,
# log(2 pi a / sin 2 pi a) - 2 log(pi a / sin pi a) = sum_{k>=1} zeta(2k) (4^k - 2) / k a^(2k).
exact_series <- local({
  kw <- 2:70
  kl <- 1:40
  zw <- exact_zeta(kw)
  zl <- exact_zeta(2 * kl)
  list(weibull = (-1)^kw * zw * (2^kw - 2) / kw, lgamma = (-1)^kw * zw / kw, kw = kw,
       llogis = zl * (4^kl - 2) / kl, sinc = zl / kl, kl = kl)
})

# lgamma(1 + 2a) - 2 lgamma(1 + a) = log E[U^2] / E[U]^2 of the Weibull, a = 1/shape.
exact_weibull_g <- function(a) {
  if (a <= 0.2) {
    s <- exact_series
    sum(rev(s$weibull * a^s$kw))
  } else lgamma(1 + 2 * a) - 2 * lgamma(1 + a)
}

# The log-logistic analogue, a in (0, 1/2); near 1/2 written in b = 1/2 - a.
exact_llogis_r <- function(a, b = 0.5 - a) {
  if (a <= 0.25) {
    s <- exact_series
    sum(rev(s$llogis * a^(2 * s$kl)))
  } else log(2 * pi * a / sinpi(2 * b)) - 2 * log(pi * a / cospi(b))
}

# lgamma(1 + a) with full absolute precision for small a:
# -gamma a + sum_{k>=2} (-1)^k zeta(k) a^k / k.
exact_lgamma1p <- function(a) {
  if (a > 0.2) return(lgamma(1 + a))
  s <- exact_series
  -0.57721566490153286 * a + sum(rev(s$lgamma * a^s$kw))
}

# log(sin(pi a) / (pi a)) = -sum_{k>=1} zeta(2k) a^(2k) / k for a <= 1/4.
exact_log_sinc <- function(a, b = 0.5 - a) {
  if (a > 0.25) return(log(cospi(b) / (pi * a)))
  s <- exact_series
  -sum(rev(s$sinc * a^(2 * s$kl)))
}

exact_solve_weibull <- function(L) {
  if (L < 1e-300) stop("dispersion too small for the Weibull reference")
  # g(a) ~ zeta(2) a^2 for small a: bracket on log a around that guess.
  f <- function(la) exact_weibull_g(exp(la)) - L
  g0 <- 0.5 * log(L / exact_zeta(2))
  exp(uniroot(f, c(min(g0, log(L)) - 2, max(g0, log(L)) + 2), extendInt = "upX",
              tol = 1e-15, maxiter = 2000L)$root)
}

exact_solve_llogis <- function(L) {
  r_mid <- exact_llogis_r(0.25)
  if (L <= r_mid) {
    f <- function(la) exact_llogis_r(exp(la)) - L
    g0 <- 0.5 * log(L / exact_zeta(2) / 2)
    a <- exp(uniroot(f, c(g0 - 2, log(0.25)), extendInt = "upX", tol = 1e-15,
                     maxiter = 2000L)$root)
    c(a = a, b = 0.5 - a)
  } else {
    f <- function(lb) exact_llogis_r(0.5 - exp(lb), exp(lb)) - L
    b <- exp(uniroot(f, c(-3 - L, log(0.25)), extendInt = "downX", tol = 1e-15,
                     maxiter = 2000L)$root)
    c(a = 0.5 - b, b = b)
  }
}

# The mixing law of one family in the standardised offset r = x - loc - lo, the
# location kept in two parts (loc = log mu, lo a small correction) so that no
# rounding of their sum moves the law against the Poisson factor:
#  val(r)      log f_X(loc + lo + r)
#  step(R, v)  val(R + v) - val(R), formed without cancellation
#  d1, d2      first and second derivatives of val in r
#  mode        the maximiser of val
#  q(p)        the p-quantile of X minus loc + lo: in closed form, or (polish = TRUE)
#              a starting value refined by exact_quantiles()
# plus the family's native parameters (for inspection).
exact_mixing <- function(family, mu, phi, vp) {
  cv2 <- phi * mu^(vp - 2)
  L <- log1p(cv2)
  switch(family,
    gamma = {
      al <- 1 / cv2
      K <- dgamma(1, shape = al, rate = al, log = TRUE)
      list(loc = log(mu), lo = 0, shape = al, rate = al / mu, mode = 0, polish = TRUE,
           val = function(r) K - al * exact_em1ms(r),
           step = function(R, v) -al * exact_em1ms_step(R, v),
           d1 = function(r) -al * expm1(r), d2 = function(r) -al * exp(r),
           q = function(p) log(qgamma(p, shape = al, rate = al)),
           # F(q) = (al q)^al / Gamma(al + 1) (1 + O(q)) for tiny q (rate al)
           q_small = function(p) (log(p) + lgamma(al + 1)) / al - log(al))
    },
    invgauss = {
      ka <- 1 / cv2  # lambda / mu
      K <- 0.5 * log(ka / (2 * pi))
      list(loc = log(mu), lo = 0, lambda = mu * ka, mode = -asinh(1 / (2 * ka)), polish = TRUE,
           val = function(r) K - r / 2 - 2 * ka * sinh(r / 2)^2,
           step = function(R, v) -v / 2 - 2 * ka * sinh(R + v / 2) * sinh(v / 2),
           d1 = function(r) -0.5 - ka * sinh(r), d2 = function(r) -ka * cosh(r),
           q = function(p) log(statmod::qinvgauss(p, mean = 1, shape = ka)))
    },
    lnorm = {
      s2 <- L
      s <- sqrt(s2)
      K <- -0.5 * log(2 * pi) - log(s)
      list(loc = log(mu), lo = -s2 / 2, sdlog = s, mode = 0, polish = FALSE,
           val = function(r) K - r^2 / (2 * s2),
           step = function(R, v) -v * (2 * R + v) / (2 * s2),
           d1 = function(r) -r / s2, d2 = function(r) rep(-1 / s2, length(r)),
           q = function(p) s * qnorm(p))
    },
    weibull = {
      a <- exact_solve_weibull(L)
      list(loc = log(mu), lo = -exact_lgamma1p(a), a = a, mode = 0, polish = FALSE,
           val = function(r) -log(a) - 1 - exact_em1ms(r / a),
           step = function(R, v) -exact_em1ms_step(R / a, v / a),
           d1 = function(r) -expm1(r / a) / a, d2 = function(r) -exp(r / a) / a^2,
           q = function(p) a * log(-log1p(-p)))
    },
    llogis = {
      ab <- exact_solve_llogis(L)
      a <- ab[["a"]]
      # mean = beta pi a / sin(pi a)
      list(loc = log(mu), lo = exact_log_sinc(a, ab[["b"]]), a = a, mode = 0,
           polish = FALSE,
           val = function(r) -log(a) - 2 * log(2) - 2 * exact_logcosh(r / (2 * a)),
           step = function(R, v) -2 * exact_logcosh_step(R / (2 * a), v / (2 * a)),
           d1 = function(r) -tanh(r / (2 * a)) / a,
           d2 = function(r) -1 / (2 * a^2 * cosh(r / (2 * a))^2),
           q = function(p) a * (log(p) - log1p(-p)))
    },
    betaprime = {
      am1 <- (1 + sqrt(cv2^2 + cv2 + 1)) / cv2  # a - 1
      a <- am1 + 1
      K <- dbeta(0.5, a, a, log = TRUE) - 2 * log(2)  # -2a log 2 - lbeta(a, a)
      list(loc = log(mu), lo = -log1p(1 / am1), a = a, mode = 0, polish = TRUE,
           val = function(r) K - 2 * a * exact_logcosh(r / 2),
           step = function(R, v) -2 * a * exact_logcosh_step(R / 2, v / 2),
           d1 = function(r) -a * tanh(r / 2), d2 = function(r) -a / (2 * cosh(r / 2)^2),
           q = function(p) {
             b <- qbeta(p, a, a)
             log(b) - log1p(-b)
           })
    },
    stop("unknown family ", family))
}

# The Poisson factor log dpois(z, e^x) in s = x - log z (s = x when z = 0),
# with the same interface as the mixing laws.
exact_poisson <- function(z) {
  if (z == 0) {
    list(loc = 0, lo = 0, val = function(s) -exp(s), step = function(S, v) -exp(S) * expm1(v),
         d1 = function(s) -exp(s), d2 = function(s) -exp(s))
  } else {
    C <- dpois(z, z, log = TRUE)
    list(loc = log(z), lo = 0, val = function(s) C - z * exact_em1ms(s),
         step = function(S, v) -z * exact_em1ms_step(S, v),
         d1 = function(s) -z * expm1(s), d2 = function(s) -z * exp(s))
  }
}

# log int_L^U exp(g(t)) dt for a concave g with maximiser `mode`. g is given
# as val(m) and step(m, v) = g(m + v) - g(m) with derivatives d1, d2. The
# integrand peaks at m, the mode clamped into [L, U]; on each side of m the
# range is cut where g has fallen by `drop` (found by doubling, then uniroot),
# and integrate() runs over [0, 1] in v / width, so the peak may be as narrow as
# the doubles around m allow. The range is also split at `breaks`, the modes of
# the two factors, where the curvature of g can change by orders of magnitude
# (the log-logistic's log density bends by 2/a within a width a).
exact_log_int <- function(val, step, d1, d2, mode, L, U, drop = 50, rel.tol = 1e-13,
                          breaks = numeric(0)) {
  if (!(U > L)) return(-Inf)
  m <- min(max(mode, L), U)
  gmax <- val(m)
  d0 <- 1e-3 / max(sqrt(max(-d2(m), 0)), abs(d1(m)), 1e-300)
  if (!is.finite(d0) || d0 <= 0) d0 <- 1
  piece <- function(sgn, a, b) {  # int over v in [a, b] (a < b, distances from m)
    f <- function(u) exp(step(m, sgn * (a + (b - a) * u)))
    rt <- rel.tol
    repeat {
      r <- tryCatch(integrate(f, 0, 1, rel.tol = rt, abs.tol = 0,
                              subdivisions = 2000L)$value,
                    error = function(e) NULL)
      if (!is.null(r)) return((b - a) * r)
      rt <- rt * 10
      if (rt > 1e-11) stop("integrate() did not converge")
    }
  }
  integral <- function(sgn, w) {
    cut <- sort(unique(c(0, sgn * (breaks - m), w)))
    cut <- cut[cut >= 0 & cut <= w]
    sum(vapply(seq_len(length(cut) - 1), function(j) piece(sgn, cut[j], cut[j + 1]), 0))
  }
  side <- function(sgn, room) {
    if (room <= 0) return(0)
    del <- d0
    while (del < room && step(m, sgn * del) > -drop) del <- 2 * del
    if (del >= room) {
      if (step(m, sgn * room) >= -drop) return(integral(sgn, room))
      del <- room
    }
    w <- uniroot(function(v) step(m, sgn * v) + drop, c(0, del), tol = del * 1e-10,
                 maxiter = 2000L)$root
    integral(sgn, w)
  }
  gmax + log(side(-1, m - L) + side(1, U - m))
}

# The p-quantiles of a mixing law in r. Closed forms are used as they are;
# otherwise R's quantile is the start of Newton steps on log F (log S above the
# median) with F from exact_log_int(), which holds to ~1e-13 where R's own
# distribution functions lose digits (gamma shapes ~1e10, inverse-Gaussian
# shapes far from 1, beta shapes ~1e6).
exact_quantiles <- function(mix, p) {
  if (!isTRUE(mix$polish)) return(mix$q(p))
  lint <- function(L, U) exact_log_int(mix$val, mix$step, mix$d1, mix$d2, mix$mode, L, U)
  vapply(p, function(pp) {
    if (!is.null(mix$q_small)) {
      ls <- mix$q_small(pp)
      if (ls < -46) return(ls)
    }
    r <- mix$q(pp)
    if (!is.finite(r)) stop("no starting quantile at p = ", pp)
    lower <- pp <= 0.5
    target <- if (lower) log(pp) else log1p(-pp)
    for (it in 1:30) {
      lF <- if (lower) lint(-Inf, r) else lint(r, Inf)
      g <- lF - target
      if (abs(g) < 1e-14) break
      dr <- g * exp(lF - mix$val(r))
      r <- if (lower) r - dr else r + dr
    }
    r
  }, 0)
}

# The d log cell probabilities log P_k of one observation, k = 1..d.
ref_log_cells <- function(family, z, mu, phi, vp, d, drop = 50, rel.tol = 1e-13) {
  mix <- exact_mixing(family, mu, phi, vp)
  po <- exact_poisson(z)
  clip <- function(v) pmax(pmin(v, 1e300), -1e300)
  dh <- function(x) clip(po$d1(x - po$loc) + mix$d1((x - mix$loc) - mix$lo))
  # the global mode c0 of the concave h is the origin of t = x - c0
  ml <- mix$loc + mix$lo
  c0 <- uniroot(dh, c(min(po$loc, ml) - 1, max(po$loc, ml) + 1),
                extendInt = "downX", tol = 1e-14, maxiter = 5000L)$root
  oP <- c0 - po$loc
  oM <- (c0 - mix$loc) - mix$lo
  tb <- c(-Inf, exact_quantiles(mix, seq_len(d - 1) / d) - oM, Inf)
  val <- function(t) po$val(oP + t) + mix$val(oM + t)
  step <- function(m, v) po$step(oP + m, v) + mix$step(oM + m, v)
  d1 <- function(t) po$d1(oP + t) + mix$d1(oM + t)
  d2 <- function(t) po$d2(oP + t) + mix$d2(oM + t)
  brk <- c(mix$mode - oM, if (z > 0) -oP)
  vapply(seq_len(d), function(k)
    exact_log_int(val, step, d1, d2, 0, tb[k], tb[k + 1], drop, rel.tol, brk), 0)
}

# log P(Y = z): a single cell over the whole line.
ref_log_total <- function(family, z, mu, phi, vp) ref_log_cells(family, z, mu, phi, vp, 1L)

# Gamma mixing in closed form: P_k = NB(z; alpha, mu) [G(c_{k+1}) - G(c_k)], G
# the Gamma(z + alpha, 1 + beta) distribution function and c_k the gamma
# quantiles; differences are taken in whichever tail keeps the digits.
ref_nb_log_cells <- function(z, mu, phi, vp, d) {
  al <- mu^(2 - vp) / phi
  be <- mu^(1 - vp) / phi
  sh <- z + al
  ra <- 1 + be
  p <- seq_len(d - 1) / d
  # log quantiles; tiny ones from F(q) = (beta q)^alpha / Gamma(alpha + 1)
  lf <- (log(p) + lgamma(al + 1)) / al - log(be)
  lc <- c(-Inf, ifelse(lf < -46 - log(be), lf, log(qgamma(p, al, rate = be))), Inf)
  lpg <- function(lc, lower) {
    vapply(lc, function(l) {
      if (l == -Inf) return(if (lower) -Inf else 0)
      if (l == Inf) return(if (lower) 0 else -Inf)
      if (l + log(ra) < -600) {
        lo <- sh * (l + log(ra)) - lgamma(sh + 1)
        return(if (lower) lo else exact_log1mexp(lo))
      }
      pgamma(exp(l), sh, rate = ra, lower.tail = lower, log.p = TRUE)
    }, 0)
  }
  lG <- lpg(lc, TRUE)
  lS <- lpg(lc, FALSE)
  cell <- vapply(seq_len(d), function(k) {
    if (lG[k + 1] <= log(0.5)) lG[k + 1] + exact_log1mexp(lG[k] - lG[k + 1])
    else if (lS[k] <= log(0.5)) lS[k] + exact_log1mexp(lS[k + 1] - lS[k])
    else log1p(-(exp(lG[k]) + exp(lS[k + 1])))
  }, 0)
  dnbinom(z, size = al, mu = mu, log = TRUE) + cell
}

# Poisson-inverse-Gaussian log P(Y = z) in closed form:
# int_0^inf u^(z - 3/2) exp(-A u - B / u) du = 2 (B / A)^(nu / 2) K_nu(2 sqrt(A B)),
# nu = z - 1/2, A = 1 + lambda / (2 mu^2), B = lambda / 2, and
# lambda / mu - 2 sqrt(A B) = -2 lambda / (lambda / mu + 2 sqrt(A B)).
ref_pig_log_total <- function(z, mu, phi, vp) {
  la <- mu^(3 - vp) / phi
  A <- 1 + la / (2 * mu^2)
  B <- la / 2
  nu <- z - 0.5
  w <- 2 * sqrt(A * B)
  0.5 * log(la / (2 * pi)) - lgamma(z + 1) + log(2) + nu / 2 * log(B / A) +
    log(besselK(w, nu, expon.scaled = TRUE)) - 2 * la / (la / mu + w)
}

# Inverse-Gaussian IG(1, ka) distribution function at u = e^r, in logs:
# F = Phi(a) + phi(a) R(b), S = 1 - F = phi(a) (R(a) - R(b)) for a > 0, with
# a = 2 sqrt(ka) sinh(r/2), b = 2 sqrt(ka) cosh(r/2) and R(x) = Phi(-x) / phi(x)
# the Mills ratio (continued fraction for x >= 8). The form avoids the
# exp(2 ka) Phi(-b) product that overflows or cancels for extreme ka.
ref_ig_log_cdf <- function(r, ka, lower = TRUE) {
  mills <- function(x) {
    if (x < 8) return(exp(pnorm(-x, log.p = TRUE) - dnorm(x, log = TRUE)))
    acc <- 0
    for (n in 300:1) acc <- n / (x + acc)
    1 / (x + acc)
  }
  a <- 2 * sqrt(ka) * sinh(r / 2)
  b <- 2 * sqrt(ka) * cosh(r / 2)
  if (lower) {
    if (a < 0) {
      lp <- pnorm(a, log.p = TRUE)
      lp + log1p(exp(dnorm(a, log = TRUE) + log(mills(b)) - lp))
    } else log(pnorm(a) + dnorm(a) * mills(b))
  } else {
    if (a > 0) dnorm(a, log = TRUE) + log(mills(a) - mills(b))
    else log(pnorm(-a) - dnorm(a) * mills(b))
  }
}
