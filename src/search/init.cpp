/* The R boundary of ZelbrantSearch: .Call routines that check and unpack
 * their arguments and call the kernels of search.cpp, and the registration
 * of those routines, the one symbol the library exports.
 *
 * A search lives in an external pointer that also keeps the data matrix
 * alive; its finalizer frees it, and search_free_c frees it at once.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include "search.h"
#include "../shared.h"

namespace zsearch {
// These routines are defined in the files named at the right and declared here so that kCalls
// below can take their addresses; nothing else in this file calls them.
SEXP transport_c(SEXP entry, SEXP cost, SEXP cap, SEXP dem); /* transport.cpp */
SEXP class_hashes_c(SEXP cols, SEXP nclass);                  /* rng.cpp */
SEXP stream_keys_c(SEXP seed, SEXP hashes, SEXP tag, SEXP m);
SEXP stream_draws_c(SEXP streams, SEXP item, SEXP draw, SEXP attempt, SEXP n);
SEXP stream_shuffle_c(SEXP streams, SEXP item, SEXP n);
SEXP random_draws_c(SEXP crow, SEXP cstart, SEXP cpid, SEXP pat, SEXP pool_miss, /* random.cpp */
                    SEXP pool_class, SEXP rec, SEXP rec_pool, SEXP complete, SEXP sel, SEXP w,
                    SEXP limit, SEXP dstreams, SEXP bstreams, SEXP m, SEXP threads, SEXP cells);
SEXP random_pool_sizes_c(SEXP cls, SEXP pid, SEXP pat, SEXP pool_miss, SEXP pool_class,
                         SEXP complete, SEXP fast);
SEXP class_sums_c(SEXP v, SEXP cls, SEXP nclass, SEXP nan_missing, SEXP w); /* impute-mean.cpp */
SEXP seq_carry_c(SEXP v, SEXP cls, SEXP nclass, SEXP nan_value, SEXP fill); /* hotdeck-seq.cpp */
SEXP fingerprint_c(SEXP v, SEXP rows); /* record.cpp */
SEXP pmm_match_c(SEXP pred, SEXP rows, SEXP start, SEXP len, SEXP rpred, SEXP rseg, SEXP u,
                 SEXP k, SEXP limit, SEXP threads);                  /* pmm.cpp */
SEXP pmm_cross_c(SEXP design, SEXP y, SEXP donors, SEXP cls, SEXP nclass, SEXP weight);
SEXP pmm_infinite_c(SEXP x);
SEXP pmm_missing_c(SEXP y, SEXP nan_missing);
SEXP pmm_rss_c(SEXP design, SEXP y, SEXP donors, SEXP cls, SEXP nclass, SEXP coef, SEXP weight);
SEXP pmm_impute_c(SEXP design, SEXP y, SEXP donors, SEXP cls, SEXP nclass, SEXP coef, SEXP draws,
                  SEXP rec, SEXP item, SEXP near, SEXP boot, SEXP boot_item, SEXP draw, SEXP k,
                  SEXP limit, SEXP threads);
SEXP parts_c(SEXP pat, SEXP start, SEXP pid);                  /* pools.cpp */
SEXP pattern_ids_c(SEXP rows, SEXP n);
SEXP layout_pairs_c(SEXP pid, SEXP cls, SEXP nclass, SEXP gap, SEXP table_max);
SEXP class_rows_c(SEXP cls, SEXP nclass, SEXP pid);
SEXP missing_rows_c(SEXP v, SEXP nan_value);                   /* dataset.cpp */
SEXP class_codes_c(SEXP v, SEXP nan_na);
SEXP class_pairs_c(SEXP id, SEXP code);
SEXP first_rows_c(SEXP id, SEXP k);
SEXP dist_counted_c(SEXP x, SEXP count, SEXP donors, SEXP recipients, SEXP chebyshev,
                    SEXP p);                                    /* distance.cpp */
}

namespace {

using zelbrant::call_scratch;
using zsearch::Search;

// Both R's garbage collector and search_free_c end here, possibly one after the other for the same
// pointer. The null test makes the second call do nothing, and clearing the address last is what
// that test relies on. search_free releases what the Search owns, and std::free then returns the
// struct itself, which came from calloc.
void finalize(SEXP ptr) {
  Search *s = static_cast<Search *>(R_ExternalPtrAddr(ptr));
  if (!s) return;
  zsearch::search_free(s);
  std::free(s);
  R_ClearExternalPtr(ptr);
}

// Every routine that takes a search goes through this test first. An external pointer has a null
// address once finalize() has cleared it, and also when it was saved and reloaded with an R
// session, so either gives an R error instead of a null dereference.
Search *search_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || !R_ExternalPtrAddr(ptr))
    Rf_error("search: not a live search");
  return static_cast<Search *>(R_ExternalPtrAddr(ptr));
}

/* 1-based integers in 1 .. top (NA and 0 allowed where `none_ok`, as -1),
 * into 0-based scratch. */
int *indices(SEXP v, R_xlen_t len, int top, bool none_ok, const char *what) {
  // The length is part of the check because the kernels index the result by the caller's own
  // counts (rows, pools or recipients).
  if (!Rf_isInteger(v) || XLENGTH(v) != len) Rf_error("search: `%s` must be %ld integers", what, (long)len);
  const int *p = INTEGER(v);
  int *out = call_scratch<int>(len);
  for (R_xlen_t i = 0; i < len; ++i) {
    // NA_INTEGER is the smallest int, so it has to be caught before the range test, which would
    // otherwise report it as out of range. With top 5 and `none_ok`, the input 3, NA, 0 becomes 2,
    // -1, -1, while 6 or -2 is an error whatever `none_ok` says.
    if (p[i] == NA_INTEGER || p[i] == 0) {
      if (!none_ok) Rf_error("search: `%s` has no value at %ld", what, (long)i + 1);
      out[i] = -1;
    } else if (p[i] < 1 || p[i] > top) {
      Rf_error("search: `%s` is out of range at %ld", what, (long)i + 1);
    } else {
      out[i] = p[i] - 1;
    }
  }
  return out;
}

// The largest value of an integer vector, NA skipped, and 0 when it is empty or holds nothing
// above 0. Negative values pass unnoticed here; indices() rejects them later.
int top_of(SEXP v) {
  int m = 0;
  for (R_xlen_t i = 0; i < XLENGTH(v); ++i)
    if (INTEGER(v)[i] != NA_INTEGER && INTEGER(v)[i] > m) m = INTEGER(v)[i];
  return m;
}

/* The index of one call. `x`: the matching matrix; `count`: per column;
 * `row_class`, `row_mask`: per row, 1-based (NA for a row that donates to
 * nobody); `masks`: per mask, the imputed variables it misses (logical
 * matrix); `pool_class`, `pool_need`: per pool its class and the variables
 * its donors must have; `nrec`: per pool, the recipients that will ask. */
SEXP search_new_c(SEXP x, SEXP count, SEXP row_class, SEXP row_mask, SEXP masks, SEXP pool_class,
                  SEXP pool_need, SEXP nrec, SEXP metric, SEXP p, SEXP scan_max, SEXP threads) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("search: `x` must be a double matrix");
  const ptrdiff_t n = Rf_nrows(x);
  const int q = Rf_ncols(x);
  // Rows are numbered from 1 in R integers, so the highest row number must fit in an int with one
  // to spare.
  if (n > INT_MAX - 1) Rf_error("search: too many rows");
  if (!Rf_isReal(count) || XLENGTH(count) != q) Rf_error("search: `count` must be one double per column");
  if (!Rf_isLogical(masks) || !Rf_isMatrix(masks)) Rf_error("search: `masks` must be a logical matrix");
  if (!Rf_isLogical(pool_need) || !Rf_isMatrix(pool_need) || Rf_ncols(pool_need) != Rf_ncols(masks))
    Rf_error("search: `pool_need` must be a logical matrix with the columns of `masks`");
  // Pools are the rows of `pool_need` and masks the rows of `masks`; both have one column per
  // imputed variable, which is why their column counts must agree.
  const int np = Rf_nrows(pool_need);
  const int nmask = Rf_nrows(masks);
  // A class may occur among the rows only or among the pools only, so the count is taken over
  // both: row classes 1, NA, 3 and pool class 2 give 3 classes.
  const int nclass = std::max(top_of(row_class), top_of(pool_class));
  if (!Rf_isReal(nrec) || XLENGTH(nrec) != np) Rf_error("search: `nrec` must be one double per pool");
  // NA needs no test of its own here or for `threads`: as the smallest int it falls below the
  // lower bound.
  if (!Rf_isInteger(metric) || LENGTH(metric) != 1 || INTEGER(metric)[0] < 0 || INTEGER(metric)[0] > 3)
    Rf_error("search: `metric` must be 0, 1, 2 or 3");
  if (!Rf_isReal(p) || LENGTH(p) != 1) Rf_error("search: `p` must be a double");
  if (!Rf_isReal(scan_max) || LENGTH(scan_max) != 2)
    Rf_error("search: `scan_max` must be two doubles (recipients, pairs)");
  if (!Rf_isInteger(threads) || LENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    Rf_error("search: `threads` must be a count");
  // The layout borrows memory and copies nothing: its pointers lead into the R arguments or into
  // call scratch. Of these only `x` is kept alive by the external pointer made below, so the
  // others can be relied on only until this call returns.
  zsearch::Layout lay;
  lay.x = REAL(x);
  lay.n = n;
  lay.q = q;
  lay.count = REAL(count);
  lay.metric = INTEGER(metric)[0];
  lay.p = REAL(p)[0];
  // A row may lack a class or a mask and then holds -1; a pool must have a class, so NA or 0 in
  // `pool_class` is an error.
  lay.row_class = indices(row_class, n, nclass, true, "row_class");
  lay.row_mask = indices(row_mask, n, nmask, true, "row_mask");
  lay.nmask = nmask;
  lay.nvar = Rf_ncols(masks);
  lay.mask_cells = LOGICAL(masks);
  lay.npools = np;
  lay.nclass = nclass;
  lay.pool_class = indices(pool_class, np, nclass, false, "pool_class");
  lay.pool_cells = LOGICAL(pool_need);
  lay.nrec = REAL(nrec);
  lay.scan_max = REAL(scan_max)[0];
  lay.scan_pairs = REAL(scan_max)[1];

  // The struct starts as all zero bytes, so that after a build that stops early the fields it
  // never reached are zero or null when search_free sees them.
  Search *s = static_cast<Search *>(std::calloc(1, sizeof(Search)));
  if (!s) Rf_error("search: cannot allocate memory");
  // `x` goes in the pointer's protected slot, which keeps the matrix from being collected for as
  // long as the search can be reached.
  SEXP ptr = PROTECT(R_MakeExternalPtr(s, R_NilValue, x));
  // Registered before the build, so that the memory has an owner from here on. TRUE asks R to run
  // the finalizer at the end of the session as well.
  R_RegisterCFinalizerEx(ptr, finalize, TRUE);
  const int st = zsearch::search_build(s, lay, INTEGER(threads)[0]);
  if (st != zsearch::kOk) {
    // Frees the partial index now instead of at some later collection; the registered finalizer
    // then finds a null address and does nothing. Rf_error does not return, and R itself restores
    // the protection stack.
    finalize(ptr);
    if (st == zsearch::kInterrupted) Rf_error("interrupted");
    Rf_error("search: cannot allocate memory");
  }
  UNPROTECT(1);
  return ptr;
}

/* Limits (+Inf for none), weights (NULL for one copy of each row) and
 * survey weights (`mass`, NULL for none) for the servings that follow. */
SEXP search_reset_c(SEXP ptr, SEXP limit, SEXP weight, SEXP mass) {
  Search *s = search_of(ptr);
  // Only the type and length of `limit` are checked here; its values go to the kernel as they are.
  if (!Rf_isReal(limit) || XLENGTH(limit) != s->n) Rf_error("search: `limit` must be one double per row");
  if (weight != R_NilValue) {
    if (!Rf_isReal(weight) || XLENGTH(weight) != s->n)
      Rf_error("search: `weight` must be NULL or one double per row");
    const double *w = REAL(weight);
    // The test is written as a negated conjunction so that NaN and NA, for which every comparison
    // is false, are rejected too. Up to 1e15, which is below 2^53, a double holds each whole
    // number exactly, so counting copies loses nothing.
    for (R_xlen_t i = 0; i < s->n; ++i)
      if (!(w[i] >= 0 && w[i] <= 1e15 && w[i] == std::floor(w[i])))
        Rf_error("search: `weight` must hold whole numbers from 0 to 1e15");
  }
  if (mass != R_NilValue) {
    if (!Rf_isReal(mass) || XLENGTH(mass) != s->n) Rf_error("search: `mass` must be NULL or one double per row");
    const double *w = REAL(mass);
    // Comparing with DBL_MAX rules out Inf, and the negated form rules out NaN. Unlike `weight`,
    // fractions such as 0.25 are accepted.
    for (R_xlen_t i = 0; i < s->n; ++i)
      if (!(w[i] >= 0 && w[i] <= DBL_MAX)) Rf_error("search: `mass` must hold finite non-negative numbers");
  }
  if (zsearch::search_reset(s, REAL(limit), weight == R_NilValue ? nullptr : REAL(weight),
                            mass == R_NilValue ? nullptr : REAL(mass)) != zsearch::kOk)
    Rf_error("search: cannot allocate memory");
  return R_NilValue;
}

/* Checked recipients and pools, 0-based, in call scratch. */
void recipients_of(const Search *s, SEXP rec, SEXP pool, int **r0, int **p0, int *nr) {
  if (!Rf_isInteger(rec) || !Rf_isInteger(pool) || XLENGTH(rec) != XLENGTH(pool))
    Rf_error("search: `rec` and `pool` must be integer vectors of one length");
  // Must come before LENGTH below, since the number of recipients is kept in an int.
  if (XLENGTH(rec) > INT_MAX) Rf_error("search: too many recipients");
  *nr = LENGTH(rec);
  *r0 = indices(rec, *nr, (int)s->n, false, "rec");
  *p0 = indices(pool, *nr, s->npools, false, "pool");
}

/* Serves `rec` from `pool` in this order. k = 1 with ties to the first row
 * needs no uniforms; otherwise `u` holds two per recipient. */
SEXP search_serve_c(SEXP ptr, SEXP rec, SEXP pool, SEXP k, SEXP ties, SEXP draw, SEXP u,
                    SEXP threads) {
  Search *s = search_of(ptr);
  int *r0, *p0, nr;
  recipients_of(s, rec, pool, &r0, &p0, &nr);
  if (!Rf_isInteger(k) || LENGTH(k) != 1 || INTEGER(k)[0] < 1) Rf_error("search: `k` must be a count");
  if (!Rf_isLogical(ties) || LENGTH(ties) != 1 || !Rf_isLogical(draw) || LENGTH(draw) != 1)
    Rf_error("search: `ties` and `draw` must be TRUE or FALSE");
  if (!Rf_isInteger(threads) || LENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    Rf_error("search: `threads` must be a count");
  zsearch::Draw d;
  d.k = INTEGER(k)[0];
  // Comparing with TRUE makes NA count as FALSE, both here and for `draw`.
  d.random = LOGICAL(ties)[0] == TRUE;
  d.inverse = LOGICAL(draw)[0] == TRUE;
  d.u = nullptr;
  // The uniforms are checked only when they will be used; otherwise `u` may be anything, NULL
  // included, and the kernel gets a null pointer. The length is computed in R_xlen_t because 2 *
  // nr can pass the int range: 1.5e9 recipients need 3e9 uniforms.
  if (d.k > 1 || d.random) {
    if (!Rf_isReal(u) || XLENGTH(u) != 2 * (R_xlen_t)nr)
      Rf_error("search: `u` must hold two uniforms per recipient");
    d.u = REAL(u);
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, nr));
  int *o = INTEGER(out);
  const int st = zsearch::search_serve(s, r0, p0, nr, d, INTEGER(threads)[0], o);
  // Both failures are raised before the result is looked at, so a partly filled `out` never
  // reaches R.
  if (st == zsearch::kNoMemory) Rf_error("search: cannot allocate memory");
  if (st == zsearch::kInterrupted) Rf_error("interrupted");
  // A 0 from the kernel stands for no donor and becomes NA; other values are returned unchanged as
  // row numbers.
  for (int i = 0; i < nr; ++i)
    if (o[i] == 0) o[i] = NA_INTEGER;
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
  // When the kernel reports that no reordering is needed, the vector is dropped and NULL tells the
  // caller to keep its own order.
  if (!zsearch::search_order(s, r0, p0, nr, o)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  // The kernel's positions count from 0, R's from 1: 2, 0, 1 becomes 3, 1, 2.
  for (int i = 0; i < nr; ++i) ++o[i];
  UNPROTECT(1);
  return out;
}

// Reads the limits back from the search, one per row. Inside the search DBL_MAX means no limit, so
// it is returned as Inf, the form in which search_reset_c is given it: 2 and DBL_MAX come back as
// 2 and Inf.
SEXP search_limits_c(SEXP ptr) {
  Search *s = search_of(ptr);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, s->n));
  double *o = REAL(out);
  for (ptrdiff_t i = 0; i < s->n; ++i) o[i] = s->limit[i] == DBL_MAX ? R_PosInf : s->limit[i];
  UNPROTECT(1);
  return out;
}

/* Per pool: whether no row of its class fits it. */
SEXP search_empty_c(SEXP ptr) {
  Search *s = search_of(ptr);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, s->npools));
  for (int j = 0; j < s->npools; ++j) LOGICAL(out)[j] = s->pool_empty[j];
  UNPROTECT(1);
  return out;
}

// May be called more than once on the same search, since finalize() ignores a cleared pointer;
// anything that is not an external pointer is passed over without an error. Later use of a freed
// search stops in search_of().
SEXP search_free_c(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) finalize(ptr);
  return R_NilValue;
}

// Each row gives the name R looks up, the address, and the argument count that R compares with a
// .Call to that name. The cast to DL_FUNC drops the function's type, so the compiler cannot
// compare that count with the signature. The row of nulls ends the table.
const R_CallMethodDef kCalls[] = {
    {"C_transport", (DL_FUNC)&zsearch::transport_c, 4},
    {"C_parts", (DL_FUNC)&zsearch::parts_c, 3},
    {"C_pattern_ids", (DL_FUNC)&zsearch::pattern_ids_c, 2},
    {"C_layout_pairs", (DL_FUNC)&zsearch::layout_pairs_c, 5},
    {"C_class_rows", (DL_FUNC)&zsearch::class_rows_c, 3},
    {"C_dist_counted", (DL_FUNC)&zsearch::dist_counted_c, 6},
    {"C_search_new", (DL_FUNC)&search_new_c, 12},
    {"C_search_reset", (DL_FUNC)&search_reset_c, 4},
    {"C_search_serve", (DL_FUNC)&search_serve_c, 8},
    {"C_search_order", (DL_FUNC)&search_order_c, 3},
    {"C_search_limits", (DL_FUNC)&search_limits_c, 1},
    {"C_search_empty", (DL_FUNC)&search_empty_c, 1},
    {"C_search_free", (DL_FUNC)&search_free_c, 1},
    {"C_class_hashes", (DL_FUNC)&zsearch::class_hashes_c, 2},
    {"C_stream_keys", (DL_FUNC)&zsearch::stream_keys_c, 4},
    {"C_stream_draws", (DL_FUNC)&zsearch::stream_draws_c, 5},
    {"C_stream_shuffle", (DL_FUNC)&zsearch::stream_shuffle_c, 3},
    {"C_random_draws", (DL_FUNC)&zsearch::random_draws_c, 17},
    {"C_random_pool_sizes", (DL_FUNC)&zsearch::random_pool_sizes_c, 7},
    {"C_class_sums", (DL_FUNC)&zsearch::class_sums_c, 5},
    {"C_seq_carry", (DL_FUNC)&zsearch::seq_carry_c, 5},
    {"C_fingerprint", (DL_FUNC)&zsearch::fingerprint_c, 2},
    {"C_pmm_match", (DL_FUNC)&zsearch::pmm_match_c, 10},
    {"C_pmm_cross", (DL_FUNC)&zsearch::pmm_cross_c, 6},
    {"C_pmm_infinite", (DL_FUNC)&zsearch::pmm_infinite_c, 1},
    {"C_pmm_missing", (DL_FUNC)&zsearch::pmm_missing_c, 2},
    {"C_pmm_rss", (DL_FUNC)&zsearch::pmm_rss_c, 7},
    {"C_pmm_impute", (DL_FUNC)&zsearch::pmm_impute_c, 16},
    {"C_missing_rows", (DL_FUNC)&zsearch::missing_rows_c, 2},
    {"C_class_codes", (DL_FUNC)&zsearch::class_codes_c, 2},
    {"C_class_pairs", (DL_FUNC)&zsearch::class_pairs_c, 2},
    {"C_first_rows", (DL_FUNC)&zsearch::first_rows_c, 2},
    {NULL, NULL, 0}};

} // namespace

// R calls this by its name when it loads the library, so it needs C linkage and must stay visible.
extern "C" attribute_visible void R_init_ZelbrantSearch(DllInfo *dll) {
  // The three NULLs are the tables for .C, .Fortran and .External, which have no entries.
  R_registerRoutines(dll, NULL, kCalls, NULL, NULL);
  // Switches off the search for unregistered symbols, so a routine missing from kCalls cannot be
  // reached from R.
  R_useDynamicSymbols(dll, FALSE);
  // Makes R refuse routine names given as character strings: R code has to use the registered
  // symbol objects, such as C_search_new.
  R_forceSymbols(dll, TRUE);
}
