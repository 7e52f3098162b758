/* Donor matching and allocation: c_impute_NN_HD (donor value transfer),
 * c_match_d_r (nearest available donor), and the transportation heuristics
 * c_VAM, c_modifVAM, c_matmin and c_colmin.  The kernels come first, in one
 * file-local namespace; the entries at the end only unpack their arguments.
 * Scratch follows scratch.h: plain malloc, what an entry needs taken before
 * anything is written, so that it can still raise R's error when the heap
 * refuses.  The line orders of the heuristics grow later, when the heap
 * allows: a buffer that cannot grow keeps its size, which changes no result. */
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstring>
#include "scratch.h"

namespace {

/* ---- Value transfer and nearest-available-donor matching ---------------- */

/* Missing test of the transfer: R's NA only. */
inline bool cell_is_na(double v) { return v != v && R_IsNA(v); }

/* Columns outer, pairs in order within each: a donor filled by an earlier
 * pair of the same column passes on what it has just received. */
void transfer(double *x, ptrdiff_t n, int nc, const int *recipients, int pairs,
              const int *donors) {
  for (int c = 0; c < nc; ++c) {
    double *col = x + c * n;
    for (int j = 0; j < pairs; ++j) {
      double *cell = col + recipients[j];
      if (cell_is_na(*cell)) std::memcpy(cell, col + donors[j], sizeof *cell);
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

/* ---- Allocation by transportation heuristics ---------------------------- */
/* Rows are donors with capacities, columns recipients with demands; a line
 * is open while its count is not 0.  Every search is a running minimum from
 * DBL_MAX that accepts ties, so a NaN or +Inf cost is never chosen.  A line
 * that must be served but holds no other open cost ends the call: what was
 * allocated stays, the rest is left in row_cap and col_dem.
 *
 * Cell offsets are 32-bit (c * nrow + r): the R layer refuses cost matrices
 * of more than 2^31 - 1 cells, so no offset of a cell can overflow. */

using zelbrant::scratch_new;

/* 32-bit sums and differences that wrap rather than overflow: within the
 * callers' guarantee they are the plain signed results, and negative
 * counts (outside it) stay defined behaviour. */
inline int add32(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}
inline int sub32(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b));
}

/* The arguments and the four counters that drive every loop. */
struct Transport {
  int *alloc;
  const double *cost;
  int *row_cap;
  int *col_dem;
  int nr;
  int nc;
  int closed_rows;
  int closed_cols;
  int supply; /* remaining totals */
  int demand;
};

enum { CLOSED_ROW = 1, CLOSED_COL = 2 };

Transport transport(int *alloc, const double *cost, int *row_cap, int *col_dem, int nrow,
                    int ncol) {
  Transport t;
  t.alloc = alloc;
  t.cost = cost;
  t.row_cap = row_cap;
  t.col_dem = col_dem;
  t.nr = nrow > 0 ? nrow : 0;
  t.nc = ncol > 0 ? ncol : 0;
  t.closed_rows = 0;
  t.closed_cols = 0;
  t.supply = 0;
  t.demand = 0;
  return t;
}

void count_rows(Transport &t) {
  for (int r = 0; r < t.nr; ++r) {
    t.supply = add32(t.supply, t.row_cap[r]);
    if (t.row_cap[r] == 0) ++t.closed_rows;
  }
}

void count_cols(Transport &t) {
  for (int c = 0; c < t.nc; ++c) {
    t.demand = add32(t.demand, t.col_dem[c]);
    if (t.col_dem[c] == 0) ++t.closed_cols;
  }
}

/* Give cell (r, c) the smaller of capacity and demand; returns the lines
 * that closed.  The other side keeps a non-zero count (even with negative
 * counts), so the closed counts always equal the number of zero lines. */
int allot(Transport &t, int r, int c) {
  const int cap = t.row_cap[r];
  const int dem = t.col_dem[c];
  const int a = cap < dem ? cap : dem;
  t.alloc[c * t.nr + r] = a;
  t.supply = sub32(t.supply, a);
  t.demand = sub32(t.demand, a);
  if (cap == dem) {
    t.row_cap[r] = 0;
    t.col_dem[c] = 0;
    ++t.closed_rows;
    ++t.closed_cols;
    return CLOSED_ROW | CLOSED_COL;
  }
  if (cap > dem) {
    t.col_dem[c] = 0;
    t.row_cap[r] = sub32(cap, a);
    ++t.closed_cols;
    return CLOSED_COL;
  }
  t.row_cap[r] = 0;
  t.col_dem[c] = sub32(dem, a);
  ++t.closed_rows;
  return CLOSED_ROW;
}

int first_open(const int *count, int n) {
  for (int i = 0; i < n; ++i) {
    if (count[i] != 0) return i;
  }
  return -1;
}

/* The single open row and column get what is left, unless their cell has no
 * usable cost. */
void last_cell(Transport &t) {
  const int r = first_open(t.row_cap, t.nr);
  const int c = first_open(t.col_dem, t.nc);
  if (r >= 0 && c >= 0 && t.cost[c * t.nr + r] <= DBL_MAX) allot(t, r, c);
}

/* Ascending indices of the open lines of one direction, so that scans skip
 * closed lines without testing them. */
struct OpenList {
  int *at;
  int n;
};

void open_init(OpenList &l, const int *count, int n) {
  l.n = 0;
  for (int i = 0; i < n; ++i) {
    if (count[i] != 0) l.at[l.n++] = i;
  }
}

void open_remove(OpenList &l, int x) {
  int lo = 0;
  int hi = l.n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (l.at[mid] < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < l.n && l.at[lo] == x) {
    std::memmove(l.at + lo, l.at + lo + 1, static_cast<size_t>(l.n - lo - 1) * sizeof(int));
    --l.n;
  }
}

/* A cell of a line with its cost, for sorting. */
struct Ranked {
  double u;
  int j;
};

/* The order in which a `<=` running minimum over ascending indices ranks the
 * cells of a line: cost ascending, and among equal costs the higher index
 * first, since a later equal cost takes first place.  The scan's smallest
 * cost and its position are those of the first cell in this order, and its
 * second-smallest cost is that of the second cell. */
inline bool ranks_before(double u, int j, double v, int k) {
  return u < v || (u == v && j > k);
}

/* Sorts a[0..n) into the `<=` order when the cells came in descending
 * index order: a stable sort by cost alone then gives it.  Least significant
 * byte first, on keys that order the costs as unsigned integers (both zeros
 * alike); a byte that every key shares needs no pass, which leaves lines of
 * few distinct costs (ties) with one or two passes.  `spare` holds n. */
void radix_sort(Ranked *a, Ranked *spare, int n) {
  if (n < 2) return;
  static_assert(sizeof(double) == sizeof(unsigned long long), "64-bit doubles");
  const unsigned long long sign = 1ULL << 63;
  auto key = [sign](double u) {
    unsigned long long b = 0;
    if (u != 0) std::memcpy(&b, &u, sizeof b);
    return (b & sign) ? ~b : b ^ sign;
  };
  static_assert(sizeof(int) * 256 * 8 < 16384, "counts fit the stack");
  int count[8][256];
  std::memset(count, 0, sizeof count);
  for (int q = 0; q < n; ++q) {
    const unsigned long long k = key(a[q].u);
    for (int d = 0; d < 8; ++d) ++count[d][(k >> (8 * d)) & 255];
  }
  Ranked *from = a;
  Ranked *to = spare;
  for (int d = 0; d < 8; ++d) {
    int *c = count[d];
    const unsigned long long k0 = key(from[0].u);
    if (c[(k0 >> (8 * d)) & 255] == n) continue;
    int at = 0;
    for (int v = 0; v < 256; ++v) {
      const int m = c[v];
      c[v] = at;
      at += m;
    }
    for (int q = 0; q < n; ++q) {
      const unsigned long long k = key(from[q].u);
      to[c[(k >> (8 * d)) & 255]++] = from[q];
    }
    Ranked *swap = from;
    from = to;
    to = swap;
  }
  if (from != a) std::memcpy(a, from, static_cast<size_t>(n) * sizeof *a);
}

/* As a type, so that the sorts inline it. */
struct RankedLess {
  bool operator()(const Ranked &a, const Ranked &b) const {
    return ranks_before(a.u, a.j, b.u, b.j);
  }
};

/* Entries that every line holds without a buffer of its own. */
const int SLOTS = 4;

/* The open cells of every line of one direction (every column, or every
 * row) in that order, NaN and +Inf cells left out (they pass no `<=`
 * test).  A line holds a sorted prefix of its order and two cursors, on its
 * first and second open entries; cells only close, so both cursors only move
 * forward.  When the prefix runs out, one pass over the line's open cells
 * takes the next ones in order, four times as many as the last time.  A
 * line whose cheapest cells stay open (distinct costs) keeps its two
 * entries from the first scan; a line whose first cells keep closing (tied
 * costs, which many lines share) grows to its whole order, so no line is
 * rescanned for every cell it loses.  Buffers that cannot grow keep their
 * size: the results stay the same, only the passes come more often. */
struct Lines {
  const double *cost;
  int line_step; /* cell j of line i lies at i * line_step + j * cell_step */
  int cell_step;
  int n;     /* lines */
  int len;   /* cells per line */
  int start; /* entries of the first pass: 1 (first only) or 2 */
  const int *cell_count; /* a cell is open while the count of its other line is not 0 */
  OpenList *cells;
  bool compact; /* the list of cells may hold closed ones (end phases) */
  int **buf;
  int *slots; /* SLOTS entries per line, the buffers until they grow */
  int *cap;
  int *fill;
  int *head;
  int *next;
  unsigned char *done; /* the buffer holds every open cell ranked after head */
  double *s1;          /* the first open entry's cost and cell, DBL_MAX and -1 without */
  int *pos;
  double *s2; /* the same for the second open entry */
  int *sec;
  Ranked *tmp; /* 2 * len: the cells of one line and room to sort them */
};

void lines_free(Lines &l) {
  if (l.buf) {
    for (int i = 0; i < l.n; ++i) {
      if (l.buf[i] != l.slots + SLOTS * static_cast<ptrdiff_t>(i)) std::free(l.buf[i]);
    }
  }
  std::free(l.buf);
  std::free(l.slots);
  std::free(l.cap);
  std::free(l.fill);
  std::free(l.head);
  std::free(l.next);
  std::free(l.done);
  std::free(l.s1);
  std::free(l.pos);
  std::free(l.s2);
  std::free(l.sec);
  std::free(l.tmp);
}

/* Columns (by_col) or rows of the cost matrix as lines; false when the heap
 * refuses, with nothing left to free. */
bool lines_new(Lines &l, const Transport &t, bool by_col, int start, OpenList &cells) {
  l.cost = t.cost;
  l.n = by_col ? t.nc : t.nr;
  l.len = by_col ? t.nr : t.nc;
  l.line_step = by_col ? t.nr : 1;
  l.cell_step = by_col ? 1 : t.nr;
  l.start = start;
  l.cell_count = by_col ? t.row_cap : t.col_dem;
  l.cells = &cells;
  l.compact = false;
  const size_t n = static_cast<size_t>(l.n);
  l.buf = scratch_new<int *>(n);
  l.slots = scratch_new<int>(SLOTS * n);
  l.cap = scratch_new<int>(n);
  l.fill = scratch_new<int>(n);
  l.head = scratch_new<int>(n);
  l.next = scratch_new<int>(n);
  l.done = scratch_new<unsigned char>(n);
  l.s1 = scratch_new<double>(n);
  l.pos = scratch_new<int>(n);
  l.s2 = scratch_new<double>(n);
  l.sec = scratch_new<int>(n);
  l.tmp = scratch_new<Ranked>(2 * static_cast<size_t>(l.len));
  const bool ok = l.buf && l.slots && l.cap && l.fill && l.head && l.next && l.done && l.s1 &&
                  l.pos && l.s2 && l.sec && l.tmp;
  if (!ok) {
    std::free(l.buf);
    l.buf = nullptr;
    lines_free(l);
    return false;
  }
  for (int i = 0; i < l.n; ++i) {
    l.buf[i] = l.slots + SLOTS * static_cast<ptrdiff_t>(i);
    l.cap[i] = SLOTS;
    l.fill[i] = 0;
    l.head[i] = 0;
    l.next[i] = 0;
    l.done[i] = 0;
    l.pos[i] = -1;
    l.sec[i] = -1;
    l.s1[i] = DBL_MAX;
    l.s2[i] = DBL_MAX;
  }
  return true;
}

inline double line_cost(const Lines &l, int i, int j) {
  return l.cost[i * l.line_step + j * l.cell_step];
}

inline bool cell_open(const Lines &l, int j) { return l.cell_count[j] != 0; }

/* Refills line i behind `keep` (its first entry, still open, or -1) with the
 * next open cells in order.  Every open cell ranked before the last entry
 * of the buffer is in the buffer, and all of them but `keep` have closed:
 * so the next cells are the first of the open cells other than `keep`.  An
 * end phase closes cells without taking them off the list, which is then
 * cleared of them first. */
void refill(Lines &l, int i, int keep) {
  const int f = l.fill[i];
  const int kept = keep >= 0 ? 1 : 0;
  if (f > 0 && f >= l.cap[i] && l.cap[i] < l.len) {
    /* The built-in entries first; then 16, eight times as many each time
     * the buffer ran full. */
    long want = l.cap[i] < 16 ? 16 : 8L * l.cap[i];
    if (want > l.len) want = l.len;
    int *grown = scratch_new<int>(static_cast<size_t>(want));
    if (grown) {
      if (l.buf[i] != l.slots + SLOTS * static_cast<ptrdiff_t>(i)) std::free(l.buf[i]);
      l.buf[i] = grown;
      l.cap[i] = static_cast<int>(want);
    }
  }
  const int room = (f > 0 ? l.cap[i] : l.start) - kept;
  OpenList &cells = *l.cells;
  if (l.compact) {
    int m = 0;
    for (int q = 0; q < cells.n; ++q) {
      if (cell_open(l, cells.at[q])) cells.at[m++] = cells.at[q];
    }
    cells.n = m;
  }
  int *b = l.buf[i];
  int k = 0;
  if (kept) b[k++] = keep;
  int found = 0;
  if (room + kept <= 4) {
    /* The `<=` updates themselves, over every open cell, for up to four
     * entries held in registers; `keep`, the first open cell, comes first. */
    double u1 = DBL_MAX;
    double u2 = DBL_MAX;
    double u3 = DBL_MAX;
    double u4 = DBL_MAX;
    int j1 = -1;
    int j2 = -1;
    int j3 = -1;
    int j4 = -1;
    for (int q = 0; q < cells.n; ++q) {
      const int j = cells.at[q];
      const double u = line_cost(l, i, j);
      if (!(u <= u4)) continue;
      if (u <= u3) {
        u4 = u3;
        j4 = j3;
        if (u <= u2) {
          u3 = u2;
          j3 = j2;
          if (u <= u1) {
            u2 = u1;
            j2 = j1;
            u1 = u;
            j1 = j;
          } else {
            u2 = u;
            j2 = j;
          }
        } else {
          u3 = u;
          j3 = j;
        }
      } else {
        u4 = u;
        j4 = j;
      }
    }
    /* Fewer than four usable cells found means that none is left out. */
    const int got[4] = {j1, j2, j3, j4};
    int n_got = 0;
    while (n_got < 4 && got[n_got] >= 0) ++n_got;
    const int upto = room + kept < n_got ? room + kept : n_got;
    k = 0;
    for (int q = 0; q < upto; ++q) b[k++] = got[q];
    const bool all = n_got < 4 && upto == n_got;
    found = all ? k - kept : k - kept + 1;
  } else if (room <= 16) {
    /* Few wanted: kept sorted as they come, from the highest index down (so
     * that runs of equal costs come in order); most cells fail the test
     * against the last one kept. */
    Ranked *tmp = l.tmp;
    int take = 0;
    double last_u = DBL_MAX; /* the last one kept, once `room` are */
    int last_j = -1;
    for (int q = cells.n - 1; q >= 0; --q) {
      const int j = cells.at[q];
      const double u = line_cost(l, i, j);
      if (!(u <= DBL_MAX) || j == keep) continue;
      ++found;
      if (take == room && !ranks_before(u, j, last_u, last_j)) continue;
      int at = take < room ? take++ : take - 1;
      while (at > 0 && ranks_before(u, j, tmp[at - 1].u, tmp[at - 1].j)) {
        tmp[at] = tmp[at - 1];
        --at;
      }
      tmp[at].u = u;
      tmp[at].j = j;
      if (take == room) {
        last_u = tmp[take - 1].u;
        last_j = tmp[take - 1].j;
      }
    }
    for (int q = 0; q < take; ++q) b[k++] = tmp[q].j;
  } else {
    /* Many: all collected, from the highest index down, then the first ones
     * selected. */
    Ranked *tmp = l.tmp;
    for (int q = cells.n - 1; q >= 0; --q) {
      const int j = cells.at[q];
      const double u = line_cost(l, i, j);
      if (!(u <= DBL_MAX) || j == keep) continue;
      tmp[found].u = u;
      tmp[found].j = j;
      ++found;
    }
    int take = found < room ? found : room;
    bool whole = true;
    if (std::is_sorted(tmp, tmp + found, RankedLess())) {
      /* in order already: equal costs */
    } else if (take < found / 4) {
      std::nth_element(tmp, tmp + take, tmp + found, RankedLess());
      std::sort(tmp, tmp + take, RankedLess());
      whole = false;
    } else {
      radix_sort(tmp, tmp + l.len, found);
    }
    if (whole && found > room) {
      /* All of them in order: kept whole when the buffer can hold them, so
       * that the line needs no further pass. */
      int *grown = scratch_new<int>(static_cast<size_t>(found) + kept);
      if (grown) {
        grown[0] = keep;
        if (l.buf[i] != l.slots + SLOTS * static_cast<ptrdiff_t>(i)) std::free(l.buf[i]);
        l.buf[i] = b = grown;
        l.cap[i] = found + kept;
        take = found;
      }
    }
    for (int q = 0; q < take; ++q) b[k++] = tmp[q].j;
  }
  l.fill[i] = k;
  l.head[i] = 0;
  l.next[i] = 0;
  l.done[i] = found <= k - kept;
}

/* Moves line i's cursors onto its first (and, with `two`, second) open
 * entries and caches their costs and cells. */
void settle(Lines &l, int i, bool two) {
  for (;;) {
    const int *b = l.buf[i];
    const int f = l.fill[i];
    int h = l.head[i];
    while (h < f && !cell_open(l, b[h])) ++h;
    l.head[i] = h;
    if (h == f) {
      if (l.done[i]) break;
      refill(l, i, -1);
      continue;
    }
    if (!two) break;
    int s = l.next[i] > h ? l.next[i] : h + 1;
    while (s < f && !cell_open(l, b[s])) ++s;
    l.next[i] = s;
    if (s == f && !l.done[i]) {
      refill(l, i, b[h]);
      continue;
    }
    break;
  }
  const int *b = l.buf[i];
  const int f = l.fill[i];
  const int h = l.head[i];
  l.pos[i] = h < f ? b[h] : -1;
  l.s1[i] = h < f ? line_cost(l, i, b[h]) : DBL_MAX;
  if (two) {
    const int s = l.next[i];
    l.sec[i] = h < f && s < f ? b[s] : -1;
    l.s2[i] = h < f && s < f ? line_cost(l, i, b[s]) : DBL_MAX;
  }
}

/* After cell j closed (its other line did), line i moves on if it held it
 * first, or second with `two`.  The searches call it on every open line
 * they read, so no separate pass over the lines is needed. */
inline void catch_up(Lines &l, int i, int j, bool two) {
  if (j >= 0 && (l.pos[i] == j || (two && l.sec[i] == j))) settle(l, i, two);
}

/* Takes the first two entries of every open row and column from one pass
 * over the open cells, column by column, so that every line still meets
 * its cells in ascending order. */
void first_two(const Transport &t, Lines &rows, Lines &cols, const OpenList &orow,
               const OpenList &ocol) {
  const int nr = t.nr;
  for (int k = 0; k < orow.n; ++k) {
    const int s = orow.at[k];
    rows.s1[s] = DBL_MAX;
    rows.s2[s] = DBL_MAX;
    rows.pos[s] = -1;
    rows.sec[s] = -1;
  }
  for (int k = 0; k < ocol.n; ++k) {
    const int o = ocol.at[k];
    const double *col = t.cost + o * nr;
    double u1 = DBL_MAX;
    double u2 = DBL_MAX;
    int j1 = -1;
    int j2 = -1;
    for (int q = 0; q < orow.n; ++q) {
      const int s = orow.at[q];
      const double u = col[s];
      if (u <= rows.s1[s]) {
        rows.s2[s] = rows.s1[s];
        rows.sec[s] = rows.pos[s];
        rows.s1[s] = u;
        rows.pos[s] = o;
      } else if (u <= rows.s2[s]) {
        rows.s2[s] = u;
        rows.sec[s] = o;
      }
      if (u <= u1) {
        u2 = u1;
        j2 = j1;
        u1 = u;
        j1 = s;
      } else if (u <= u2) {
        u2 = u;
        j2 = s;
      }
    }
    cols.s1[o] = u1;
    cols.pos[o] = j1;
    cols.s2[o] = u2;
    cols.sec[o] = j2;
  }
  /* The two entries become each line's buffer; a line with fewer than two
   * usable cells holds all it has. */
  Lines *both[2] = {&rows, &cols};
  const OpenList *open[2] = {&orow, &ocol};
  for (int d = 0; d < 2; ++d) {
    Lines &l = *both[d];
    for (int k = 0; k < open[d]->n; ++k) {
      const int i = open[d]->at[k];
      int *b = l.buf[i];
      int f = 0;
      if (l.pos[i] >= 0) b[f++] = l.pos[i];
      if (l.sec[i] >= 0) b[f++] = l.sec[i];
      l.fill[i] = f;
      l.head[i] = 0;
      l.next[i] = 1;
      l.done[i] = f < 2;
    }
  }
}

/* Scratch of a heuristic, taken whole before anything is written. */
struct Work {
  OpenList orow;
  OpenList ocol;
  Lines rows;
  Lines cols;
  bool have_rows;
  bool have_cols;
};

void work_free(Work &w) {
  std::free(w.orow.at);
  std::free(w.ocol.at);
  if (w.have_rows) lines_free(w.rows);
  if (w.have_cols) lines_free(w.cols);
}

/* Open lists of both directions and the line orders asked for (rows,
 * columns, with the entries of their first pass); false when the heap
 * refuses, with nothing held. */
bool work_new(Work &w, const Transport &t, int row_start, int col_start) {
  w.orow.at = scratch_new<int>(static_cast<size_t>(t.nr));
  w.orow.n = 0;
  w.ocol.at = scratch_new<int>(static_cast<size_t>(t.nc));
  w.ocol.n = 0;
  w.have_rows = false;
  w.have_cols = false;
  bool ok = w.orow.at && w.ocol.at;
  if (ok && row_start) ok = w.have_rows = lines_new(w.rows, t, false, row_start, w.ocol);
  if (ok && col_start) ok = w.have_cols = lines_new(w.cols, t, true, col_start, w.orow);
  if (!ok) work_free(w);
  return ok;
}

/* Serves open row r from its cheapest open cells while `more` holds. */
template <class More>
void serve_row(Transport &t, Lines &rows, int r, More more) {
  rows.compact = true;
  while (r >= 0 && more()) {
    settle(rows, r, false);
    if (rows.pos[r] < 0) break;
    allot(t, r, rows.pos[r]);
  }
}

template <class More>
void serve_col(Transport &t, Lines &cols, int c, More more) {
  cols.compact = true;
  while (c >= 0 && more()) {
    settle(cols, c, false);
    if (cols.pos[c] < 0) break;
    allot(t, cols.pos[c], c);
  }
}

/* Vogel's approximation method: balanced problems only. */
bool vogel(Transport &t) {
  Work w;
  if (!work_new(w, t, 2, 2)) return false;
  const int nr = t.nr;
  const int nc = t.nc;
  count_cols(t);
  count_rows(t);
  if (t.supply != t.demand) {
    work_free(w);
    return true;
  }
  open_init(w.orow, t.row_cap, nr);
  open_init(w.ocol, t.col_dem, nc);

  bool stuck = false;
  bool first = true;
  int gone_row = -1; /* the lines that the last allocation closed */
  int gone_col = -1;
  while (t.supply != 0 && t.demand != 0 && t.closed_rows < nr - 1 && t.closed_cols < nc - 1) {
    if (first) {
      first_two(t, w.rows, w.cols, w.orow, w.ocol);
      first = false;
    }
    /* Largest penalty; on equal penalties the line met last wins, so rows
     * beat columns. */
    double best = 0.0;
    int cr = -1;
    int cc = -1;
    for (int k = 0; k < w.ocol.n; ++k) {
      const int o = w.ocol.at[k];
      catch_up(w.cols, o, gone_row, true);
      const double pen = w.cols.s2[o] - w.cols.s1[o];
      if (pen >= best) {
        best = pen;
        cr = w.cols.pos[o];
        cc = o;
      }
    }
    for (int k = 0; k < w.orow.n; ++k) {
      const int s = w.orow.at[k];
      catch_up(w.rows, s, gone_col, true);
      const double pen = w.rows.s2[s] - w.rows.s1[s];
      if (pen >= best) {
        best = pen;
        cr = s;
        cc = w.rows.pos[s];
      }
    }
    if (cr < 0 || cc < 0) {
      stuck = true;
      break;
    }
    const int closed = allot(t, cr, cc);
    if (closed & CLOSED_ROW) open_remove(w.orow, cr);
    if (closed & CLOSED_COL) open_remove(w.ocol, cc);
    gone_row = (closed & CLOSED_ROW) ? cr : -1;
    gone_col = (closed & CLOSED_COL) ? cc : -1;
  }

  /* The end phases differ from those of the modified method, as they
   * should: here the one-row phase runs until every column is closed and the
   * one-column phase until every row is, and a one-row phase is tested
   * first.  With equal totals the served line holds exactly what the other
   * side still needs, so it closes with its last cell; the extra test that
   * it is still open changes nothing then and stops the loop otherwise.  The
   * modified method, whose totals may differ, stops as soon as either total
   * runs out and tests for a one-column phase first. */
  if (!stuck) {
    if (t.closed_cols == nc - 1 && t.closed_rows == nr - 1) {
      last_cell(t);
    } else if (t.closed_rows == nr - 1) {
      const int r = first_open(t.row_cap, nr);
      serve_row(t, w.rows, r, [&] { return t.row_cap[r] != 0 && t.closed_cols < nc; });
    } else {
      const int c = first_open(t.col_dem, nc);
      serve_col(t, w.cols, c, [&] { return t.col_dem[c] != 0 && t.closed_rows < nr; });
    }
  }
  work_free(w);
  return true;
}

/* Vogel with penalties on columns only; totals may differ. */
bool modified_vogel(Transport &t) {
  Work w;
  if (!work_new(w, t, 1, 2)) return false;
  const int nr = t.nr;
  const int nc = t.nc;
  count_rows(t);
  count_cols(t);
  open_init(w.orow, t.row_cap, nr);
  open_init(w.ocol, t.col_dem, nc);
  bool stuck = false;
  bool first = true;

  int gone_row = -1; /* the row that the last allocation closed */
  while (t.supply != 0 && t.demand != 0 && t.closed_rows < nr - 1 && t.closed_cols < nc - 1) {
    if (first) {
      for (int k = 0; k < w.ocol.n; ++k) settle(w.cols, w.ocol.at[k], true);
      first = false;
    }
    double best = -DBL_MAX;
    int cc = -1;
    for (int k = 0; k < w.ocol.n; ++k) {
      const int c = w.ocol.at[k];
      catch_up(w.cols, c, gone_row, true);
      const double pen = w.cols.s2[c] - w.cols.s1[c];
      if (pen >= best) {
        best = pen;
        cc = c;
      }
    }
    if (cc < 0 || w.cols.pos[cc] < 0) {
      stuck = true;
      break;
    }
    const int cr = w.cols.pos[cc];
    const int closed = allot(t, cr, cc);
    if (closed & CLOSED_ROW) open_remove(w.orow, cr);
    if (closed & CLOSED_COL) open_remove(w.ocol, cc);
    gone_row = (closed & CLOSED_ROW) ? cr : -1;
  }

  /* Unlike Vogel's end phases, these stop when either total runs out. */
  if (!stuck && t.supply != 0 && t.demand != 0) {
    auto more = [&] {
      return t.supply != 0 && t.demand != 0 && t.closed_rows < nr && t.closed_cols < nc;
    };
    if (t.closed_cols == nc - 1) {
      if (t.closed_rows == nr - 1) {
        last_cell(t);
      } else {
        serve_col(t, w.cols, first_open(t.col_dem, nc), more);
      }
    } else {
      serve_row(t, w.rows, first_open(t.row_cap, nr), more);
    }
  }
  work_free(w);
  return true;
}

/* The cheapest open cell of the whole matrix, searched row by row without
 * resetting the minimum, is the last cell in that order holding the
 * smallest cost: the highest row holding it, at the highest column of that
 * row holding it.  From the first cell of each line in the `<=` order that
 * is, with rows as lines, the smallest first cost in the highest row; with
 * columns as lines, the smallest first cost in the highest row, then in the
 * highest column.  The lines are the shorter side, which keeps the search of
 * every step short. */
bool matrix_minimum(Transport &t) {
  const bool by_col = t.nc <= t.nr;
  Work w;
  if (!work_new(w, t, by_col ? 0 : 2, by_col ? 2 : 0)) return false;
  const int nr = t.nr;
  const int nc = t.nc;
  count_rows(t);
  count_cols(t);
  open_init(w.orow, t.row_cap, nr);
  open_init(w.ocol, t.col_dem, nc);
  Lines &l = by_col ? w.cols : w.rows;
  OpenList &lines = by_col ? w.ocol : w.orow;
  bool first = true;
  int gone = -1; /* the cell of every line that the last allocation closed */
  while (t.supply != 0 && t.demand != 0 && t.closed_cols < nc && t.closed_rows < nr) {
    if (first) {
      for (int k = 0; k < lines.n; ++k) settle(l, lines.at[k], false);
      first = false;
    }
    double best = DBL_MAX;
    int bi = -1;
    int bj = -1;
    for (int k = 0; k < lines.n; ++k) {
      const int i = lines.at[k];
      catch_up(l, i, gone, false);
      const int j = l.pos[i];
      if (j < 0) continue;
      const double u = l.s1[i];
      if (by_col ? u < best || (u == best && j >= bj) : u <= best) {
        best = u;
        bi = i;
        bj = j;
      }
    }
    if (bi < 0) break;
    const int r = by_col ? bj : bi;
    const int c = by_col ? bi : bj;
    const int closed = allot(t, r, c);
    if (closed & CLOSED_ROW) open_remove(w.orow, r);
    if (closed & CLOSED_COL) open_remove(w.ocol, c);
    gone = -1;
    if (by_col && (closed & CLOSED_ROW)) gone = r;
    if (!by_col && (closed & CLOSED_COL)) gone = c;
  }
  work_free(w);
  return true;
}

/* Columns in index order, each from its cheapest open rows. */
bool column_minimum(Transport &t) {
  Work w;
  if (!work_new(w, t, 0, 1)) return false;
  const int nr = t.nr;
  const int nc = t.nc;
  for (int r = 0; r < nr; ++r) {
    if (t.row_cap[r] == 0) ++t.closed_rows;
  }
  for (int c = 0; c < nc; ++c) {
    if (t.col_dem[c] == 0) ++t.closed_cols;
  }
  open_init(w.orow, t.row_cap, nr);
  int j = 0;
  while (t.closed_cols < nc && j < nc && t.closed_rows < nr) {
    if (t.col_dem[j] == 0) {
      ++j;
      continue;
    }
    settle(w.cols, j, false);
    const int r = w.cols.pos[j];
    if (r < 0) break;
    const int closed = allot(t, r, j);
    /* The column stays current only while rows close under it. */
    if (closed & CLOSED_ROW) open_remove(w.orow, r);
    if (closed & CLOSED_COL) ++j;
  }
  work_free(w);
  return true;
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

void c_VAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  if (!vogel(t)) zelbrant::scratch_failed("c_VAM");
}

void c_modifVAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  if (!modified_vogel(t)) zelbrant::scratch_failed("c_modifVAM");
}

void c_matmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  if (!matrix_minimum(t)) zelbrant::scratch_failed("c_matmin");
}

void c_colmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  if (!column_minimum(t)) zelbrant::scratch_failed("c_colmin");
}
