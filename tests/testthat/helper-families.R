# Plain-R references for the mixing families: each family's native parameters
# (solved here independently of the library), its density and quantile, and
# integrate()-based mixed-Poisson probabilities per cell and in total.

fam_params <- function(family, mu, phi, var_power) {
  cv2 <- phi * mu^(var_power - 2)
  switch(family,
    invgauss = list(mu = mu, lambda = mu^(3 - var_power) / phi),
    lnorm = {
      s2 <- log1p(cv2)
      list(meanlog = log(mu) - s2 / 2, sdlog = sqrt(s2))
    },
    llogis = {
      # 1 + cv2 = [2 pi a / sin(2 pi a)] / [pi a / sin(pi a)]^2, a = 1 / shape
      r <- function(a) log(2 * pi * a / sin(2 * pi * a)) - 2 * log(pi * a / sin(pi * a))
      a <- uniroot(function(a) r(a) - log1p(cv2), c(1e-8, 0.5 - 1e-12), tol = 1e-15)$root
      list(a = a, beta = mu * sin(pi * a) / (pi * a))
    },
    weibull = {
      g <- function(a) lgamma(1 + 2 * a) - 2 * lgamma(1 + a)
      a <- uniroot(function(a) g(a) - log1p(cv2), c(1e-8, 100), tol = 1e-15)$root
      list(shape = 1 / a, scale = mu / gamma(1 + a))
    },
    betaprime = {
      a <- (cv2 + 1 + sqrt(cv2^2 + cv2 + 1)) / cv2
      list(a = a, beta = (a - 1) * mu / a)
    })
}

pig_ref <- function(x, mu, lambda) {
  r <- sqrt(lambda / x)
  pnorm(r * (x / mu - 1)) + exp(2 * lambda / mu + pnorm(-r * (x / mu + 1), log.p = TRUE))
}

fam_density <- function(family, p) {
  switch(family,
    invgauss = function(u) sqrt(p$lambda / (2 * pi * u^3)) * exp(-p$lambda * (u - p$mu)^2 / (2 * p$mu^2 * u)),
    lnorm = function(u) dlnorm(u, p$meanlog, p$sdlog),
    llogis = function(u) {
      k <- 1 / p$a
      y <- (u / p$beta)^k
      k / u * y / (1 + y)^2
    },
    weibull = function(u) dweibull(u, p$shape, p$scale),
    betaprime = function(u) dbeta(u / (u + p$beta), p$a, p$a) * p$beta / (u + p$beta)^2)
}

fam_quantile <- function(family, p) {
  switch(family,
    invgauss = function(q) vapply(q, function(qq) {
      if (qq <= 0) return(0)
      if (qq >= 1) return(Inf)
      uniroot(function(x) pig_ref(x, p$mu, p$lambda) - qq, c(1e-12, p$mu), extendInt = "upX",
              tol = 1e-14 * p$mu)$root
    }, 0),
    lnorm = function(q) qlnorm(q, p$meanlog, p$sdlog),
    llogis = function(q) p$beta * (q / (1 - q))^p$a,
    weibull = function(q) qweibull(q, p$shape, p$scale),
    betaprime = function(q) { b <- qbeta(q, p$a, p$a); p$beta * b / (1 - b) })
}

# P(Y = z, U in cell k) by integrate() of Pois(z | u) f(u) between the cell's
# quantiles, k = 1..d; the cell is split at the mode of the Poisson factor and
# at the mean so that integrate() sees no narrow spike.
cells_ref <- function(family, z, mu, phi, var_power, d) {
  p <- fam_params(family, mu, phi, var_power)
  f <- fam_density(family, p)
  b <- fam_quantile(family, p)((0:d) / d)
  vapply(seq_len(d), function(k) {
    cuts <- sort(unique(c(b[k], b[k + 1], Filter(function(v) v > b[k] && v < b[k + 1], c(z, mu)))))
    sum(vapply(seq_len(length(cuts) - 1), function(j)
      integrate(function(u) ifelse(u > 0, dpois(z, u) * f(u), 0), cuts[j], cuts[j + 1],
                rel.tol = 1e-11, abs.tol = 0, subdivisions = 500L)$value, 0))
  }, 0)
}

# The mixed-Poisson probability P(Y = z) over the whole range.
total_ref <- function(family, z, mu, phi, var_power) {
  p <- fam_params(family, mu, phi, var_power)
  f <- fam_density(family, p)
  cuts <- sort(unique(c(0, z, mu, Inf)))
  sum(vapply(seq_len(length(cuts) - 1), function(j)
    integrate(function(u) ifelse(u > 0, dpois(z, u) * f(u), 0), cuts[j], cuts[j + 1],
              rel.tol = 1e-11, abs.tol = 0, subdivisions = 500L)$value, 0))
}
