/* The marker library of the callgrind scripts (tools/callgrind.sh builds it into
   each run's scratch directory).  travo_mark does nothing: R runs under
   valgrind --tool=callgrind --dump-before=travo_mark, and calling it through .C
   before and after a region puts the region in a dump of its own. */
#include <math.h>

void travo_mark(void) {}

/* Floors: *n bare library calls at the arguments a + b i (i = 0, ..., n - 1),
   summed so that none is optimised away; the arguments are formed here, since .C
   would copy an R vector. */
void travo_bare_log(int *n, double *a, double *b, double *out) {
  double s = 0.0;
  for (int i = 0; i < *n; ++i) s += log(*a + *b * i);
  *out = s;
}

void travo_bare_erfc(int *n, double *a, double *b, double *out) {
  double s = 0.0;
  for (int i = 0; i < *n; ++i) s += erfc(*a + *b * i);
  *out = s;
}

void travo_bare_exp(int *n, double *a, double *b, double *out) {
  double s = 0.0;
  for (int i = 0; i < *n; ++i) s += exp(*a + *b * i);
  *out = s;
}
