// Boundary helpers, calling thread only: R objects converted from a routine's
// arguments are held until the routine returns, so the raw pointers handed to the
// R-free core stay valid (and the objects protected) while the core reads them.
// Include after <RcppArmadillo.h> in files that use Armadillo.
#ifndef TRAVO_BOUNDARY_H
#define TRAVO_BOUNDARY_H

#include <Rcpp.h>

#include <cstddef>
#include <vector>

namespace travo_boundary {

// Raises the message of a failed check or numeric helper as the R error (a no-op
// for null, the helpers' "all conditions hold").
inline void raise_if(const char* msg) {
  if (msg != nullptr) Rcpp::stop(msg);
}

// Converted R objects held (by handle) until the routine returns.
class Keep {
 public:
  explicit Keep(std::size_t expected = 0) { held_.reserve(expected); }
  // Holds x and returns a handle to the same object.
  template <class V>
  V hold(const V& x) {
    held_.push_back(x);
    return x;
  }
  // Holds x and returns its data.
  const double* data(const Rcpp::NumericVector& x) { return hold(x).begin(); }
  const double* data(const Rcpp::NumericMatrix& x) { return hold(x).begin(); }
  const int* data(const Rcpp::LogicalVector& x) { return hold(x).begin(); }

 private:
  std::vector<Rcpp::RObject> held_;
};

// Data of M, held by keep, after checking that M is nrow x ncol (else msg).
inline const double* matrix_data(Keep& keep, const Rcpp::NumericMatrix& M, long long nrow,
                                 long long ncol, const char* msg) {
  if (M.nrow() != nrow || M.ncol() != ncol) Rcpp::stop(msg);
  return keep.data(M);
}

// Data of x, held by keep, after checking that x has n elements (else msg).
template <class V>
auto vector_data(Keep& keep, const V& x, int n, const char* msg) -> decltype(keep.data(x)) {
  if (x.size() != n) Rcpp::stop(msg);
  return keep.data(x);
}

}  // namespace travo_boundary

#endif  // TRAVO_BOUNDARY_H
