/* Donor matching and allocation. */
#include "zelbrant.h"

/* ---- Value transfer and nearest-available-donor matching ---------------- */

void c_impute_NN_HD(double *, int *, int *, int *, int *, int *) {}
void c_match_d_r(int *, double *, int *, double *, int *, int *) {}

/* ---- end of value transfer and matching --------------------------------- */




/* ---- Allocation by transportation heuristics ---------------------------- */

void c_VAM(int *, double *, int *, int *, int *, int *) {}
void c_modifVAM(int *, double *, int *, int *, int *, int *) {}
void c_matmin(int *, double *, int *, int *, int *, int *) {}
void c_colmin(int *, double *, int *, int *, int *, int *) {}
