/* The fingerprint behind the imputation record: a 64-bit hash of the cells
 * of one column at given rows, in their order, so that a record can check
 * every recorded cell of its data without keeping a copy of them. The hash
 * reads the values (the bytes of each string, not its address), so it
 * survives saving and loading the data.
 *
 * Plain C-style code: no allocation but the result, every check first.
 */
#include <cstdint>
#include <cstring>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace zsearch {

namespace {

/* The 64-bit mix of splitmix64: every input bit moves every output bit. */
inline uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline uint64_t step(uint64_t h, uint64_t v) { return mix(h ^ mix(v + 0x9e3779b97f4a7c15ULL)); }

uint64_t string_hash(SEXP s) {
  if (s == NA_STRING) return 0x5bd1e9955bd1e995ULL;
  const char *c = CHAR(s);
  const size_t len = std::strlen(c);
  uint64_t h = 0xcbf29ce484222325ULL ^ len;
  for (size_t i = 0; i < len; ++i) h = (h ^ (unsigned char)c[i]) * 0x100000001b3ULL;
  return h;
}

} // namespace

/* `v` a logical, integer, double or character vector; `rows` 1-based rows
 * of it. Returns the hash as two doubles (its high and low 32 bits). */
SEXP fingerprint_c(SEXP v, SEXP rows) {
  const int type = TYPEOF(v);
  if (type != LGLSXP && type != INTSXP && type != REALSXP && type != STRSXP)
    Rf_error("fingerprint: `v` must be logical, integer, double or character");
  if (TYPEOF(rows) != INTSXP) Rf_error("fingerprint: `rows` must be integer");
  const R_xlen_t n = XLENGTH(v), m = XLENGTH(rows);
  const int *r = INTEGER(rows);
  for (R_xlen_t j = 0; j < m; ++j)
    if (r[j] == NA_INTEGER || r[j] < 1 || r[j] > n) Rf_error("fingerprint: rows must lie in 1..length(v)");
  uint64_t h = (uint64_t)type * 0x9e3779b97f4a7c15ULL ^ (uint64_t)m;
  switch (type) {
  case REALSXP: {
    const double *x = REAL(v);
    for (R_xlen_t j = 0; j < m; ++j) {
      uint64_t bits;
      std::memcpy(&bits, x + (r[j] - 1), sizeof bits);
      h = step(h, bits);
    }
    break;
  }
  case STRSXP:
    for (R_xlen_t j = 0; j < m; ++j) h = step(h, string_hash(STRING_ELT(v, r[j] - 1)));
    break;
  default: {
    const int *x = type == INTSXP ? INTEGER(v) : LOGICAL(v);
    for (R_xlen_t j = 0; j < m; ++j) h = step(h, (uint64_t)(uint32_t)x[r[j] - 1]);
    break;
  }
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = (double)(h >> 32);
  REAL(out)[1] = (double)(h & 0xffffffffULL);
  UNPROTECT(1);
  return out;
}

} // namespace zsearch
