# travo main job: a short tour of the library.
suppressPackageStartupMessages(library(travo))
cat("travo", as.character(packageVersion("travo")), "\n\n")

cat("== Gamma cell probabilities (d = 6, phi = 0.8, var_power = 2) ==\n")
z <- c(0L, 1L, 3L, 7L, 15L)
mu <- c(0.5, 1.5, 3, 6, 12)
P <- travo:::I_gamma_mu_phi_cpp(z, mu, 0.8, 6L, 2L, FALSE)
tab <- cbind(z = z, mu = mu, round(P, 5), row_sum = rowSums(P),
             dnbinom = dnbinom(z, size = 1 / 0.8, mu = mu))
colnames(tab)[3:8] <- paste0("cell", 1:6)
print(tab, digits = 6)
cat("largest |row sum - dnbinom|:", format(max(abs(rowSums(P) - dnbinom(z, size = 1 / 0.8, mu = mu)))), "\n\n")

cat("== Native parameters of the solver families (phi = 0.5, var_power = 2) ==\n")
m <- c(0.5, 2, 10)
cat("-- Weibull --\n"); print(travo:::weibull_mu_phi_parameters_cpp(m, 0.5, 2L))
cat("-- log-logistic --\n"); print(travo:::loglogistic_mu_phi_parameters_cpp(m, 0.5, 2L))
cat("-- beta prime --\n"); print(travo:::betaprime_mu_phi_parameters_cpp(m, 0.5, 2))

# Further sections of the tour, one file per subsystem, in name order.
root <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
for (f in sort(list.files(file.path(root, "demo"), pattern = "[.]R$", full.names = TRUE))) {
  cat("\n")
  source(f, local = new.env())
}
