/* Donor-recipient distances over counted matching columns (dist_counted_c),
 * the brute-force distance of the hot decks when a nominal variable spans
 * several indicator columns.
 *
 * Each column carries a count: 1 for a variable of its own, and for the
 * first indicator column of a factor; 0 for the factor's other columns,
 * which are NA together with the first. The arithmetic is that of the
 * distance entries of the Zelbrant library (c_dist_hot_deck and
 * c_dist_hot_deck_tscheb) with counts in place of columns: over the
 * columns that both rows have, in ascending order, the terms are summed
 * from +0.0, then scaled by (M x sum) / m, the multiplication first, where
 * m is the count of those columns and M the count of all; DBL_MAX when m
 * is 0. Chebyshev takes the largest term and does not scale. With every
 * count 1 the results are those of the entries, bit for bit.
 *
 * Missing test: R's NA only (R_IsNA); an ordinary NaN is a value.
 * Memory: the result only; nothing with a destructor is alive.
 */
#include <cfloat>
#include <cmath>
#include <cstddef>
#include "../shared.h"

namespace zsearch {
namespace {

using zelbrant::is_na;

enum Term { kAbs = 0, kSquare = 1, kPow = 2, kMax = 3 };

template <int T>
inline double term(double d, double p) {
  if (T == kSquare) return d * d;
  if (T == kPow) return std::pow(std::fabs(d), p);
  return std::fabs(d);
}

/* `out` (nd x nr, column-major) from the rows `d` and `r` (0-based) of the
 * n x q matrix `x`: recipients outer, donors inner, columns ascending. */
template <int T>
void counted(const double *x, ptrdiff_t n, int q, const int *count, const int *d, int nd,
             const int *r, int nr, double p, double *out) {
  double all = 0;
  for (int k = 0; k < q; ++k) all += count[k];
  for (int i = 0; i < nr; ++i) {
    for (int j = 0; j < nd; ++j) {
      double acc = 0.0;
      double m = 0;
      for (int k = 0; k < q; ++k) {
        const double a = x[r[i] + k * n], b = x[d[j] + k * n];
        if (is_na(a) || is_na(b)) continue;
        m += count[k];
        if (T == kMax) {
          const double t = std::fabs(a - b);
          if (t > acc) acc = t;
        } else {
          acc += term<T>(a - b, p);
        }
      }
      double &cell = out[j + (ptrdiff_t)i * nd];
      if (m == 0) cell = DBL_MAX;
      else cell = T == kMax ? acc : (all * acc) / m;
    }
  }
}

} // namespace

/* `x` a double matrix, `count` one non-negative integer per column,
 * `donors` and `recipients` 0-based rows, `chebyshev` TRUE for the largest
 * difference, else the exponent `p` chooses the term as c_dist_hot_deck
 * does (exactly 1: |d|; exactly 2: d x d; else pow(|d|, p)). Returns the
 * donors x recipients matrix. */
SEXP dist_counted_c(SEXP x, SEXP count, SEXP donors, SEXP recipients, SEXP chebyshev, SEXP p) {
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("distance: `x` must be a double matrix");
  const ptrdiff_t n = Rf_nrows(x);
  const int q = Rf_ncols(x);
  if (!Rf_isInteger(count) || LENGTH(count) != q) Rf_error("distance: `count` must be one integer per column");
  if (!Rf_isInteger(donors) || !Rf_isInteger(recipients))
    Rf_error("distance: `donors` and `recipients` must be integer");
  if (!Rf_isLogical(chebyshev) || LENGTH(chebyshev) != 1) Rf_error("distance: `chebyshev` must be TRUE or FALSE");
  if (!Rf_isReal(p) || LENGTH(p) != 1) Rf_error("distance: `p` must be a double");
  const int *cnt = INTEGER(count);
  for (int k = 0; k < q; ++k)
    if (cnt[k] == NA_INTEGER || cnt[k] < 0) Rf_error("distance: counts must be non-negative");
  const int nd = LENGTH(donors), nr = LENGTH(recipients);
  const int *d = INTEGER(donors), *r = INTEGER(recipients);
  for (int j = 0; j < nd; ++j)
    if (d[j] == NA_INTEGER || d[j] < 0 || d[j] >= n) Rf_error("distance: donor %d is not a row", j + 1);
  for (int i = 0; i < nr; ++i)
    if (r[i] == NA_INTEGER || r[i] < 0 || r[i] >= n) Rf_error("distance: recipient %d is not a row", i + 1);
  if ((double)nd * nr > 2147483647.0) Rf_error("distance: more than 2^31 - 1 cells");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, nd, nr));
  const double e = REAL(p)[0];
  const double *px = REAL(x);
  double *po = REAL(out);
  if (LOGICAL(chebyshev)[0] == 1) counted<kMax>(px, n, q, cnt, d, nd, r, nr, e, po);
  else if (e == 1.0) counted<kAbs>(px, n, q, cnt, d, nd, r, nr, e, po);
  else if (e == 2.0) counted<kSquare>(px, n, q, cnt, d, nd, r, nr, e, po);
  else counted<kPow>(px, n, q, cnt, d, nd, r, nr, e, po);
  UNPROTECT(1);
  return out;
}

} // namespace zsearch
