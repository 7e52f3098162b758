/* Donor-recipient distances (stubs, to be implemented). */
#include "zelbrant.h"

void c_dist_hot_deck(double *, double *, int *, int *, int *, int *, int *, int *, double *) {}
void c_dist_hot_deck_tscheb(double *, double *, int *, int *, int *, int *, int *, int *) {}
