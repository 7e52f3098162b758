/* Donor-recipient distances: c_dist_hot_deck (sum of |d|, d * d or |d|^p over
 * the variables that both rows have, scaled up to all variables) and
 * c_dist_hot_deck_tscheb (largest |d| over those variables).
 *
 * Missing test: R's NA only (R_IsNA); an ordinary NaN is a value, and a
 * variable holding one is usable.
 *
 * Speed without changing a bit of any result: the metric and the missing test
 * are settled outside the loops; donors are copied, a tile at a time, into
 * scratch where each variable holds kLanes consecutive donors, so that one
 * pass over a recipient's usable variables fills kLanes cells side by side and
 * the compiler vectorises across cells. Each cell still adds its own terms in
 * ascending variable order, starting from its incoming value. The scratch is
 * taken with malloc before anything is written and freed before return; when
 * the heap refuses it, the entry raises an R error with `dist` untouched.
 */
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "zelbrant.h"
#include "shared.h"

namespace {

/* Donors per block, the cells that one pass fills side by side. A constant,
 * so that the lane loops vectorise without a remainder. */
constexpr int kLanes = 32;
/* Scratch budgets in bytes: a donor tile stays in the L2 cache while every
 * recipient of a recipient tile walks it. */
constexpr size_t kDonorTileBytes = 192 * 1024;
constexpr size_t kRecipientTileBytes = 512 * 1024;
/* The mask of a packed donor value that enters a term: all bits; 0 for NA. */
constexpr uint64_t kUse = ~(uint64_t)0;

enum Metric { kAbs, kSquare, kPow, kMax };

using zelbrant::is_na;

/* `t` where `mask` is kUse, +0.0 where it is 0: a select without a branch. */
inline double keep(double t, uint64_t mask) {
  uint64_t b;
  std::memcpy(&b, &t, sizeof b);
  b &= mask;
  std::memcpy(&t, &b, sizeof t);
  return t;
}

/* A count below 2^52 as a double, exactly, in operations that vectorise: its
 * bits under the exponent of 2^52, less 2^52. */
inline double count_to_double(uint64_t c) {
  const uint64_t b = c | 0x4330000000000000u;
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d - 4503599627370496.0;
}

/* A tile of donors, in blocks of kLanes. For block b, variable k and lane l,
 * at (b * ncol + k) * kLanes + l, `val` holds the donor's value (0.0 when NA)
 * and `use` kUse, or 0 when the value is NA. any_na[b] is nonzero when a lane
 * of block b has an NA. Lanes past the last donor are NA throughout; their
 * cells are never written back. */
struct DonorTile {
  double *val;
  uint64_t *use;
  unsigned char *any_na;
};

/* A tile of recipients, each reduced to its usable (non-NA) variables in
 * ascending order: for recipient t, var[t * ncol + s] and x[t * ncol + s],
 * s < n_use[t], are the index and the value of its s-th usable variable. */
struct RecipientTile {
  int *var;
  double *x;
  int *n_use;
};

/* Frees whatever of the two tiles' buffers was obtained (free(NULL) is a no-op). */
void free_tiles(DonorTile &dt, RecipientTile &rt) {
  std::free(dt.val);
  std::free(dt.use);
  std::free(dt.any_na);
  std::free(rt.var);
  std::free(rt.x);
  std::free(rt.n_use);
}

void pack_donors(DonorTile &tile, const double *data, ptrdiff_t nrow, int ncol,
                 const int *donors, int n) {
  const int blocks = (n + kLanes - 1) / kLanes;
  for (int b = 0; b < blocks; ++b) {
    bool any = false;
    for (int k = 0; k < ncol; ++k) {
      const double *col = data + k * nrow;
      const ptrdiff_t at = ((ptrdiff_t)b * ncol + k) * kLanes;
      for (int l = 0; l < kLanes; ++l) {
        const int j = b * kLanes + l;
        const bool na = j >= n || is_na(col[donors[j]]);
        tile.val[at + l] = na ? 0.0 : col[donors[j]];
        tile.use[at + l] = na ? 0 : kUse;
        any = any || na;
      }
    }
    tile.any_na[b] = any;
  }
}

void pack_recipients(RecipientTile &tile, const double *data, ptrdiff_t nrow, int ncol,
                     const int *recipients, int n) {
  const size_t stride = ncol > 0 ? (size_t)ncol : 1;
  for (int t = 0; t < n; ++t) {
    const double *row = data + recipients[t];
    int *var = tile.var + t * stride;
    double *x = tile.x + t * stride;
    int s = 0;
    for (int k = 0; k < ncol; ++k) {
      const double v = row[k * nrow];
      if (!is_na(v)) {
        var[s] = k;
        x[s] = v;
        ++s;
      }
    }
    tile.n_use[t] = s;
  }
}

/* One usable variable of the recipient in one cell: the term enters the
 * running value `a`, a sum or (kMax) a maximum.
 *
 * Where the donor's value is NA the term is +0.0 instead of nothing. That
 * leaves every sum as it would be: x + 0.0 is x except for a zero's sign and
 * a signalling NaN, which the first real term settles alike, and a cell
 * without a real term becomes DBL_MAX. The running maximum starts at +0.0
 * and is replaced neither by a NaN nor by a +0.0. */
template <Metric M, bool HasNA>
inline double add_term(double a, double r, double v, uint64_t u) {
  const double d = r - v;
  double term = M == kSquare ? d * d : std::fabs(d);
  if (HasNA) term = keep(term, u);
  return M == kMax ? (term > a ? term : a) : a + term;
}

/* One pass of one recipient over one block: G (1 to 4) usable variables,
 * from var[0] and x[0] on, enter every cell, whose running value stays in a
 * register meanwhile; with NA in the block, each lane also counts the
 * variables that its donor has. The first pass starts from the cells'
 * incoming values (sums) or +0.0 (maxima); the last writes each result into
 * out, the sum scaled by ncol / m with the multiplication first, or the
 * maximum, and m into `m`. In between, the running values and counts wait in
 * acc and cnt. */
template <Metric M, bool HasNA, int G, bool First, bool Last>
inline void group_pass(double *__restrict out, double *__restrict acc, uint64_t *__restrict cnt,
                       double *__restrict m, const double *__restrict val,
                       const uint64_t *__restrict use, const int *var, const double *x,
                       double ncol, double n_use) {
  const ptrdiff_t k0 = (ptrdiff_t)var[0] * kLanes;
  const ptrdiff_t k1 = G > 1 ? (ptrdiff_t)var[1] * kLanes : 0;
  const ptrdiff_t k2 = G > 2 ? (ptrdiff_t)var[2] * kLanes : 0;
  const ptrdiff_t k3 = G > 3 ? (ptrdiff_t)var[3] * kLanes : 0;
  const double r0 = x[0], r1 = G > 1 ? x[1] : 0, r2 = G > 2 ? x[2] : 0, r3 = G > 3 ? x[3] : 0;
  const double *__restrict v0 = val + k0;
  const double *__restrict v1 = val + k1;
  const double *__restrict v2 = val + k2;
  const double *__restrict v3 = val + k3;
  const uint64_t *__restrict u0 = use + k0;
  const uint64_t *__restrict u1 = use + k1;
  const uint64_t *__restrict u2 = use + k2;
  const uint64_t *__restrict u3 = use + k3;
  for (int l = 0; l < kLanes; ++l) {
    double a = First ? (M == kMax ? 0.0 : out[l]) : acc[l];
    /* kUse is all ones, so subtracting it counts one. */
    uint64_t c = First ? 0 : cnt[l];
    a = add_term<M, HasNA>(a, r0, v0[l], u0[l]);
    if (HasNA) c -= u0[l];
    if (G > 1) {
      a = add_term<M, HasNA>(a, r1, v1[l], u1[l]);
      if (HasNA) c -= u1[l];
    }
    if (G > 2) {
      a = add_term<M, HasNA>(a, r2, v2[l], u2[l]);
      if (HasNA) c -= u2[l];
    }
    if (G > 3) {
      a = add_term<M, HasNA>(a, r3, v3[l], u3[l]);
      if (HasNA) c -= u3[l];
    }
    if (Last) {
      const double mm = HasNA ? count_to_double(c) : n_use;
      if (HasNA) m[l] = mm;
      out[l] = M == kMax ? a : (ncol * a) / mm;
    } else {
      acc[l] = a;
      if (HasNA) cnt[l] = c;
    }
  }
}

template <Metric M, bool HasNA, bool First, bool Last>
inline void group_pass_of(int g, double *out, double *acc, uint64_t *cnt, double *m,
                          const double *val, const uint64_t *use, const int *var,
                          const double *x, double ncol, double n_use) {
  switch (g) {
  case 1:
    group_pass<M, HasNA, 1, First, Last>(out, acc, cnt, m, val, use, var, x, ncol, n_use);
    break;
  case 2:
    group_pass<M, HasNA, 2, First, Last>(out, acc, cnt, m, val, use, var, x, ncol, n_use);
    break;
  case 3:
    group_pass<M, HasNA, 3, First, Last>(out, acc, cnt, m, val, use, var, x, ncol, n_use);
    break;
  default:
    group_pass<M, HasNA, 4, First, Last>(out, acc, cnt, m, val, use, var, x, ncol, n_use);
    break;
  }
}

/* One recipient against one block of donors, cells out[0 .. kLanes-1], for
 * the sums of |d| and d * d and the maximum of |d|: passes of four variables
 * and a last one of the rest, five left making three and two, so that only a
 * recipient with a single usable variable has a pass of one. */
template <Metric M, bool HasNA>
void block_cells(double *out, const double *val, const uint64_t *use, const int *var,
                 const double *x, int n_use, double ncol) {
  if (n_use == 0) {
    for (int l = 0; l < kLanes; ++l) out[l] = DBL_MAX;
    return;
  }
  double acc[kLanes], m[kLanes];
  uint64_t cnt[kLanes];
  const double nu = (double)n_use;
  for (int s = 0;;) {
    const int rest = n_use - s;
    const int g = rest > 4 ? (rest == 5 ? 3 : 4) : rest;
    const bool first = s == 0, last = g == rest;
    if (first && last)
      group_pass_of<M, HasNA, true, true>(g, out, acc, cnt, m, val, use, var, x, ncol, nu);
    else if (first)
      group_pass_of<M, HasNA, true, false>(g, out, acc, cnt, m, val, use, var, x, ncol, nu);
    else if (last)
      group_pass_of<M, HasNA, false, true>(g, out, acc, cnt, m, val, use, var + s, x + s, ncol,
                                           nu);
    else
      group_pass_of<M, HasNA, false, false>(g, out, acc, cnt, m, val, use, var + s, x + s,
                                            ncol, nu);
    if (last) break;
    s += g;
  }
  /* Cells without a usable variable, in a loop of their own so that both
   * vectorise. Without NA every m is n_use, which is not 0 here. */
  if (HasNA)
    for (int l = 0; l < kLanes; ++l) out[l] = m[l] != 0.0 ? out[l] : DBL_MAX;
}

/* The same for |d|^p: pow, once per usable variable and cell, and only there. */
template <bool HasNA>
void block_cells_pow(double *out, const double *val, const uint64_t *use, const int *var,
                     const double *x, int n_use, double ncol, double p) {
  for (int l = 0; l < kLanes; ++l) {
    double a = out[l];
    int m = 0;
    for (int s = 0; s < n_use; ++s) {
      const ptrdiff_t at = (ptrdiff_t)var[s] * kLanes + l;
      if (!HasNA || use[at]) {
        a = a + std::pow(std::fabs(x[s] - val[at]), p);
        ++m;
      }
    }
    out[l] = m != 0 ? (ncol * a) / (double)m : DBL_MAX;
  }
}

template <Metric M>
void fill_distances(double *dist, const double *data, int nrow, int ncol, const int *donors,
                    const int *recipients, int n_donors, int n_recipients, double p,
                    const char *entry) {
  const size_t cols = ncol > 0 ? (size_t)ncol : 1;
  const int all_blocks = (n_donors + kLanes - 1) / kLanes;
  int tile_blocks =
      (int)(kDonorTileBytes / ((sizeof(double) + sizeof(uint64_t)) * kLanes * cols));
  if (tile_blocks < 1) tile_blocks = 1;
  if (tile_blocks > all_blocks) tile_blocks = all_blocks;
  int tile_recipients = (int)(kRecipientTileBytes / ((sizeof(int) + sizeof(double)) * cols));
  if (tile_recipients < 16) tile_recipients = 16;
  if (tile_recipients > n_recipients) tile_recipients = n_recipients;

  /* All scratch is taken before anything is written. */
  const size_t dcells = (size_t)tile_blocks * kLanes * cols;
  const size_t rcells = (size_t)tile_recipients * cols;
  DonorTile dt;
  RecipientTile rt;
  dt.val = zelbrant::scratch_new<double>(dcells);
  dt.use = zelbrant::scratch_new<uint64_t>(dcells);
  dt.any_na = zelbrant::scratch_new<unsigned char>((size_t)tile_blocks);
  rt.var = zelbrant::scratch_new<int>(rcells);
  rt.x = zelbrant::scratch_new<double>(rcells);
  rt.n_use = zelbrant::scratch_new<int>((size_t)tile_recipients);
  if (!dt.val || !dt.use || !dt.any_na || !rt.var || !rt.x || !rt.n_use) {
    free_tiles(dt, rt);
    zelbrant::scratch_failed(entry);
  }

  const double ncol_d = (double)ncol;
  const int tile_donors = tile_blocks * kLanes;
  const bool one_donor_tile = tile_donors >= n_donors;
  const size_t block_size = (size_t)kLanes * cols;
  /* Tile starts in 64 bits: a count near INT_MAX plus a tile must not wrap. */
  for (ptrdiff_t i0 = 0; i0 < n_recipients; i0 += tile_recipients) {
    const int nr = (int)(n_recipients - i0 < tile_recipients ? n_recipients - i0 : tile_recipients);
    pack_recipients(rt, data, nrow, ncol, recipients + i0, nr);
    for (ptrdiff_t j0 = 0; j0 < n_donors; j0 += tile_donors) {
      const int nd = (int)(n_donors - j0 < tile_donors ? n_donors - j0 : tile_donors);
      if (!one_donor_tile || i0 == 0) pack_donors(dt, data, nrow, ncol, donors + j0, nd);
      const int blocks = (nd + kLanes - 1) / kLanes;
      for (int t = 0; t < nr; ++t) {
        const int *var = rt.var + t * cols;
        const double *x = rt.x + t * cols;
        const int n_use = rt.n_use[t];
        double *col = dist + (i0 + t) * n_donors + j0;
        for (int b = 0; b < blocks; ++b) {
          const double *val = dt.val + b * block_size;
          const uint64_t *use = dt.use + b * block_size;
          const int lanes = nd - b * kLanes < kLanes ? nd - b * kLanes : kLanes;
          /* A short last block goes through a full-width copy. */
          double part[kLanes];
          double *out = col + (ptrdiff_t)b * kLanes;
          if (lanes < kLanes) {
            for (int l = 0; l < lanes; ++l) part[l] = out[l];
            for (int l = lanes; l < kLanes; ++l) part[l] = 0.0;
            out = part;
          }
          if constexpr (M == kPow) {
            if (dt.any_na[b])
              block_cells_pow<true>(out, val, use, var, x, n_use, ncol_d, p);
            else
              block_cells_pow<false>(out, val, use, var, x, n_use, ncol_d, p);
          } else {
            if (dt.any_na[b])
              block_cells<M, true>(out, val, use, var, x, n_use, ncol_d);
            else
              block_cells<M, false>(out, val, use, var, x, n_use, ncol_d);
          }
          if (lanes < kLanes)
            for (int l = 0; l < lanes; ++l) col[b * kLanes + l] = part[l];
        }
      }
    }
  }

  free_tiles(dt, rt);
}

} // namespace

void c_dist_hot_deck(double *dist, double *data, int *nrow, int *ncol, int *donors,
                     int *recipients, int *n_donors, int *n_recipients, double *p) {
  if (*n_donors <= 0 || *n_recipients <= 0) return;
  const double e = *p;
  /* The term is chosen once, by exact comparison of the exponent. */
  if (e == 1.0)
    fill_distances<kAbs>(dist, data, *nrow, *ncol, donors, recipients, *n_donors,
                         *n_recipients, e, "c_dist_hot_deck");
  else if (e == 2.0)
    fill_distances<kSquare>(dist, data, *nrow, *ncol, donors, recipients, *n_donors,
                            *n_recipients, e, "c_dist_hot_deck");
  else
    fill_distances<kPow>(dist, data, *nrow, *ncol, donors, recipients, *n_donors,
                         *n_recipients, e, "c_dist_hot_deck");
}

void c_dist_hot_deck_tscheb(double *dist, double *data, int *nrow, int *ncol, int *donors,
                            int *recipients, int *n_donors, int *n_recipients) {
  if (*n_donors <= 0 || *n_recipients <= 0) return;
  fill_distances<kMax>(dist, data, *nrow, *ncol, donors, recipients, *n_donors,
                       *n_recipients, 0.0, "c_dist_hot_deck_tscheb");
}
