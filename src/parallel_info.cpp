// Reports of the std::thread runner's set-up.
#include <Rcpp.h>

#include "parallel.h"

// [[Rcpp::export]]
Rcpp::List hermite_count_parallel_info_cpp() {
  const int hw = vorn_parallel::hardware_threads();
  // An unknown count arrives here as 0 and goes to R as NA, so 0 is never reported.
  return Rcpp::List::create(
      Rcpp::Named("backend") = "std::thread", Rcpp::Named("std_thread") = true,
      Rcpp::Named("hardware_threads") = hw > 0 ? hw : NA_INTEGER);
}

// [[Rcpp::export]]
Rcpp::List hermite_parallel_info_cpp() {
  const int hw = vorn_parallel::hardware_threads();
  // When the count is unknown, hardware_threads is NA but max_threads falls back to 1; with 8
  // hardware threads both are 8.
  return Rcpp::List::create(
      Rcpp::Named("backend") = "std::thread", Rcpp::Named("std_thread") = true,
      Rcpp::Named("openmp") = true, Rcpp::Named("hardware_threads") = hw > 0 ? hw : NA_INTEGER,
      Rcpp::Named("max_threads") = hw > 0 ? hw : 1);
}
