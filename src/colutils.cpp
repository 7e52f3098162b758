/* Column utilities: c_colMeans, c_impute_mean (column means and mean fill),
 * c_test_NA (NA flags), reweight_data (column weights), c_set_value and
 * c_set_value_int (constant fills, called from compiled code with the value
 * passed by value).
 *
 * Missing test: R's NA only, through R_IsNA; an ordinary NaN is a value.
 */
#include <cstddef>
#include "zelbrant.h"

namespace {

/* R_IsNA is an out-of-line call; NA is one particular NaN, so only NaNs need
 * it. */
inline bool is_na(double v) { return v != v && R_IsNA(v); }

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

} // namespace

void c_impute_mean(double *x, int *nrow, int *ncol) {
  const int n = *nrow, nc = *ncol;
  if (n <= 0) return;
  for (int c = 0; c < nc; ++c) {
    double *col = x + (ptrdiff_t)c * n;
    double sum = 0.0;
    const int count = sum_values(col, n, sum);
    const double mean = sum / (double)count; /* 0/0 is an ordinary NaN */
    for (int r = 0; r < n; ++r)
      if (is_na(col[r])) col[r] = mean;
  }
}

void c_colMeans(double *x, int *nrow, int *ncol, double *means) {
  const int n = *nrow, nc = *ncol;
  for (int c = 0; c < nc; ++c) {
    /* The sum starts from what means[c] holds on entry. */
    double sum = means[c];
    const int count = n > 0 ? sum_values(x + (ptrdiff_t)c * n, n, sum) : 0;
    means[c] = sum / (double)count;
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
