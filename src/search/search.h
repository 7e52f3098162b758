/* The exact nearest-available-donor search of the ZelbrantSearch library.
 *
 * Donors are split into groups whose members share everything that decides
 * how a distance to them is computed and which recipients may take them:
 * the pools they belong to, the matching variables they have (not NA), and
 * whether any of those holds NaN or an infinity. A group of finite donors
 * becomes a kd-tree, or a plain list scanned in tiles when it is small or
 * few recipients will ask it; donors with non-finite values are always
 * scanned.
 *
 * Every distance is computed as c_dist_hot_deck / c_dist_hot_deck_tscheb
 * compute it: terms over the variables both rows have, in ascending order,
 * added from +0.0 (or their maximum), the sum times ncol over their count.
 * A node's bound takes the same terms of the gaps to its box in the same
 * order, so by monotone rounding it never exceeds the distance of a donor
 * in the box (pow, which is not known to be monotone, gets a margin).
 *
 * Memory: everything that outlives a call is malloc'd and owned by one
 * Search, freed by search_free (the finalizer of its external pointer).
 * Scratch of one call comes from R_alloc. No object with a destructor is
 * ever alive, so R errors and interrupts may unwind any frame.
 */
#ifndef ZELBRANT_SEARCH_H
#define ZELBRANT_SEARCH_H

#include <cstddef>

namespace zsearch {

enum Metric { kAbs = 0, kSquare = 1, kPow = 2, kMax = 3 };
/* kScan: asked by few recipients, scanned for all of them at once before
 * the trees of the larger groups. */
enum Kind { kTree = 0, kScan = 1, kOdd = 2 };

struct Group {
  int kind;
  int size;
  int nd;        /* matching variables the members have */
  int *dims;     /* those variables, ascending */
  int *rows;     /* members (0-based rows), in tree order or ascending */
  /* kTree only */
  double *pts;   /* size x nd values, member-major, in tree order */
  int nnodes;
  int *beg, *end, *left, *right, *split, *parent, *minrow, *avail, *leaf_of;
  unsigned char *open; /* per member in tree order: uses left */
  double *lo, *hi; /* nnodes x nd box */
};

struct Search {
  const double *x; /* n x q, column-major, owned by R */
  ptrdiff_t n;
  int q;
  int metric;
  double p;
  double *limit;   /* uses left per row; DBL_MAX for none */
  bool unlimited;  /* every limit DBL_MAX: the serving order cannot matter */
  int ngroups;
  Group *groups;
  int *group_of;   /* per row: its group, -1 when it donates to nobody */
  int *pos_of;     /* per row: its position in the group's rows */
  int npools;
  int *pool_beg;   /* pool k's groups: pool_groups[pool_beg[k] .. pool_beg[k+1]) */
  int *pool_groups;
};

/* Status of the kernels that allocate. */
enum Status { kOk = 0, kNoMemory = 1 };

/* Sets up `s` (zeroed by the caller) for the donor pools given as `pools`
 * (npools arrays of strictly ascending 1-based rows, lengths `len`), with `nrec`
 * recipients in each pool. Groups asked by at most `scan_max` recipients
 * (times a quarter of log2 of their size, when above 1), or whose members
 * times recipients are at most `scan_pairs`, are scanned rather than built
 * into trees. `limit` is copied, +Inf as DBL_MAX (no limit). */
int search_build(Search *s, const double *x, ptrdiff_t n, int q, int metric, double p,
                 const double *limit, int npools, const int *const *pools, const int *len,
                 const double *nrec, double scan_max, double scan_pairs);

/* Serves `nr` recipients (0-based rows `rec`, 0-based pools `pool`) in this
 * order; writes the 1-based donor row, or 0 for none, into `donor`. */
void search_serve(Search *s, const int *rec, const int *pool, int nr, int *donor);

/* Without limits, writes into `order` (0-based) an order of the recipients
 * that walks the trees' memory in sequence and returns true; with limits,
 * where the order is the caller's, returns false. */
bool search_order(Search *s, const int *rec, const int *pool, int nr, int *order);

void search_free(Search *s);

} // namespace zsearch

#endif
