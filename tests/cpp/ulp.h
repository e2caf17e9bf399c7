// Distance in units in the last place between two doubles of the same sign.
#ifndef TRAVO_TEST_ULP_H
#define TRAVO_TEST_ULP_H

#include <cstdint>
#include <cstring>

inline std::int64_t ulp_distance(double a, double b) {
  std::int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  return ia > ib ? ia - ib : ib - ia;
}

#endif  // TRAVO_TEST_ULP_H
