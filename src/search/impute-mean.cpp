/* The sums behind impute_mean(): per class, the observed cells of one
 * column added in ascending row order from +0.0, as the column means of the
 * Zelbrant library add them, and their count, in one pass over the column
 * as R holds it (no copy, no double matrix of the variables).
 *
 * Missing test: NA_INTEGER for integer columns; for double columns R's NA
 * only (R_IsNA), or every NaN when `nan_missing`. Plain C-style code: no
 * allocation but R's own, and every check before the first write.
 */
#include "../shared.h"

namespace zsearch {

namespace {

template <bool kAnyNaN>
inline bool missing(double v) {
  return v != v && (kAnyNaN || R_IsNA(v));
}

template <bool kAnyNaN>
void sums_real(const double *v, R_xlen_t n, const int *cls, double *sum, double *count) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (missing<kAnyNaN>(x)) continue;
    const int k = cls ? cls[i] - 1 : 0;
    sum[k] = sum[k] + x;
    count[k] += 1.0;
  }
}

void sums_int(const int *v, R_xlen_t n, const int *cls, double *sum, double *count) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (v[i] == NA_INTEGER) continue;
    const int k = cls ? cls[i] - 1 : 0;
    sum[k] = sum[k] + (double)v[i];
    count[k] += 1.0;
  }
}

/* The same with weights `w`: sums of w x and of w; a cell of weight 0 is
 * left out, so that 0 x Inf gives no NaN. */
template <bool kAnyNaN>
void wsums_real(const double *v, const double *w, R_xlen_t n, const int *cls, double *sum, double *count) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (missing<kAnyNaN>(x) || !(w[i] > 0)) continue;
    const int k = cls ? cls[i] - 1 : 0;
    sum[k] = sum[k] + w[i] * x;
    count[k] = count[k] + w[i];
  }
}

void wsums_int(const int *v, const double *w, R_xlen_t n, const int *cls, double *sum, double *count) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (v[i] == NA_INTEGER || !(w[i] > 0)) continue;
    const int k = cls ? cls[i] - 1 : 0;
    sum[k] = sum[k] + w[i] * (double)v[i];
    count[k] = count[k] + w[i];
  }
}

} // namespace

/* `v` a double or integer vector; `cls` NULL (one class) or an integer
 * vector of the same length with classes 1..`nclass`; `nan_missing` TRUE
 * when NaN is missing; `w` NULL or one weight (>= 0) per cell. Returns
 * list(sum, count), one double per class: with weights, the weighted sum
 * and the sum of the weights. */
SEXP class_sums_c(SEXP v, SEXP cls, SEXP nclass, SEXP nan_missing, SEXP w) {
  if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) Rf_error("class_sums: `v` must be double or integer");
  if (!Rf_isInteger(nclass) || LENGTH(nclass) != 1 || INTEGER(nclass)[0] < 1)
    Rf_error("class_sums: `nclass` must be a positive integer");
  if (!Rf_isLogical(nan_missing) || LENGTH(nan_missing) != 1 || LOGICAL(nan_missing)[0] == NA_LOGICAL)
    Rf_error("class_sums: `nan_missing` must be TRUE or FALSE");
  const R_xlen_t n = XLENGTH(v);
  const int nk = INTEGER(nclass)[0];
  const int *c = nullptr;
  if (cls != R_NilValue) {
    if (TYPEOF(cls) != INTSXP || XLENGTH(cls) != n) Rf_error("class_sums: `cls` must be one integer per cell");
    c = INTEGER(cls);
    for (R_xlen_t i = 0; i < n; ++i)
      if (c[i] < 1 || c[i] > nk) Rf_error("class_sums: classes must lie in 1..nclass");
  } else if (nk != 1) {
    Rf_error("class_sums: without `cls` there is one class");
  }
  if (w != R_NilValue && (TYPEOF(w) != REALSXP || XLENGTH(w) != n))
    Rf_error("class_sums: `w` must be NULL or one double per cell");
  const double *wt = w != R_NilValue ? REAL(w) : nullptr;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP sum = Rf_allocVector(REALSXP, nk);
  SET_VECTOR_ELT(out, 0, sum);
  SEXP count = Rf_allocVector(REALSXP, nk);
  SET_VECTOR_ELT(out, 1, count);
  double *s = REAL(sum), *k = REAL(count);
  for (int j = 0; j < nk; ++j) s[j] = k[j] = 0.0;
  if (wt) {
    if (TYPEOF(v) == INTSXP) wsums_int(INTEGER(v), wt, n, c, s, k);
    else if (LOGICAL(nan_missing)[0]) wsums_real<true>(REAL(v), wt, n, c, s, k);
    else wsums_real<false>(REAL(v), wt, n, c, s, k);
  } else if (TYPEOF(v) == INTSXP) {
    sums_int(INTEGER(v), n, c, s, k);
  } else if (LOGICAL(nan_missing)[0]) {
    sums_real<true>(REAL(v), n, c, s, k);
  } else {
    sums_real<false>(REAL(v), n, c, s, k);
  }
  zelbrant::set_names(out, {"sum", "count"});
  UNPROTECT(1);
  return out;
}

} // namespace zsearch
