/* The data-set layer's passes over columns (R/dataset.R): the missing rows
 * of a column (missing_rows_c), class codes by first appearance of the
 * values of a column (class_codes_c) or of pairs of codes (class_pairs_c),
 * and the first row of each code (first_rows_c). Each is one or two passes
 * with scratch in proportion to the distinct values, never to the rows, so
 * that 10^7 rows cost their result alone.
 *
 * The missing test is missing.h's.
 *
 * Class values are equal where match() finds them equal: integers by value,
 * NA as a value of its own; doubles by value (-0 as 0), every NA alike and
 * every other NaN alike (or NaN as NA, when asked).
 *
 * Plain C-style code: the result is allocated first, then call scratch
 * (R_alloc), which an R error frees.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include "../shared.h"
#include "codes.h"
#include "missing.h"

namespace zsearch {

namespace {

/* The missing rows (1-based, ascending): counted, then written. */
template <class T, class Missing>
SEXP rows_where(const T *v, R_xlen_t n, Missing miss) {
  const R_xlen_t m = count_missing(v, n, miss);
  SEXP out = Rf_allocVector(INTSXP, m);
  int *o = INTEGER(out);
  for (R_xlen_t i = 0, j = 0; j < m; ++i)
    if (miss(v, i)) o[j++] = (int)(i + 1);
  return out;
}

/* The canonical key of a double class value. */
inline uint64_t real_key(double x, bool nan_na) {
  if (x != x) {
    if (R_IsNA(x) || nan_na) return 0x7FF00000000007A2ull; /* NA's own pattern */
    return 0x7FF8000000000000ull;
  }
  if (x == 0) x = 0; /* -0 as 0 */
  uint64_t k;
  std::memcpy(&k, &x, sizeof k);
  return k;
}

/* Codes through the table, one key per row. */
template <class Key>
void hashed_codes(R_xlen_t n, Key key, int *out) {
  Codes t;
  for (R_xlen_t i = 0; i < n; ++i) out[i] = t.of(key(i));
}

/* Integer codes through a table indexed by value when the values span no
 * more than the rows (or 2^16); else hashed. NA takes the slot after the
 * largest value. */
void int_codes(const int *v, R_xlen_t n, int *out) {
  int lo = INT_MAX, hi = INT_MIN;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (v[i] == NA_INTEGER) continue;
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
  const double span = hi >= lo ? (double)hi - lo + 1 : 0;
  if (span <= (double)n || span <= 65536) {
    const size_t slots = (size_t)span + 1;
    int *code = zelbrant::call_scratch<int>(slots);
    std::memset(code, 0, slots * sizeof(int));
    int next = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      const size_t s = v[i] == NA_INTEGER ? slots - 1 : (size_t)((long long)v[i] - lo);
      if (!code[s]) code[s] = ++next;
      out[i] = code[s];
    }
    return;
  }
  hashed_codes(n, [v](R_xlen_t i) { return (uint64_t)(uint32_t)v[i]; }, out);
}

} // namespace

/* The missing rows of `v` (a logical, integer, double, complex, character
 * or raw vector of fewer than 2^31 elements), ascending; `nan_value` TRUE
 * when NaN is an observed value in doubles. */
SEXP missing_rows_c(SEXP v, SEXP nan_value) {
  const R_xlen_t n = XLENGTH(v);
  if (n >= INT_MAX) Rf_error("missing_rows: too many rows");
  if (!Rf_isLogical(nan_value) || LENGTH(nan_value) != 1 || LOGICAL(nan_value)[0] == NA_LOGICAL)
    Rf_error("missing_rows: `nan_value` must be TRUE or FALSE");
  switch (TYPEOF(v)) {
  case REALSXP: return rows_where(REAL(v), n, RealMissing{LOGICAL(nan_value)[0] == TRUE});
  case INTSXP: return rows_where(INTEGER(v), n, IntMissing());
  case LGLSXP: return rows_where(LOGICAL(v), n, IntMissing());
  case STRSXP: return rows_where(STRING_PTR_RO(v), n, StrMissing());
  case CPLXSXP: return rows_where(COMPLEX(v), n, CplxMissing());
  case RAWSXP: return Rf_allocVector(INTSXP, 0);
  default: Rf_error("missing_rows: `v` must be an atomic vector");
  }
  return R_NilValue;
}

/* Class codes 1, 2, ... by first appearance of the values of `v` (logical,
 * integer or double); `nan_na` TRUE makes NaN in doubles NA. */
SEXP class_codes_c(SEXP v, SEXP nan_na) {
  const R_xlen_t n = XLENGTH(v);
  if (n >= INT_MAX) Rf_error("class_codes: too many rows");
  if (!Rf_isLogical(nan_na) || LENGTH(nan_na) != 1 || LOGICAL(nan_na)[0] == NA_LOGICAL)
    Rf_error("class_codes: `nan_na` must be TRUE or FALSE");
  const int type = TYPEOF(v);
  if (type != LGLSXP && type != INTSXP && type != REALSXP)
    Rf_error("class_codes: `v` must be logical, integer or double");
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  if (type == REALSXP) {
    const double *x = REAL(v);
    const bool nn = LOGICAL(nan_na)[0] == TRUE;
    hashed_codes(n, [x, nn](R_xlen_t i) { return real_key(x[i], nn); }, INTEGER(out));
  } else {
    int_codes(type == INTSXP ? INTEGER(v) : LOGICAL(v), n, INTEGER(out));
  }
  UNPROTECT(1);
  return out;
}

/* Codes 1, 2, ... by first appearance of the pairs (id[i], code[i]) of two
 * vectors of positive integers of one length. */
SEXP class_pairs_c(SEXP id, SEXP code) {
  if (!Rf_isInteger(id) || !Rf_isInteger(code) || XLENGTH(id) != XLENGTH(code))
    Rf_error("class_pairs: `id` and `code` must be integer vectors of one length");
  const R_xlen_t n = XLENGTH(id);
  if (n >= INT_MAX) Rf_error("class_pairs: too many rows");
  const int *a = INTEGER(id), *b = INTEGER(code);
  for (R_xlen_t i = 0; i < n; ++i)
    if (a[i] < 1 || b[i] < 1) Rf_error("class_pairs: codes must be positive");
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  hashed_codes(n, [a, b](R_xlen_t i) { return (uint64_t)a[i] << 32 | (uint32_t)b[i]; }, INTEGER(out));
  UNPROTECT(1);
  return out;
}

/* The first row (1-based) of each of the codes 1 .. k in `id`, 0 for a code
 * that does not occur. */
SEXP first_rows_c(SEXP id, SEXP k) {
  if (!Rf_isInteger(id)) Rf_error("first_rows: `id` must be integer");
  if (!Rf_isInteger(k) || LENGTH(k) != 1 || INTEGER(k)[0] < 0) Rf_error("first_rows: `k` must be a count");
  const R_xlen_t n = XLENGTH(id);
  if (n >= INT_MAX) Rf_error("first_rows: too many rows");
  const int nk = INTEGER(k)[0], *v = INTEGER(id);
  for (R_xlen_t i = 0; i < n; ++i)
    if (v[i] < 1 || v[i] > nk) Rf_error("first_rows: codes must lie in 1..k");
  SEXP out = PROTECT(Rf_allocVector(INTSXP, nk));
  int *f = INTEGER(out);
  std::memset(f, 0, sizeof(int) * (size_t)nk);
  for (R_xlen_t i = n; i > 0; --i) f[v[i - 1] - 1] = (int)i;
  UNPROTECT(1);
  return out;
}

} // namespace zsearch
