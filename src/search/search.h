/* The exact nearest-available-donor search of the ZelbrantSearch library.
 *
 * One index serves every donor pool of a call. A pool is a class and a set
 * of imputed variables: its donors are the rows of the class that miss none
 * of them (each row's own missing imputed variables are its mask). Rows of a
 * class are split into groups that share the matching variables they have
 * (not NA) and whether any of those holds NaN or an infinity; rows equal in
 * every matching value and in their mask are one point, kept once with its
 * rows and how much of them is still available. A group of finite points
 * becomes a kd-tree, or a plain list scanned in tiles when it is small or
 * few recipients will ask it; points with non-finite values are always
 * scanned. A tree node records the imputed variables that all its points
 * miss, so that a subtree that no donor of a pool can come from is skipped.
 *
 * Every distance is computed with the arithmetic of counted matching
 * columns: terms over the columns both rows have, in ascending order, added
 * from +0.0 (or their maximum), then (M x sum) / m with M the count of all
 * columns and m that of the usable ones, DBL_MAX when m is 0; with every
 * count 1 that is c_dist_hot_deck / c_dist_hot_deck_tscheb. A node's bound
 * takes the same terms of the gaps to its box in the same order, so by
 * monotone rounding it never exceeds the distance of a point in the box
 * (pow, which is not known to be monotone, gets a margin). For sums of
 * absolute differences (and of small powers) a leaf is also passed over
 * when s . (x - q) <= sum |x_j - q_j|, for a vector s of signs that faces
 * the recipient, proves it farther (with a margin far beyond the
 * roundings): that sum falls off in diagonal directions, which boxes bound
 * poorly.
 *
 * Draws (k > 1 or random ties) follow one rule, written out at draw_row()
 * in search.cpp and in nn_draw_rule() on the R side.
 *
 * Memory: what outlives a call is malloc'd and owned by one Search, freed by
 * search_free (the finalizer of its external pointer). Scratch of a call
 * comes from R_alloc, taken on the main thread before any worker starts, so
 * that R errors and interrupts may unwind any frame of the main thread.
 * Worker threads read the index, write only their own scratch and their own
 * recipients' results (and, under limits, the state of their own classes),
 * and never call R.
 */
#ifndef ZELBRANT_SEARCH_H
#define ZELBRANT_SEARCH_H

#include <cstddef>
#include <cstdint>

namespace zsearch {

enum Metric { kAbs = 0, kSquare = 1, kPow = 2, kMax = 3 };
/* kScan: asked by few recipients, scanned rather than built into a tree. */
enum Kind { kTree = 0, kScan = 1, kOdd = 2 };

struct Group {
  int kind;
  int cls;         /* its class */
  int size;        /* points */
  int nd;          /* matching columns the points have */
  int *dims;       /* those columns, ascending */
  int mask;        /* the points' common mask, or -1 when they differ */
  int *pt;         /* points (ids), in tree order, or by first row */
  unsigned char *open; /* per position: some row still available */
  /* kTree only */
  double *pts;     /* size x nd values, point-major, in tree order */
  int nnodes;
  int *beg, *end, *left, *right, *split, *parent, *minrow, *avail, *leaf_of;
  uint64_t *allmiss; /* nnodes x W: imputed variables every point of the node misses */
  double *lo, *hi; /* nnodes x nd box */
  /* For nd <= 12: per leaf, for every vector s of signs (bit b set for +1
   * in column sbit[b], the leaf's widest first), the least s . x over its
   * points, rounded down to a step of 1/65000 of their range (base + code
   * x step), and the largest sum of |x_j| of a point (for the margin of
   * the bound). */
  int *leaf_no;    /* per node: its leaf's number, -1 for an inner node */
  uint16_t *smin;  /* leaves x 2^nd codes */
  unsigned char *sbit; /* leaves x nd */
  double *sbase, *sstep, *sscale;
};

struct Search {
  const double *x; /* n x q, column-major, owned by R */
  ptrdiff_t n;
  int q;
  double *count;   /* per column: 1, or 0 for the further columns of a factor */
  double total;    /* the count of all columns, M */
  int metric;
  double p;
  /* Masks of imputed variables: W words each. */
  int W;
  int nmask;
  uint64_t *masks;
  int npools;
  int *pool_class;
  uint64_t *pool_need; /* npools x W: the variables a pool's donors must have */
  unsigned char *pool_empty; /* per pool: no row of its class fits it */
  int nclass;
  int *class_beg;  /* class c's groups: class_groups[class_beg[c] .. class_beg[c+1]) */
  int *class_groups;
  int ngroups;
  Group *groups;
  /* Points: rows prow[pt_beg[i] .. pt_beg[i+1]), ascending. */
  int npts;
  int *pt_beg, *prow, *pt_mask, *pt_group, *pt_pos;
  int *row_point;  /* per row: its point, -1 when it donates to nobody */
  int *row_at;     /* per row: its place in prow */
  /* State, set by search_reset. */
  double *limit;   /* uses left per row; DBL_MAX for none */
  double *weight;  /* per row: copies it counts for in k and in draws */
  double *pt_w;    /* per point: copies still available */
  int *pt_first;   /* per point: place in prow of its first available row, -1 */
  double *fen;     /* per place in prow: Fenwick sums of available copies, per point */
  bool unlimited;  /* every limit DBL_MAX: the serving order cannot matter */
  bool weighted;   /* some weight other than 1 */
  /* Survey weights, which weigh the draws but count in no k: allocated at
   * the first serving that has them (massed), kept for later ones. */
  bool massed;
  double *mass;    /* per row */
  double *pt_m;    /* per point: copies x mass still available */
  double *fenm;    /* per place in prow: Fenwick sums of copies x mass, per point */
};

/* Status of the kernels that allocate or wait. */
enum Status { kOk = 0, kNoMemory = 1, kInterrupted = 2 };

/* What search_build reads; rows, classes, masks and pools 0-based. */
struct Layout {
  const double *x;
  ptrdiff_t n;
  int q;
  const double *count;     /* q, or NULL for 1 each */
  int metric;
  double p;
  const int *row_class;    /* n: class, or -1 for none */
  const int *row_mask;     /* n: mask, or -1 */
  int nmask, nvar;
  const int *mask_cells;   /* nmask x nvar logical, column-major: variables missed */
  int npools, nclass;
  const int *pool_class;   /* npools */
  const int *pool_cells;   /* npools x nvar logical: variables the pool needs */
  const double *nrec;      /* npools: recipients that will ask */
  double scan_max, scan_pairs;
};

/* Sets up `s` (zeroed by the caller). Groups asked by at most `scan_max`
 * recipients (times a quarter of log2 of their size, when above 1), or
 * whose points times recipients are at most `scan_pairs`, are scanned
 * rather than built into trees. Every row starts available once. Parts
 * of the build run on up to `threads` threads; kInterrupted when the user
 * interrupted. */
int search_build(Search *s, const Layout &lay, int threads);

/* Limits (+Inf for none), weights (NULL for 1 each; whole numbers, 0
 * takes a row out) and survey weights (`mass`, NULL for none; positive)
 * for the next serving. A draw among the nearest then weighs each copy by
 * its row's mass. Returns kNoMemory when the masses find no memory. */
int search_reset(Search *s, const double *limit, const double *weight, const double *mass = nullptr);

/* How to choose among the nearest. */
struct Draw {
  int k;          /* the k nearest copies */
  bool random;    /* ties at the k-th place drawn, not the first rows */
  bool inverse;   /* weights 1 / distance */
  const double *u; /* 2 uniforms per recipient, or NULL for k = 1, first */
};

/* Serves `nr` recipients (0-based rows `rec`, 0-based pools `pool`) in this
 * order on up to `threads` threads; writes the 1-based donor row, or 0 for
 * none, into `donor`. Returns kInterrupted when the user interrupted, with
 * the donors of the served recipients written. */
int search_serve(Search *s, const int *rec, const int *pool, int nr, const Draw &d, int threads,
                 int *donor);

/* Without limits, writes into `order` (0-based) an order of the recipients
 * that walks the trees' memory in sequence and returns true; with limits,
 * where the order is the caller's, returns false. */
bool search_order(Search *s, const int *rec, const int *pool, int nr, int *order);

void search_free(Search *s);

} // namespace zsearch

#endif
