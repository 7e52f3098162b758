/* The carry-forward pass behind hotdeck_seq(): for one column, its missing
 * rows, the row each of them carries (the last observed row above it, in
 * its class when there are classes) and, on request, the filled copy of the
 * column, in two passes over it (count, then carry and fill) and no
 * scratch beyond one row per class.
 *
 * The missing test is missing.h's.
 * Plain C-style code: R's own allocation, every check before the first
 * write.
 */
#include <climits>
#include <cstring>
#include "missing.h"

namespace zsearch {

namespace {

/* Writes the missing rows (1-based) and their carried rows (0: none);
 * `last` holds the last observed row of each class. With `Fill`, also the
 * filled column `out` in the same pass: every cell its own value, a
 * missing one the value of its carried row, which is observed. */
template <bool Fill, class T, class Missing>
void carry(const T *v, R_xlen_t n, const int *cls, int *last, Missing miss, int *rows, int *donor,
           T *out = nullptr) {
  R_xlen_t j = 0;
  int one = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    int &at = cls ? last[cls[i] - 1] : one;
    if (miss(v, i)) {
      rows[j] = (int)(i + 1);
      donor[j] = at;
      ++j;
      if (Fill) out[i] = at > 0 ? v[at - 1] : v[i];
    } else {
      at = (int)(i + 1);
      if (Fill) out[i] = v[i];
    }
  }
}

} // namespace

/* `v` a logical, integer, double or character vector (fewer than 2^31
 * rows); `cls` NULL or one class in 1..`nclass` per row; `nan_value` TRUE
 * when NaN is an observed value; `fill` TRUE for the filled column.
 * Returns list(rows, donor, column): `column` is `v` itself when nothing is
 * missing or `fill` is FALSE, else a filled copy with v's attributes. */
SEXP seq_carry_c(SEXP v, SEXP cls, SEXP nclass, SEXP nan_value, SEXP fill_it) {
  const int type = TYPEOF(v);
  if (type != LGLSXP && type != INTSXP && type != REALSXP && type != STRSXP)
    Rf_error("seq_carry: `v` must be logical, integer, double or character");
  const R_xlen_t n = XLENGTH(v);
  if (n >= INT_MAX) Rf_error("seq_carry: too many rows");
  if (!Rf_isInteger(nclass) || LENGTH(nclass) != 1 || INTEGER(nclass)[0] < 1)
    Rf_error("seq_carry: `nclass` must be a positive integer");
  if (!Rf_isLogical(nan_value) || LENGTH(nan_value) != 1 || LOGICAL(nan_value)[0] == NA_LOGICAL)
    Rf_error("seq_carry: `nan_value` must be TRUE or FALSE");
  if (!Rf_isLogical(fill_it) || LENGTH(fill_it) != 1 || LOGICAL(fill_it)[0] == NA_LOGICAL)
    Rf_error("seq_carry: `fill` must be TRUE or FALSE");
  const int nk = INTEGER(nclass)[0];
  const int *c = nullptr;
  if (cls != R_NilValue) {
    if (TYPEOF(cls) != INTSXP || XLENGTH(cls) != n) Rf_error("seq_carry: `cls` must be one integer per row");
    c = INTEGER(cls);
    for (R_xlen_t i = 0; i < n; ++i)
      if (c[i] < 1 || c[i] > nk) Rf_error("seq_carry: classes must lie in 1..nclass");
  }
  const RealMissing real_miss{LOGICAL(nan_value)[0] == TRUE};

  R_xlen_t m = 0;
  switch (type) {
  case REALSXP: m = count_missing(REAL(v), n, real_miss); break;
  case STRSXP: m = count_missing(STRING_PTR_RO(v), n, StrMissing()); break;
  default: m = count_missing(type == INTSXP ? INTEGER(v) : LOGICAL(v), n, IntMissing()); break;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP rows = Rf_allocVector(INTSXP, m);
  SET_VECTOR_ELT(out, 0, rows);
  SEXP donor = Rf_allocVector(INTSXP, m);
  SET_VECTOR_ELT(out, 1, donor);
  SET_VECTOR_ELT(out, 2, v);
  if (m > 0) {
    int *last = nullptr;
    if (c) {
      last = reinterpret_cast<int *>(R_alloc(nk, sizeof(int)));
      std::memset(last, 0, sizeof(int) * (size_t)nk);
    }
    int *r = INTEGER(rows), *d = INTEGER(donor);
    if (LOGICAL(fill_it)[0] == TRUE) {
      SEXP col = Rf_allocVector(type, n);
      SET_VECTOR_ELT(out, 2, col);
      DUPLICATE_ATTRIB(col, v);
      switch (type) {
      case REALSXP: carry<true>(REAL(v), n, c, last, real_miss, r, d, REAL(col)); break;
      case INTSXP: carry<true>(INTEGER(v), n, c, last, IntMissing(), r, d, INTEGER(col)); break;
      case LGLSXP: carry<true>(LOGICAL(v), n, c, last, IntMissing(), r, d, LOGICAL(col)); break;
      default: {
        /* strings are written through SET_STRING_ELT, after the carry */
        carry<false>(STRING_PTR_RO(v), n, c, last, StrMissing(), r, d);
        for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(col, i, STRING_ELT(v, i));
        for (R_xlen_t j = 0; j < m; ++j)
          if (d[j] > 0) SET_STRING_ELT(col, r[j] - 1, STRING_ELT(v, d[j] - 1));
        break;
      }
      }
    } else {
      switch (type) {
      case REALSXP: carry<false>(REAL(v), n, c, last, real_miss, r, d); break;
      case STRSXP: carry<false>(STRING_PTR_RO(v), n, c, last, StrMissing(), r, d); break;
      default: carry<false>(type == INTSXP ? INTEGER(v) : LOGICAL(v), n, c, last, IntMissing(), r, d); break;
      }
    }
  }
  zelbrant::set_names(out, {"rows", "donor", "column"});
  UNPROTECT(1);
  return out;
}

} // namespace zsearch
