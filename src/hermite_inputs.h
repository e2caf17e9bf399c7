// Boundary helpers of the list-taking Hermite stages (count cache, L0 grid and the
// fused pipeline): list lengths, 0-based rows, and the checked views of every
// outcome's grid inputs.  Calling thread only: these use the R API.
#ifndef TRAVO_HERMITE_INPUTS_H
#define TRAVO_HERMITE_INPUTS_H

#include <Rcpp.h>

#include <string>
#include <vector>

#include "boundary.h"
#include "hermite_blocks.h"

// A list argument must hold at least K elements before element K-1 is read.
inline void need_length(const Rcpp::List& l, int K, const char* msg) {
  if (l.size() < K) Rcpp::stop(msg);
}

// Converts the 1-based obs_index to 0-based rows; every row must exist in every
// outcome's matrices, so the largest allowed row is the smallest n_i.
inline std::vector<int> zero_based_rows(const Rcpp::IntegerVector& obs_index) {
  std::vector<int> rows(static_cast<size_t>(obs_index.size()));
  for (R_xlen_t t = 0; t < obs_index.size(); ++t) {
    const int v = obs_index[t];
    rows[static_cast<size_t>(t)] = (v == NA_INTEGER) ? -1 : v - 1;
  }
  return rows;
}

inline bool rows_within(const std::vector<int>& rows, int n) {
  for (int b : rows)
    if (b < 0 || b >= n) return false;
  return true;
}


// The checked grid inputs of every outcome; the converted R objects are kept
// (and protected) for as long as the views are read.
struct GridInputs {
  std::vector<hermite_blocks::Outcome> out;
  travo_boundary::Keep keep;
};

// Reads and checks the L0-grid inputs of K = length(I_y_list) outcomes at G nodes
// (zero_inflation must hold K flags); every message starts with `who`.
void read_grid_inputs(const char* who, const Rcpp::List& I_y_list,
                      const Rcpp::List& log_offset_y_list, const Rcpp::List& I_0_list,
                      const Rcpp::List& log_offset_0_list, const Rcpp::List& Omega_list,
                      const Rcpp::List& dOmega_dr_list, const Rcpp::List& pb_list,
                      const Rcpp::List& y0_list, const Rcpp::LogicalVector& zero_inflation,
                      const std::vector<int>& rows, int G, bool grad, GridInputs& in);

#endif  // TRAVO_HERMITE_INPUTS_H
