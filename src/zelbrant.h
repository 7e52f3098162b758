/* The nineteen entries that R calls by name through .C and .Call.
 * Nothing else leaves the shared library: the package is built with
 * hidden visibility and each entry is marked attribute_visible.
 */
#ifndef ZELBRANT_H
#define ZELBRANT_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

extern "C" {

/* bridge.cpp */
attribute_visible SEXP deepcopy_c(SEXP x);

/* colutils.cpp */
attribute_visible void c_impute_mean(double *x, int *nrow, int *ncol);
/* With a void return, results can reach the caller only through memory the arguments point to; .C
   passes pointers, so even the scalar nrow and ncol arrive as int *. */
attribute_visible void c_colMeans(double *x, int *nrow, int *ncol, double *means);
attribute_visible void c_test_NA(double *x, int *nrow, int *ncol);
attribute_visible void reweight_data(double *data, int *nrow, int *ncol, double *weights);
attribute_visible void c_set_value(double *x, double value, int *n);
attribute_visible void c_set_value_int(int *x, int value, int *n);

/* distance.cpp */
attribute_visible void c_dist_hot_deck(double *dist, double *data, int *nrow, int *ncol,
                                       int *donors, int *recipients, int *n_donors,
                                       int *n_recipients, double *p);
attribute_visible void c_dist_hot_deck_tscheb(double *dist, double *data, int *nrow, int *ncol,
                                              int *donors, int *recipients, int *n_donors,
                                              int *n_recipients);

/* matching.cpp */
attribute_visible void c_impute_NN_HD(double *x, int *nrow, int *ncol, int *recipients,
                                      int *n_recipients, int *donors);
attribute_visible void c_match_d_r(int *match, double *dist, int *recipients,
                                   double *donor_limit, int *n_donors, int *n_recipients);

/* allocation.cpp */
attribute_visible void c_VAM(int *alloc, double *cost, int *row_cap, int *col_dem,
                             int *nrow, int *ncol);
attribute_visible void c_modifVAM(int *alloc, double *cost, int *row_cap, int *col_dem,
                                  int *nrow, int *ncol);
attribute_visible void c_matmin(int *alloc, double *cost, int *row_cap, int *col_dem,
                                int *nrow, int *ncol);
attribute_visible void c_colmin(int *alloc, double *cost, int *row_cap, int *col_dem,
                                int *nrow, int *ncol);

/* seqfill.cpp */
attribute_visible SEXP SeqHD_REAL(SEXP x, SEXP start, SEXP miss_code);
/* Only a first element of copy equal to 1 fills and returns a duplicate; otherwise x itself is
   changed and returned. The carry crosses column boundaries: columns (NA, 1) and (NA, 2) become
   (0, 1) and (1, 2). */
attribute_visible SEXP SeqHD_REAL2(SEXP x, SEXP copy);
/* Writes into x and returns R_NilValue, so the caller reads the result from x. start and miss_code
   need an integer for each column: with start 7 and code -1, (-1, 4, -1) becomes (7, 4, 4). */
attribute_visible SEXP SeqHD_INTEGER(SEXP x, SEXP start, SEXP miss_code);
/* Column numbers count from zero; start and miss_code go by position in fill_cols, not by matrix
   column. With classes (1, 2, 1, 2), start 0 and code -1, (5, -1, -1, 8) becomes (5, 0, 5, 8). */
attribute_visible SEXP CPS_SeqHD_INTEGER(SEXP x, SEXP class_cols, SEXP fill_cols, SEXP start,
                                         SEXP miss_code);

} /* extern "C" */

#endif
