/* One allocation entry of the Zelbrant library (c_VAM, c_modifVAM,
 * c_matmin, c_colmin), called through its address on the caller's cost
 * matrix instead of through .C, which would copy the matrix and the
 * allocation matrix first. Only the cells that receive units come back, so
 * the allocation matrix lives for the call alone (R_alloc): a problem needs
 * its cost matrix and half as much again, not three times as much.
 */
#include <cstring>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include "../shared.h"

namespace zsearch {

typedef void (*alloc_entry)(int *, double *, int *, int *, int *, int *);

/* `entry`: the entry's address (getNativeSymbolInfo()$address); `cost` a
 * double matrix; `cap`, `dem` integer capacities and demands, one per row and
 * column. Returns list(cell = 1-based offsets of the cells given units, in
 * storage order; units; capacity, demand = what is left). */
SEXP transport_c(SEXP entry, SEXP cost, SEXP cap, SEXP dem) {
  if (TYPEOF(entry) != EXTPTRSXP || !R_ExternalPtrAddrFn(entry))
    Rf_error("transport: `entry` must be the address of an allocation entry");
  if (!Rf_isReal(cost) || !Rf_isMatrix(cost)) Rf_error("transport: `cost` must be a double matrix");
  int nr = Rf_nrows(cost);
  int nc = Rf_ncols(cost);
  if (!Rf_isInteger(cap) || XLENGTH(cap) != nr) Rf_error("transport: `cap` must hold one count per row");
  if (!Rf_isInteger(dem) || XLENGTH(dem) != nc) Rf_error("transport: `dem` must hold one count per column");
  /* The cells are counted in 32 bits by the entries, so the caller keeps
   * nr * nc below 2^31. */
  if (static_cast<double>(nr) * nc > 2147483647.0) Rf_error("transport: more than 2^31 - 1 cells");
  const size_t cells = static_cast<size_t>(nr) * static_cast<size_t>(nc);
  int *alloc = zelbrant::call_scratch<int>(cells);
  std::memset(alloc, 0, (cells ? cells : 1) * sizeof(int));
  SEXP left_cap = PROTECT(Rf_duplicate(cap));
  SEXP left_dem = PROTECT(Rf_duplicate(dem));
  reinterpret_cast<alloc_entry>(R_ExternalPtrAddrFn(entry))(alloc, REAL(cost), INTEGER(left_cap),
                                                          INTEGER(left_dem), &nr, &nc);
  int given = 0;
  for (size_t i = 0; i < cells; ++i) given += alloc[i] != 0;
  SEXP cell = PROTECT(Rf_allocVector(INTSXP, given));
  SEXP units = PROTECT(Rf_allocVector(INTSXP, given));
  int *pc = INTEGER(cell);
  int *pu = INTEGER(units);
  for (size_t i = 0, k = 0; i < cells; ++i) {
    if (alloc[i] != 0) {
      pc[k] = static_cast<int>(i) + 1;
      pu[k] = alloc[i];
      ++k;
    }
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(out, 0, cell);
  SET_VECTOR_ELT(out, 1, units);
  SET_VECTOR_ELT(out, 2, left_cap);
  SET_VECTOR_ELT(out, 3, left_dem);
  zelbrant::set_names(out, {"cell", "units", "capacity", "demand"});
  UNPROTECT(5);
  return out;
}

} // namespace zsearch
