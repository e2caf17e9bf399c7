# Data helpers of the side-by-side benchmarks (bench/fit_speed.R, bench/peers.R).

# PLNmodels' data sets, read from its source package (not installed); the
# tarball is kept in TRAVO_PLN_DIR (default: a directory of the session's
# tempdir()).
pln_data <- function(name) {
  dir <- Sys.getenv("TRAVO_PLN_DIR", file.path(tempdir(), "pln"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  tb <- list.files(dir, "^PLNmodels_.*tar.gz$", full.names = TRUE)
  if (!length(tb)) tb <- utils::download.packages("PLNmodels", dir, type = "source",
                                                  repos = "https://cloud.r-project.org")[1, 2]
  utils::untar(tb[1], files = paste0("PLNmodels/data/", name, ".rda"), exdir = dir)
  e <- new.env()
  load(file.path(dir, "PLNmodels", "data", paste0(name, ".rda")), envir = e)
  get(name, envir = e)
}

# Columns in decreasing order of prevalence, the same order for every package:
# the loadings of travo and glmmTMB are identified by a lower-triangular form,
# best anchored on common species. The likelihood maximum does not depend on
# the order. Species never seen are dropped.
by_prevalence <- function(Y) {
  Y <- as.matrix(Y)
  storage.mode(Y) <- "integer"
  Y <- Y[, colSums(Y) > 0, drop = FALSE]
  Y[, order(-colSums(Y > 0), -colSums(Y)), drop = FALSE]
}
