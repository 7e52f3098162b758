/* Donor matching and allocation (stubs, to be implemented). */
#include "zelbrant.h"

void c_impute_NN_HD(double *, int *, int *, int *, int *, int *) {}
void c_match_d_r(int *, double *, int *, double *, int *, int *) {}
void c_VAM(int *, double *, int *, int *, int *, int *) {}
void c_modifVAM(int *, double *, int *, int *, int *, int *) {}
void c_matmin(int *, double *, int *, int *, int *, int *) {}
void c_colmin(int *, double *, int *, int *, int *, int *) {}
