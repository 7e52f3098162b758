/* Host bridge: deepcopy_c, the one entry without a subsystem of its own. */
#include "zelbrant.h"

/* A copy independent of `x` all the way down, so that an in-place fill of
 * either leaves the other as it was. */
SEXP deepcopy_c(SEXP x) { return Rf_duplicate(x); }
