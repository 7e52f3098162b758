/* Column utilities: c_colMeans, c_impute_mean (column means and mean fill),
 * c_test_NA (NA flags), reweight_data (column weights), c_set_value and
 * c_set_value_int (constant fills, called from compiled code with the value
 * passed by value).
 *
 * Missing test: R's NA only, through R_IsNA; an ordinary NaN is a value.
 */
#include <cstddef>
#include "zelbrant.h"
#include "shared.h"

namespace {

using zelbrant::is_na;

/* Walks column `col` (n cells) once: adds every non-NA cell onto `sum`, in
 * ascending row order, and returns how many there were. */
inline int sum_values(const double *col, int n, double &sum) {
  int count = 0;
  for (int r = 0; r < n; ++r) {
    const double v = col[r];
    if (!is_na(v)) {
      sum = sum + v;
      ++count;
    }
  }
  return count;
}

/* The same for four columns side by side: four independent chains of adds
 * in flight instead of one, each column still summed in ascending row order,
 * so every result is that of sum_values. */
inline void sum_values4(const double *x, int n, double *sum, int *count) {
  const double *c0 = x, *c1 = x + n, *c2 = x + 2 * (ptrdiff_t)n, *c3 = x + 3 * (ptrdiff_t)n;
  double s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
  int n0 = 0, n1 = 0, n2 = 0, n3 = 0;
  for (int r = 0; r < n; ++r) {
    const double v0 = c0[r], v1 = c1[r], v2 = c2[r], v3 = c3[r];
    if (!is_na(v0)) { s0 = s0 + v0; ++n0; }
    if (!is_na(v1)) { s1 = s1 + v1; ++n1; }
    if (!is_na(v2)) { s2 = s2 + v2; ++n2; }
    if (!is_na(v3)) { s3 = s3 + v3; ++n3; }
  }
  sum[0] = s0; sum[1] = s1; sum[2] = s2; sum[3] = s3;
  count[0] = n0; count[1] = n1; count[2] = n2; count[3] = n3;
}

/* Adds the non-NA cells of every column of x onto sums[c] and stores their
 * number in counts[c]. */
inline void column_sums(const double *x, int n, int nc, double *sums, int *counts) {
  int c = 0;
  for (; c + 4 <= nc; c += 4) sum_values4(x + (ptrdiff_t)c * n, n, sums + c, counts + c);
  for (; c < nc; ++c) counts[c] = sum_values(x + (ptrdiff_t)c * n, n, sums[c]);
}

} // namespace

void c_impute_mean(double *x, int *nrow, int *ncol) {
  const int n = *nrow, nc = *ncol;
  if (n <= 0) return;
  /* Columns go four at a time; sums and counts of four live on the stack. */
  for (int c0 = 0; c0 < nc; c0 += 4) {
    const int k = nc - c0 < 4 ? nc - c0 : 4;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int counts[4];
    column_sums(x + (ptrdiff_t)c0 * n, n, k, sums, counts);
    for (int j = 0; j < k; ++j) {
      if (counts[j] == n) continue; /* no NA cell */
      double *col = x + (ptrdiff_t)(c0 + j) * n;
      const double mean = sums[j] / (double)counts[j]; /* 0/0 is an ordinary NaN */
      for (int r = 0; r < n; ++r)
        if (is_na(col[r])) col[r] = mean;
    }
  }
}

void c_colMeans(double *x, int *nrow, int *ncol, double *means) {
  const int n = *nrow, nc = *ncol;
  for (int c0 = 0; c0 < nc; c0 += 4) {
    const int k = nc - c0 < 4 ? nc - c0 : 4;
    /* The sums start from what means[] holds on entry. */
    int counts[4] = {0, 0, 0, 0};
    if (n > 0) column_sums(x + (ptrdiff_t)c0 * n, n, k, means + c0, counts);
    for (int j = 0; j < k; ++j) means[c0 + j] = means[c0 + j] / (double)counts[j];
  }
}

void c_test_NA(double *x, int *nrow, int *ncol) {
  if (*nrow <= 0 || *ncol <= 0) return;
  const int n = *nrow * *ncol;
  for (int i = 0; i < n; ++i) x[i] = is_na(x[i]) ? 1.0 : 0.0;
}

void reweight_data(double *data, int *nrow, int *ncol, double *weights) {
  const int n = *nrow, nc = *ncol;
  if (n <= 0 || nc <= 0) return;
  for (int c = 0; c < nc; ++c) {
    double *col = data + (ptrdiff_t)c * n;
    const double w = weights[c];
    for (int r = 0; r < n; ++r) col[r] = col[r] * w;
  }
}

void c_set_value(double *x, double value, int *n) {
  const int len = *n;
  for (int i = 0; i < len; ++i) x[i] = value;
}

void c_set_value_int(int *x, int value, int *n) {
  const int len = *n;
  for (int i = 0; i < len; ++i) x[i] = value;
}
