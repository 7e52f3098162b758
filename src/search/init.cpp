/* The R boundary of ZelbrantSearch: .Call routines that check and unpack
 * their arguments and call the kernels of search.cpp, and the registration
 * of those routines, the one symbol the library exports.
 *
 * A search lives in an external pointer that also keeps the data matrix
 * alive; its finalizer frees it, and search_free_c frees it at once.
 */
#include <cfloat>
#include <climits>
#include <cstdlib>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include "search.h"
#include "../shared.h"

namespace zsearch {
SEXP transport_c(SEXP entry, SEXP cost, SEXP cap, SEXP dem); /* transport.cpp */
SEXP class_hashes_c(SEXP cols, SEXP nclass);                  /* rng.cpp */
SEXP stream_keys_c(SEXP seed, SEXP hashes, SEXP tag, SEXP m);
SEXP stream_draws_c(SEXP streams, SEXP item, SEXP draw, SEXP attempt, SEXP n);
SEXP stream_shuffle_c(SEXP streams, SEXP item, SEXP n);
SEXP random_draws_c(SEXP cls, SEXP pid, SEXP pat, SEXP pool_miss, SEXP pool_class, SEXP rec, /* random.cpp */
                    SEXP rec_pool, SEXP complete, SEXP sel, SEXP w, SEXP limit, SEXP dstreams,
                    SEXP bstreams, SEXP m, SEXP threads);
SEXP class_sums_c(SEXP v, SEXP cls, SEXP nclass, SEXP nan_missing); /* impute-mean.cpp */
SEXP seq_carry_c(SEXP v, SEXP cls, SEXP nclass, SEXP nan_value, SEXP fill); /* hotdeck-seq.cpp */
SEXP fingerprint_c(SEXP v, SEXP rows); /* record.cpp */
SEXP pmm_match_c(SEXP pred, SEXP rows, SEXP start, SEXP len, SEXP rpred, SEXP rseg, SEXP u,
                 SEXP k, SEXP limit, SEXP threads);                  /* pmm.cpp */
SEXP parts_c(SEXP pat, SEXP start, SEXP pid);                  /* pools.cpp */
SEXP dist_counted_c(SEXP x, SEXP count, SEXP donors, SEXP recipients, SEXP chebyshev,
                    SEXP p);                                    /* distance.cpp */
}

namespace {

using zelbrant::call_scratch;
using zsearch::Search;

void finalize(SEXP ptr) {
  Search *s = static_cast<Search *>(R_ExternalPtrAddr(ptr));
  if (!s) return;
  zsearch::search_free(s);
  std::free(s);
  R_ClearExternalPtr(ptr);
}

Search *search_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || !R_ExternalPtrAddr(ptr))
    Rf_error("search: not a live search");
  return static_cast<Search *>(R_ExternalPtrAddr(ptr));
}

SEXP search_new_c(SEXP x, SEXP pools, SEXP nrec, SEXP metric, SEXP p, SEXP limit,
                  SEXP scan_max) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("search: `x` must be a double matrix");
  const ptrdiff_t n = Rf_nrows(x);
  const int q = Rf_ncols(x);
  if (TYPEOF(pools) != VECSXP) Rf_error("search: `pools` must be a list");
  const int np = LENGTH(pools);
  if (!Rf_isReal(nrec) || LENGTH(nrec) != np) Rf_error("search: `nrec` must be one double per pool");
  if (!Rf_isReal(limit) || XLENGTH(limit) != n) Rf_error("search: `limit` must be one double per row");
  if (!Rf_isInteger(metric) || LENGTH(metric) != 1 || INTEGER(metric)[0] < 0 ||
      INTEGER(metric)[0] > 3)
    Rf_error("search: `metric` must be 0, 1, 2 or 3");
  if (!Rf_isReal(p) || LENGTH(p) != 1) Rf_error("search: `p` must be a double");
  if (!Rf_isReal(scan_max) || LENGTH(scan_max) != 2)
    Rf_error("search: `scan_max` must be two doubles (recipients, pairs)");
  if (n > INT_MAX - 1) Rf_error("search: too many rows");
  const int **rows = call_scratch<const int *>(np);
  int *len = call_scratch<int>(np);
  for (int k = 0; k < np; ++k) {
    SEXP v = VECTOR_ELT(pools, k);
    if (TYPEOF(v) != INTSXP) Rf_error("search: pool %d is not an integer vector", k + 1);
    const int *r = INTEGER(v);
    const R_xlen_t m = XLENGTH(v);
    for (R_xlen_t i = 0; i < m; ++i) {
      if (r[i] == NA_INTEGER || r[i] < 1 || r[i] > n || (i > 0 && r[i] <= r[i - 1]))
        Rf_error("search: pool %d must hold ascending rows of `x` without repeats", k + 1);
    }
    rows[k] = r;
    len[k] = (int)m;
  }

  Search *s = static_cast<Search *>(std::calloc(1, sizeof(Search)));
  if (!s) Rf_error("search: cannot allocate memory");
  SEXP ptr = PROTECT(R_MakeExternalPtr(s, R_NilValue, x));
  R_RegisterCFinalizerEx(ptr, finalize, TRUE);
  const int st = zsearch::search_build(s, REAL(x), n, q, INTEGER(metric)[0], REAL(p)[0],
                                       REAL(limit), np, rows, len, REAL(nrec),
                                       REAL(scan_max)[0], REAL(scan_max)[1]);
  if (st != zsearch::kOk) {
    finalize(ptr);
    Rf_error("search: cannot allocate memory");
  }
  UNPROTECT(1);
  return ptr;
}

/* Checked recipients and pools, 0-based, in call scratch. */
void recipients_of(const Search *s, SEXP rec, SEXP pool, int **r0, int **p0, int *nr) {
  if (!Rf_isInteger(rec) || !Rf_isInteger(pool) || XLENGTH(rec) != XLENGTH(pool))
    Rf_error("search: `rec` and `pool` must be integer vectors of one length");
  if (XLENGTH(rec) > INT_MAX) Rf_error("search: too many recipients");
  const int n = LENGTH(rec);
  const int *r1 = INTEGER(rec), *p1 = INTEGER(pool);
  *r0 = call_scratch<int>(n);
  *p0 = call_scratch<int>(n);
  for (int i = 0; i < n; ++i) {
    if (r1[i] == NA_INTEGER || r1[i] < 1 || r1[i] > s->n) Rf_error("search: recipient %d is not a row", i + 1);
    if (p1[i] == NA_INTEGER || p1[i] < 1 || p1[i] > s->npools) Rf_error("search: recipient %d has no pool", i + 1);
    (*r0)[i] = r1[i] - 1;
    (*p0)[i] = p1[i] - 1;
  }
  *nr = n;
}

SEXP search_serve_c(SEXP ptr, SEXP rec, SEXP pool) {
  Search *s = search_of(ptr);
  int *r0, *p0, nr;
  recipients_of(s, rec, pool, &r0, &p0, &nr);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, nr));
  int *d = INTEGER(out);
  zsearch::search_serve(s, r0, p0, nr, d);
  for (int i = 0; i < nr; ++i)
    if (d[i] == 0) d[i] = NA_INTEGER;
  UNPROTECT(1);
  return out;
}

/* The 1-based order in which to serve, or NULL when the caller's stands. */
SEXP search_order_c(SEXP ptr, SEXP rec, SEXP pool) {
  Search *s = search_of(ptr);
  int *r0, *p0, nr;
  recipients_of(s, rec, pool, &r0, &p0, &nr);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, nr));
  int *o = INTEGER(out);
  if (!zsearch::search_order(s, r0, p0, nr, o)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  for (int i = 0; i < nr; ++i) ++o[i];
  UNPROTECT(1);
  return out;
}

SEXP search_limits_c(SEXP ptr) {
  Search *s = search_of(ptr);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, s->n));
  double *o = REAL(out);
  for (ptrdiff_t i = 0; i < s->n; ++i) o[i] = s->limit[i] == DBL_MAX ? R_PosInf : s->limit[i];
  UNPROTECT(1);
  return out;
}

SEXP search_free_c(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) finalize(ptr);
  return R_NilValue;
}

const R_CallMethodDef kCalls[] = {
    {"C_transport", (DL_FUNC)&zsearch::transport_c, 4},
    {"C_parts", (DL_FUNC)&zsearch::parts_c, 3},
    {"C_dist_counted", (DL_FUNC)&zsearch::dist_counted_c, 6},
    {"C_search_new", (DL_FUNC)&search_new_c, 7},
    {"C_search_serve", (DL_FUNC)&search_serve_c, 3},
    {"C_search_order", (DL_FUNC)&search_order_c, 3},
    {"C_search_limits", (DL_FUNC)&search_limits_c, 1},
    {"C_search_free", (DL_FUNC)&search_free_c, 1},
    {"C_class_hashes", (DL_FUNC)&zsearch::class_hashes_c, 2},
    {"C_stream_keys", (DL_FUNC)&zsearch::stream_keys_c, 4},
    {"C_stream_draws", (DL_FUNC)&zsearch::stream_draws_c, 5},
    {"C_stream_shuffle", (DL_FUNC)&zsearch::stream_shuffle_c, 3},
    {"C_random_draws", (DL_FUNC)&zsearch::random_draws_c, 15},
    {"C_class_sums", (DL_FUNC)&zsearch::class_sums_c, 4},
    {"C_seq_carry", (DL_FUNC)&zsearch::seq_carry_c, 5},
    {"C_fingerprint", (DL_FUNC)&zsearch::fingerprint_c, 2},
    {"C_pmm_match", (DL_FUNC)&zsearch::pmm_match_c, 10},
    {NULL, NULL, 0}};

} // namespace

extern "C" attribute_visible void R_init_ZelbrantSearch(DllInfo *dll) {
  R_registerRoutines(dll, NULL, kCalls, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
