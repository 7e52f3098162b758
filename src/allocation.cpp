/* Donor allocation by transportation heuristics: c_VAM (Vogel's
 * approximation method), c_modifVAM (penalties on columns only), c_matmin
 * (matrix minimum) and c_colmin (column by column).
 *
 * Rows are donors with capacities, columns recipients with demands; a line
 * is open while its count is not 0.  Every search is a running minimum from
 * DBL_MAX that accepts ties, so a NaN or +Inf cost is never chosen.  A line
 * that must be served but holds no other open cost ends the call: what was
 * allocated stays, the rest is left in row_cap and col_dem.
 *
 * The searches read the open cells of each line in the order of those
 * running minimums, kept between passes (Lines below), instead of rescanning
 * the matrix in every pass: same choices, far fewer reads.
 *
 * Scratch follows shared.h: plain malloc, what an entry needs taken before
 * anything is written, so that it can still raise R's error when the heap
 * refuses.  The line orders grow later, when the heap allows: a buffer that
 * cannot grow keeps its size, which changes no result.
 *
 * Cell offsets are 32-bit (c * nrow + r): the R layer refuses cost matrices
 * of more than 2^31 - 1 cells, so no offset of a cell can overflow. */
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstring>
#include "zelbrant.h"
#include "shared.h"

namespace {

using zelbrant::scratch_new;

/* ---- The problem and its counters ---------------------------------------- */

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

/* Closed lines and totals of one direction.  The sums wrap, so the order in
 * which the two directions are counted changes nothing. */
void count_lines(const int *count, int n, int &closed, int &total) {
  for (int i = 0; i < n; ++i) {
    total = add32(total, count[i]);
    if (count[i] == 0) ++closed;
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

/* ---- Open lines ------------------------------------------------------------ */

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

/* Only cells whose lines both stay open keep, in either open list, so it
 * drops the lines that this allocation closed. */
void open_close(OpenList &rows, OpenList &cols, int closed, int r, int c) {
  if (closed & CLOSED_ROW) open_remove(rows, r);
  if (closed & CLOSED_COL) open_remove(cols, c);
}

/* ---- The order of a line ------------------------------------------------- */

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

/* As a type, so that the sorts inline it. */
struct RankedLess {
  bool operator()(const Ranked &a, const Ranked &b) const {
    return ranks_before(a.u, a.j, b.u, b.j);
  }
};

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

/* Entries that every line holds without a buffer of its own. */
const int SLOTS = 4;

/* The open cells of every line of one direction (every column, or every
 * row) in that order, NaN and +Inf cells left out (they pass no `<=`
 * test).  A line holds a sorted prefix of its order and two cursors, on its
 * first and second open entries; cells only close, so both cursors only move
 * forward.  When the prefix runs out, one pass over the line's open cells
 * takes the next ones in order, more of them each time.  A line whose
 * cheapest cells stay open (distinct costs) keeps its two entries from the
 * first scan; a line whose first cells keep closing (tied costs, which many
 * lines share) grows to its whole order, so no line is rescanned for every
 * cell it loses.  Buffers that cannot grow keep their size: the results
 * stay the same, only the passes come more often. */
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

inline bool own_buffer(const Lines &l, int i) {
  return l.buf[i] != l.slots + SLOTS * static_cast<ptrdiff_t>(i);
}

/* Line i's buffer becomes `grown` (of `cap` entries). */
void swap_buffer(Lines &l, int i, int *grown, int cap) {
  if (own_buffer(l, i)) std::free(l.buf[i]);
  l.buf[i] = grown;
  l.cap[i] = cap;
}

void lines_free(Lines &l) {
  if (l.buf) {
    for (int i = 0; i < l.n; ++i) {
      if (own_buffer(l, i)) std::free(l.buf[i]);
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

/* ---- Refilling a line's order ---------------------------------------------- */

/* A buffer that ran full grows: past the built-in entries to 16, then eight
 * times as many each time, up to the whole line.  It keeps its size when the
 * heap refuses. */
void grow_buffer(Lines &l, int i) {
  if (!(l.fill[i] > 0 && l.fill[i] >= l.cap[i] && l.cap[i] < l.len)) return;
  long want = l.cap[i] < 16 ? 16 : 8L * l.cap[i];
  if (want > l.len) want = l.len;
  int *grown = scratch_new<int>(static_cast<size_t>(want));
  if (grown) swap_buffer(l, i, grown, static_cast<int>(want));
}

/* An end phase closes cells without taking them off the list of cells. */
void drop_closed_cells(Lines &l) {
  OpenList &cells = *l.cells;
  int m = 0;
  for (int q = 0; q < cells.n; ++q) {
    if (cell_open(l, cells.at[q])) cells.at[m++] = cells.at[q];
  }
  cells.n = m;
}

/* What a refill took: entries written into the buffer, and the open usable
 * cells other than `keep` that it met (one more than it took when it could
 * not tell that none was left out). */
struct Taken {
  int k;
  int found;
};

/* Up to four entries, `keep` among them: the `<=` updates themselves over
 * every open cell, held in registers; `keep`, the first open cell, comes
 * first again. */
Taken take_four(Lines &l, int i, int room, int kept) {
  const OpenList &cells = *l.cells;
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
  int *b = l.buf[i];
  int k = 0;
  for (int q = 0; q < upto; ++q) b[k++] = got[q];
  const bool all = n_got < 4 && upto == n_got;
  return {k, all ? k - kept : k - kept + 1};
}

/* Few wanted (at most 16): kept sorted as they come, from the highest index
 * down (so that runs of equal costs come in order); most cells fail the test
 * against the last one kept.  Written behind `k` entries. */
Taken take_few(Lines &l, int i, int keep, int room, int k) {
  const OpenList &cells = *l.cells;
  Ranked *tmp = l.tmp;
  int found = 0;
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
  int *b = l.buf[i];
  for (int q = 0; q < take; ++q) b[k++] = tmp[q].j;
  return {k, found};
}

/* Many wanted: all collected, from the highest index down, then the first
 * ones selected.  When all of them came out in order and the buffer is too
 * small, the line keeps them all in a larger one, if the heap allows, so
 * that it needs no further pass. */
Taken take_many(Lines &l, int i, int keep, int room, int k) {
  const OpenList &cells = *l.cells;
  Ranked *tmp = l.tmp;
  int found = 0;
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
    int *grown = scratch_new<int>(static_cast<size_t>(found) + k);
    if (grown) {
      grown[0] = keep;
      swap_buffer(l, i, grown, found + k);
      take = found;
    }
  }
  int *b = l.buf[i];
  for (int q = 0; q < take; ++q) b[k++] = tmp[q].j;
  return {k, found};
}

/* Refills line i behind `keep` (its first entry, still open, or -1) with the
 * next open cells in order.  Every open cell ranked before the last entry
 * of the buffer is in the buffer, and all of them but `keep` have closed:
 * so the next cells are the first of the open cells other than `keep`. */
void refill(Lines &l, int i, int keep) {
  const int kept = keep >= 0 ? 1 : 0;
  grow_buffer(l, i);
  const int room = (l.fill[i] > 0 ? l.cap[i] : l.start) - kept;
  if (l.compact) drop_closed_cells(l);
  if (kept) l.buf[i][0] = keep;
  const Taken got = room + kept <= 4 ? take_four(l, i, room, kept)
                    : room <= 16     ? take_few(l, i, keep, room, kept)
                                     : take_many(l, i, keep, room, kept);
  l.fill[i] = got.k;
  l.head[i] = 0;
  l.next[i] = 0;
  l.done[i] = got.found <= got.k - kept;
}

/* ---- Reading a line's first entries ---------------------------------------- */

/* Moves line i's cursors onto its first (and, with `two`, second) open
 * entries, refilling when the buffer runs out first. */
void advance(Lines &l, int i, bool two) {
  for (;;) {
    const int *b = l.buf[i];
    const int f = l.fill[i];
    int h = l.head[i];
    while (h < f && !cell_open(l, b[h])) ++h;
    l.head[i] = h;
    if (h == f) {
      if (l.done[i]) return;
      refill(l, i, -1);
      continue;
    }
    if (!two) return;
    int s = l.next[i] > h ? l.next[i] : h + 1;
    while (s < f && !cell_open(l, b[s])) ++s;
    l.next[i] = s;
    if (s == f && !l.done[i]) {
      refill(l, i, b[h]);
      continue;
    }
    return;
  }
}

/* Moves line i's cursors and caches the costs and cells under them. */
void settle(Lines &l, int i, bool two) {
  advance(l, i, two);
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

/* The first two entries of every open row and column from one pass over
 * the open cells, column by column, so that every line still meets its
 * cells in ascending order. */
void scan_first_two(const Transport &t, Lines &rows, Lines &cols, const OpenList &orow,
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
}

/* The two cached entries become the buffer of each open line; a line with
 * fewer than two usable cells holds all it has. */
void buffer_first_two(Lines &l, const OpenList &open) {
  for (int k = 0; k < open.n; ++k) {
    const int i = open.at[k];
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

/* ---- Scratch and set-up shared by the heuristics --------------------------- */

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
 * columns, with the entries of their first pass; 0 for none); false when
 * the heap refuses, with nothing held. */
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

/* Allocates to cell (r, c) and drops the lines it closed from the open
 * lists. */
int take_cell(Transport &t, Work &w, int r, int c) {
  const int closed = allot(t, r, c);
  open_close(w.orow, w.ocol, closed, r, c);
  return closed;
}

/* Serves line i (a column with by_col, else a row) from its cheapest open
 * cells while `more` holds. */
template <class More>
void serve_line(Transport &t, Lines &l, bool by_col, int i, More more) {
  l.compact = true;
  while (i >= 0 && more()) {
    settle(l, i, false);
    if (l.pos[i] < 0) break;
    if (by_col) {
      allot(t, l.pos[i], i);
    } else {
      allot(t, i, l.pos[i]);
    }
  }
}

/* Runs heuristic H on one problem: the shared set-up (scratch, closed lines
 * and totals, open lists), H's passes, the teardown.  H names the line
 * orders it reads (rows(t), cols(t): the entries of their first pass, 0 for
 * none) and serves the problem (serve(t, w)).  Raises the entry's error,
 * with nothing written, when the heap refuses the scratch. */
template <class H>
void run(const char *entry, int *alloc, const double *cost, int *row_cap, int *col_dem,
         int nrow, int ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, nrow, ncol);
  Work w;
  if (!work_new(w, t, H::rows(t), H::cols(t))) zelbrant::scratch_failed(entry);
  count_lines(t.row_cap, t.nr, t.closed_rows, t.supply);
  count_lines(t.col_dem, t.nc, t.closed_cols, t.demand);
  open_init(w.orow, t.row_cap, t.nr);
  open_init(w.ocol, t.col_dem, t.nc);
  H::serve(t, w);
  work_free(w);
}

/* ---- The heuristics -------------------------------------------------------- */

/* While at least two rows and two columns are open and neither total is
 * used up: the penalty passes of both Vogel methods. */
inline bool two_by_two_open(const Transport &t) {
  return t.supply != 0 && t.demand != 0 && t.closed_rows < t.nr - 1 && t.closed_cols < t.nc - 1;
}

/* The open line of `l` whose penalty (second entry's cost minus the
 * first's) is the largest and at least `best`, the last on ties, or -1;
 * `best` becomes its penalty.  Every open line catches up first with the
 * cell `gone` that the last allocation closed. */
int largest_penalty(Lines &l, const OpenList &open, int gone, double &best) {
  int chosen = -1;
  for (int k = 0; k < open.n; ++k) {
    const int i = open.at[k];
    catch_up(l, i, gone, true);
    const double pen = l.s2[i] - l.s1[i];
    if (pen >= best) {
      best = pen;
      chosen = i;
    }
  }
  return chosen;
}

/* Vogel's approximation method: balanced problems only. */
struct Vogel {
  static int rows(const Transport &) { return 2; }
  static int cols(const Transport &) { return 2; }

  /* The cheapest open cell of the line with the largest penalty; on equal
   * penalties the line met last wins, so rows beat columns.  False when no
   * line has a usable cell. */
  static bool choose(Work &w, int gone_row, int gone_col, int &cr, int &cc) {
    double best = 0.0;
    cr = -1;
    cc = -1;
    const int o = largest_penalty(w.cols, w.ocol, gone_row, best);
    if (o >= 0) {
      cr = w.cols.pos[o];
      cc = o;
    }
    const int s = largest_penalty(w.rows, w.orow, gone_col, best);
    if (s >= 0) {
      cr = s;
      cc = w.rows.pos[s];
    }
    return cr >= 0 && cc >= 0;
  }

  /* The end phases differ from those of the modified method, as they
   * should: here the one-row phase runs until every column is closed and the
   * one-column phase until every row is, and a one-row phase is tested
   * first.  With equal totals the served line holds exactly what the other
   * side still needs, so it closes with its last cell; the extra test that
   * it is still open changes nothing then and stops the loop otherwise. */
  static void finish(Transport &t, Work &w) {
    const int nr = t.nr;
    const int nc = t.nc;
    if (t.closed_cols == nc - 1 && t.closed_rows == nr - 1) {
      last_cell(t);
    } else if (t.closed_rows == nr - 1) {
      const int r = first_open(t.row_cap, nr);
      serve_line(t, w.rows, false, r, [&] { return t.row_cap[r] != 0 && t.closed_cols < nc; });
    } else {
      const int c = first_open(t.col_dem, nc);
      serve_line(t, w.cols, true, c, [&] { return t.col_dem[c] != 0 && t.closed_rows < nr; });
    }
  }

  static void serve(Transport &t, Work &w) {
    if (t.supply != t.demand) return;
    bool first = true;
    int gone_row = -1; /* the lines that the last allocation closed */
    int gone_col = -1;
    while (two_by_two_open(t)) {
      if (first) {
        scan_first_two(t, w.rows, w.cols, w.orow, w.ocol);
        buffer_first_two(w.rows, w.orow);
        buffer_first_two(w.cols, w.ocol);
        first = false;
      }
      int cr;
      int cc;
      if (!choose(w, gone_row, gone_col, cr, cc)) return;
      const int closed = take_cell(t, w, cr, cc);
      gone_row = (closed & CLOSED_ROW) ? cr : -1;
      gone_col = (closed & CLOSED_COL) ? cc : -1;
    }
    finish(t, w);
  }
};

/* Vogel with penalties on columns only; totals may differ. */
struct ModifiedVogel {
  static int rows(const Transport &) { return 1; }
  static int cols(const Transport &) { return 2; }

  /* The open column with the largest penalty, the last on ties; -1 when
   * there is none with a usable cell. */
  static int choose(Work &w, int gone_row) {
    double best = -DBL_MAX;
    const int cc = largest_penalty(w.cols, w.ocol, gone_row, best);
    return cc >= 0 && w.cols.pos[cc] >= 0 ? cc : -1;
  }

  /* Unlike Vogel's end phases, these stop when either total runs out, and
   * a one-column phase is tested first. */
  static void finish(Transport &t, Work &w) {
    if (t.supply == 0 || t.demand == 0) return;
    const int nr = t.nr;
    const int nc = t.nc;
    auto more = [&] {
      return t.supply != 0 && t.demand != 0 && t.closed_rows < nr && t.closed_cols < nc;
    };
    if (t.closed_cols == nc - 1) {
      if (t.closed_rows == nr - 1) {
        last_cell(t);
      } else {
        serve_line(t, w.cols, true, first_open(t.col_dem, nc), more);
      }
    } else {
      serve_line(t, w.rows, false, first_open(t.row_cap, nr), more);
    }
  }

  static void serve(Transport &t, Work &w) {
    bool first = true;
    int gone_row = -1; /* the row that the last allocation closed */
    while (two_by_two_open(t)) {
      if (first) {
        for (int k = 0; k < w.ocol.n; ++k) settle(w.cols, w.ocol.at[k], true);
        first = false;
      }
      const int cc = choose(w, gone_row);
      if (cc < 0) return;
      const int cr = w.cols.pos[cc];
      const int closed = take_cell(t, w, cr, cc);
      gone_row = (closed & CLOSED_ROW) ? cr : -1;
    }
    finish(t, w);
  }
};

/* The cheapest open cell of the whole matrix, searched row by row without
 * resetting the minimum, is the last cell in that order holding the
 * smallest cost: the highest row holding it, at the highest column of that
 * row holding it.  From the first cell of each line in the `<=` order that
 * is, with rows as lines, the smallest first cost in the highest row; with
 * columns as lines, the smallest first cost in the highest row, then in the
 * highest column.  The lines are the shorter side, which keeps the search of
 * every step short. */
struct MatrixMinimum {
  static bool by_col(const Transport &t) { return t.nc <= t.nr; }
  static int rows(const Transport &t) { return by_col(t) ? 0 : 2; }
  static int cols(const Transport &t) { return by_col(t) ? 2 : 0; }

  /* The line holding the cheapest open cell, and that cell's index in it;
   * false when no open cell is usable.  The direction is a template
   * argument: as a run-time flag it cost the whole heuristic 15% on
   * 500 x 500 problems. */
  template <bool by_col>
  static bool choose(Lines &l, const OpenList &lines, int gone, int &bi, int &bj) {
    double best = DBL_MAX;
    bi = -1;
    bj = -1;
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
    return bi >= 0;
  }

  static void serve(Transport &t, Work &w) {
    const bool cols = by_col(t);
    Lines &l = cols ? w.cols : w.rows;
    const OpenList &lines = cols ? w.ocol : w.orow;
    bool first = true;
    int gone = -1; /* the cell of every line that the last allocation closed */
    while (t.supply != 0 && t.demand != 0 && t.closed_cols < t.nc && t.closed_rows < t.nr) {
      if (first) {
        for (int k = 0; k < lines.n; ++k) settle(l, lines.at[k], false);
        first = false;
      }
      int bi;
      int bj;
      if (!(cols ? choose<true>(l, lines, gone, bi, bj) : choose<false>(l, lines, gone, bi, bj))) return;
      const int r = cols ? bj : bi;
      const int c = cols ? bi : bj;
      const int closed = take_cell(t, w, r, c);
      gone = -1;
      if (cols && (closed & CLOSED_ROW)) gone = r;
      if (!cols && (closed & CLOSED_COL)) gone = c;
    }
  }
};

/* Columns in index order, each from its cheapest open rows. */
struct ColumnMinimum {
  static int rows(const Transport &) { return 0; }
  static int cols(const Transport &) { return 1; }

  static void serve(Transport &t, Work &w) {
    int j = 0;
    while (t.closed_cols < t.nc && j < t.nc && t.closed_rows < t.nr) {
      if (t.col_dem[j] == 0) {
        ++j;
        continue;
      }
      settle(w.cols, j, false);
      const int r = w.cols.pos[j];
      if (r < 0) return;
      /* The column stays current only while rows close under it. */
      if (take_cell(t, w, r, j) & CLOSED_COL) ++j;
    }
  }
};

} // namespace

/* ---- Entries -------------------------------------------------------------- */

void c_VAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  run<Vogel>("c_VAM", alloc, cost, row_cap, col_dem, *nrow, *ncol);
}

void c_modifVAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  run<ModifiedVogel>("c_modifVAM", alloc, cost, row_cap, col_dem, *nrow, *ncol);
}

void c_matmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  run<MatrixMinimum>("c_matmin", alloc, cost, row_cap, col_dem, *nrow, *ncol);
}

void c_colmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  run<ColumnMinimum>("c_colmin", alloc, cost, row_cap, col_dem, *nrow, *ncol);
}
