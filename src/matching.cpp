/* Donor matching and allocation. */
#include "zelbrant.h"

/* ---- Value transfer and nearest-available-donor matching ---------------- */

/* c_impute_NN_HD copies donor values into recipients' NA cells; c_match_d_r
 * gives each recipient, in the caller's order, its nearest donor whose usage
 * limit is not used up. Missing test (c_impute_NN_HD): R's NA only. */
#include <cfloat>
#include <cstddef>
#include <cstring>

namespace {

inline bool cell_is_na(double v) { return v != v && R_IsNA(v); }

/* The first of the nearest available donors for one recipient's column of
 * distances: the lowest j with limit[j] > 0 whose distance is below DBL_MAX
 * and below that of every earlier available donor; -1 when there is none.
 * One pass down the column, which lies contiguous in memory: the scan runs
 * at the speed of memory, so it is kept plain. */
int nearest_available(const double *col, const double *limit, int n) {
  double best = DBL_MAX;
  int chosen = -1;
  for (int j = 0; j < n; ++j) {
    if (limit[j] > 0 && col[j] < best) {
      best = col[j];
      chosen = j;
    }
  }
  return chosen;
}

} // namespace

void c_impute_NN_HD(double *x, int *nrow, int *ncol, int *recipients, int *n_recipients,
                    int *donors) {
  const ptrdiff_t n = *nrow;
  const int nc = *ncol, pairs = *n_recipients;
  /* Columns outer, pairs in order within each: a donor filled by an earlier
   * pair of the same column passes on what it has just received. */
  for (int c = 0; c < nc; ++c) {
    double *col = x + c * n;
    for (int j = 0; j < pairs; ++j) {
      double *cell = col + recipients[j];
      if (cell_is_na(*cell)) std::memcpy(cell, col + donors[j], sizeof *cell);
    }
  }
}

void c_match_d_r(int *match, double *dist, int *recipients, double *donor_limit, int *n_donors,
                 int *n_recipients) {
  const int nd = *n_donors, nr = *n_recipients;
  if (nd <= 0) return;
  for (int i = 0; i < nr; ++i) {
    const int c = recipients[i];
    const int chosen = nearest_available(dist + (ptrdiff_t)c * nd, donor_limit, nd);
    if (chosen < 0) continue;
    /* DBL_MAX marks a donor without limit. */
    if (donor_limit[chosen] != DBL_MAX) donor_limit[chosen] = donor_limit[chosen] - 1.0;
    match[c] = chosen + 1;
  }
}

/* ---- end of value transfer and matching --------------------------------- */




/* ---- Allocation by transportation heuristics ---------------------------- */

void c_VAM(int *, double *, int *, int *, int *, int *) {}
void c_modifVAM(int *, double *, int *, int *, int *, int *) {}
void c_matmin(int *, double *, int *, int *, int *, int *) {}
void c_colmin(int *, double *, int *, int *, int *, int *) {}
