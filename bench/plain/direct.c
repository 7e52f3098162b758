/* Calls a pointer-style entry of Zelbrant through its address, on R's own
 * vectors, so that a benchmark times the kernel without the argument copies
 * that .C makes. The vectors are written in place: callers pass fresh ones.
 * Also a monotonic clock for the timer.
 */
#include <time.h>
#include <R.h>
#include <Rinternals.h>

/* Monotonic clock in seconds: proc.time() counts milliseconds only. */
SEXP direct_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Rf_ScalarReal((double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec);
}

typedef void (*colwise_fn)(double *, int *, int *);
typedef void (*colmeans_fn)(double *, int *, int *, double *);
typedef void (*dist_fn)(double *, double *, int *, int *, int *, int *, int *, int *, double *);
typedef void (*tscheb_fn)(double *, double *, int *, int *, int *, int *, int *, int *);
typedef void (*alloc_fn)(int *, double *, int *, int *, int *, int *);
typedef void (*match_fn)(int *, double *, int *, double *, int *, int *);

SEXP direct_colwise(SEXP fn, SEXP x, SEXP nrow, SEXP ncol) {
  ((colwise_fn) R_ExternalPtrAddrFn(fn))(REAL(x), INTEGER(nrow), INTEGER(ncol));
  return R_NilValue;
}

SEXP direct_colmeans(SEXP fn, SEXP x, SEXP nrow, SEXP ncol, SEXP means) {
  ((colmeans_fn) R_ExternalPtrAddrFn(fn))(REAL(x), INTEGER(nrow), INTEGER(ncol), REAL(means));
  return R_NilValue;
}

SEXP direct_dist(SEXP fn, SEXP dist, SEXP data, SEXP nrow, SEXP ncol, SEXP donors,
                 SEXP recipients, SEXP nd, SEXP nr, SEXP p) {
  ((dist_fn) R_ExternalPtrAddrFn(fn))(REAL(dist), REAL(data), INTEGER(nrow), INTEGER(ncol),
                                      INTEGER(donors), INTEGER(recipients), INTEGER(nd),
                                      INTEGER(nr), REAL(p));
  return R_NilValue;
}

SEXP direct_tscheb(SEXP fn, SEXP dist, SEXP data, SEXP nrow, SEXP ncol, SEXP donors,
                   SEXP recipients, SEXP nd, SEXP nr) {
  ((tscheb_fn) R_ExternalPtrAddrFn(fn))(REAL(dist), REAL(data), INTEGER(nrow), INTEGER(ncol),
                                        INTEGER(donors), INTEGER(recipients), INTEGER(nd),
                                        INTEGER(nr));
  return R_NilValue;
}

SEXP direct_alloc(SEXP fn, SEXP alloc, SEXP cost, SEXP cap, SEXP dem, SEXP nrow, SEXP ncol) {
  ((alloc_fn) R_ExternalPtrAddrFn(fn))(INTEGER(alloc), REAL(cost), INTEGER(cap), INTEGER(dem),
                                       INTEGER(nrow), INTEGER(ncol));
  return R_NilValue;
}

SEXP direct_match(SEXP fn, SEXP match, SEXP dist, SEXP rec, SEXP limit, SEXP nd, SEXP nr) {
  ((match_fn) R_ExternalPtrAddrFn(fn))(INTEGER(match), REAL(dist), INTEGER(rec), REAL(limit),
                                       INTEGER(nd), INTEGER(nr));
  return R_NilValue;
}
