/* Sequential fills (stubs, to be implemented). */
#include "zelbrant.h"

SEXP SeqHD_REAL(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP SeqHD_REAL2(SEXP x, SEXP) { return x; }
SEXP SeqHD_INTEGER(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP CPS_SeqHD_INTEGER(SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
