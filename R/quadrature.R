# Quadrature rules and small numerical helpers shared by the R layer.

# Gauss-Hermite rule for the standard normal: E f(X) ~ sum w f(x), sum(w) = 1.
normal_rule <- function(n) {
  r <- statmod::gauss.quad.prob(n, dist = "normal")
  list(x = r$nodes, w = r$weights)
}

# Product rule for a p-dimensional standard normal: nodes (Q x p), weights (Q).
normal_product_rule <- function(n, p) {
  r <- normal_rule(n)
  if (p == 0L) return(list(x = matrix(0, 1L, 0L), w = 1))
  idx <- as.matrix(expand.grid(rep(list(seq_len(n)), p)))
  x <- matrix(r$x[idx], nrow(idx), p)
  w <- apply(matrix(r$w[idx], nrow(idx), p), 1L, prod)
  list(x = x, w = w)
}

# Rules for the cell kernels: physicists' Hermite (weight exp(-x^2)),
# Laguerre (weight exp(-x)) and Legendre on [-1, 1].
kernel_rule <- function(kind, n) {
  r <- switch(kind,
              hermite = statmod::gauss.quad(n, kind = "hermite"),
              laguerre = statmod::gauss.quad(n, kind = "laguerre"),
              legendre = statmod::gauss.quad(n, kind = "legendre"))
  list(x = r$nodes, w = r$weights)
}

# Equal-probability inner thresholds of the latent normal for d cells.
cell_thresholds <- function(d) stats::qnorm(seq_len(d - 1L) / d)

# log(sum(exp(x))) along rows of a matrix, -Inf rows kept.
row_logsumexp <- function(L) {
  m <- apply(L, 1L, max)
  m0 <- ifelse(is.finite(m), m, 0)
  log(rowSums(exp(L - m0))) + m0
}

# Evaluate expr with a fixed seed, leaving the global random-number state as it was.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = genv)
          else if (exists(".Random.seed", envir = genv, inherits = FALSE))
            rm(".Random.seed", envir = genv))
  set.seed(seed)
  expr
}

# A whole-number argument of at least lo, as an integer, or a clear error.
whole_arg <- function(x, name, lo) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < lo || x != round(x))
    stop(sprintf("'%s' must be a whole number >= %d.", name, lo), call. = FALSE)
  as.integer(x)
}
