/* The missing test of the passes over one column (dataset.cpp,
 * hotdeck-seq.cpp), chosen once per call: NA_LOGICAL, NA_INTEGER,
 * NA_STRING, a complex number with a NaN part (as is.na() has it), and in
 * doubles every NaN, or R's NA only (R_IsNA) when NaN is a value. Each is
 * a functor so that the loops are compiled per type, without a test of the
 * type per cell.
 */
#ifndef ZELBRANT_MISSING_H
#define ZELBRANT_MISSING_H

#include "../shared.h"

namespace zsearch {
namespace {

struct RealMissing {
  bool nan_value;
  bool operator()(const double *v, R_xlen_t i) const {
    return v[i] != v[i] && (!nan_value || R_IsNA(v[i]));
  }
};
struct IntMissing {
  bool operator()(const int *v, R_xlen_t i) const { return v[i] == NA_INTEGER; }
};
struct StrMissing {
  bool operator()(const SEXP *v, R_xlen_t i) const { return v[i] == NA_STRING; }
};
struct CplxMissing {
  bool operator()(const Rcomplex *v, R_xlen_t i) const { return ISNAN(v[i].r) || ISNAN(v[i].i); }
};

template <class T, class Missing>
R_xlen_t count_missing(const T *v, R_xlen_t n, Missing miss) {
  R_xlen_t m = 0;
  for (R_xlen_t i = 0; i < n; ++i) m += miss(v, i);
  return m;
}

} // namespace
} // namespace zsearch

#endif
