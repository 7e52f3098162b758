/* Column utilities (stubs, to be implemented). */
#include "zelbrant.h"

void c_impute_mean(double *, int *, int *) {}
void c_colMeans(double *, int *, int *, double *) {}
void c_test_NA(double *, int *, int *) {}
void reweight_data(double *, int *, int *, double *) {}
void c_set_value(double *, double, int *) {}
void c_set_value_int(int *, int, int *) {}
