/* Donor matching: c_impute_NN_HD (donor value transfer) and c_match_d_r
 * (nearest available donor).  The kernels come first, in one file-local
 * namespace; the entries at the end only unpack their arguments.  Neither
 * needs scratch memory.
 *
 * Missing test of the transfer: R's NA only (shared.h); an ordinary NaN is
 * a value and stays.
 */
#include <cfloat>
#include <cstddef>
#include <cstring>
#include "zelbrant.h"
#include "shared.h"

namespace {

/* Columns outer, pairs in order within each: a donor filled by an earlier
 * pair of the same column passes on what it has just received. */
void transfer(double *x, ptrdiff_t n, int nc, const int *recipients, int pairs,
              const int *donors) {
  for (int c = 0; c < nc; ++c) {
    double *col = x + c * n;
    for (int j = 0; j < pairs; ++j) {
      double *cell = col + recipients[j];
      if (zelbrant::is_na(*cell)) std::memcpy(cell, col + donors[j], sizeof *cell);
    }
  }
}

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

/* Each recipient in the caller's order takes its nearest donor whose usage
 * limit is not used up. */
void match(int *out, const double *dist, const int *recipients, double *limit, int nd, int nr) {
  if (nd <= 0) return;
  for (int i = 0; i < nr; ++i) {
    const int c = recipients[i];
    const int chosen = nearest_available(dist + static_cast<ptrdiff_t>(c) * nd, limit, nd);
    if (chosen < 0) continue;
    /* DBL_MAX marks a donor without limit. */
    if (limit[chosen] != DBL_MAX) limit[chosen] = limit[chosen] - 1.0;
    out[c] = chosen + 1;
  }
}

} // namespace

/* ---- Entries -------------------------------------------------------------- */

void c_impute_NN_HD(double *x, int *nrow, int *ncol, int *recipients, int *n_recipients,
                    int *donors) {
  transfer(x, *nrow, *ncol, recipients, *n_recipients, donors);
}

void c_match_d_r(int *match_out, double *dist, int *recipients, double *donor_limit,
                 int *n_donors, int *n_recipients) {
  match(match_out, dist, recipients, donor_limit, *n_donors, *n_recipients);
}
