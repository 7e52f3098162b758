// The allocation heuristics as the package computed them before their line
// orders: top two of each line kept between passes, a line rescanned in full
// whenever its first or second cell closes. Kept for the benchmark, which
// times the package against it ("no slower than before") and checks that
// both give identical results. Same argument list as the package's entries.
#include <cfloat>
#include <cstddef>
#include <cstdlib>
#include <cstring>

/* ---- Allocation by transportation heuristics ---------------------------- */
/* prev_VAM, prev_modifVAM, prev_matmin, prev_colmin.  Rows are donors with capacities,
 * columns recipients with demands; a line is open while its count is not 0.
 * Every search is a running minimum from DBL_MAX that accepts ties, so a
 * NaN or +Inf cost is never chosen.  A line that must be served but holds
 * no other open cost ends the call: what was allocated stays, the rest is
 * left in row_cap and col_dem.  No NaN or +Inf cell is ever allocated. */

namespace {

template <class T>
T *scratch_new(size_t count) {
  return static_cast<T *>(std::malloc((count ? count : 1) * sizeof(T)));
}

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
  int *row_cap, *col_dem;
  int nr, nc;
  int closed_rows, closed_cols;
  int supply, demand; /* remaining totals */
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
  t.closed_rows = t.closed_cols = 0;
  t.supply = t.demand = 0;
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
  const int cap = t.row_cap[r], dem = t.col_dem[c];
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

/* Cheapest open row of column c (the last of equal costs), or -1. */
int cheapest_in_col(const Transport &t, int c) {
  const double *col = t.cost + c * t.nr;
  double best = DBL_MAX;
  int at = -1;
  for (int r = 0; r < t.nr; ++r)
    if (t.row_cap[r] != 0 && col[r] <= best) {
      best = col[r];
      at = r;
    }
  return at;
}

/* Cheapest open column of row r (the last of equal costs), or -1. */
int cheapest_in_row(const Transport &t, int r) {
  double best = DBL_MAX;
  int at = -1;
  for (int c = 0; c < t.nc; ++c)
    if (t.col_dem[c] != 0 && t.cost[c * t.nr + r] <= best) {
      best = t.cost[c * t.nr + r];
      at = c;
    }
  return at;
}

int first_open(const int *count, int n) {
  for (int i = 0; i < n; ++i)
    if (count[i] != 0) return i;
  return -1;
}

/* The single open row and column get what is left, unless their cell has no
 * usable cost. */
void last_cell(Transport &t) {
  const int r = first_open(t.row_cap, t.nr), c = first_open(t.col_dem, t.nc);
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
  for (int i = 0; i < n; ++i)
    if (count[i] != 0) l.at[l.n++] = i;
}

void open_remove(OpenList &l, int x) {
  int lo = 0, hi = l.n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (l.at[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  if (lo < l.n && l.at[lo] == x) {
    std::memmove(l.at + lo, l.at + lo + 1, static_cast<size_t>(l.n - lo - 1) * sizeof(int));
    --l.n;
  }
}

/* Smallest and second-smallest open cost of every line of one direction,
 * kept between passes instead of rescanning all open cells each time.  The
 * values are those of the `<=` updates in ascending order from DBL_MAX: pos
 * is the last cell holding the smallest, and pos2 a cell holding the second
 * (-1 while it is still the start value).  Every other open cost is at least
 * s2, so losing any cell but pos or pos2 changes nothing; losing one of them
 * marks the line stale, and it is rescanned before its penalty is next read. */
struct Least {
  double *s1, *s2;
  int *pos, *pos2;
  unsigned char *stale;
};

bool least_new(Least &l, int n) {
  l.s1 = scratch_new<double>(n);
  l.s2 = scratch_new<double>(n);
  l.pos = scratch_new<int>(n);
  l.pos2 = scratch_new<int>(n);
  l.stale = scratch_new<unsigned char>(n);
  return l.s1 && l.s2 && l.pos && l.pos2 && l.stale;
}

void least_free(Least &l) {
  std::free(l.s1);
  std::free(l.s2);
  std::free(l.pos);
  std::free(l.pos2);
  std::free(l.stale);
}

inline void least_reset(Least &l, int i) {
  l.s1[i] = l.s2[i] = DBL_MAX;
  l.pos[i] = l.pos2[i] = -1;
  l.stale[i] = 0;
}

/* One `<=` update: an equal cost takes the first place, pushing the old
 * smallest to second; NaN and +Inf pass neither test. */
inline void least_take(Least &l, int i, double u, int at) {
  if (u <= l.s1[i]) {
    l.s2[i] = l.s1[i];
    l.pos2[i] = l.pos[i];
    l.s1[i] = u;
    l.pos[i] = at;
  } else if (u <= l.s2[i]) {
    l.s2[i] = u;
    l.pos2[i] = at;
  }
}

/* Lines that held the closed line's cell in first or second place. */
void least_mark(Least &l, const OpenList &lines, int closed) {
  for (int k = 0; k < lines.n; ++k) {
    const int i = lines.at[k];
    if (l.pos[i] == closed || l.pos2[i] == closed) l.stale[i] = 1;
  }
}

void rescan_col(const Transport &t, Least &cols, const OpenList &rows, int c) {
  const double *col = t.cost + c * t.nr;
  least_reset(cols, c);
  for (int k = 0; k < rows.n; ++k) least_take(cols, c, col[rows.at[k]], rows.at[k]);
}

void rescan_row(const Transport &t, Least &rows, const OpenList &cols, int r) {
  least_reset(rows, r);
  for (int k = 0; k < cols.n; ++k) least_take(rows, r, t.cost[cols.at[k] * t.nr + r], cols.at[k]);
}

} // namespace

extern "C" void prev_VAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  const int nr = t.nr, nc = t.nc;
  Least rows, cols;
  OpenList orow = {scratch_new<int>(nr), 0}, ocol = {scratch_new<int>(nc), 0};
  const bool got_rows = least_new(rows, nr), got_cols = least_new(cols, nc);
  if (!got_rows || !got_cols || !orow.at || !ocol.at) {
    least_free(rows), least_free(cols), std::free(orow.at), std::free(ocol.at);
    return;
  }

  count_cols(t);
  count_rows(t);
  bool stuck = t.supply != t.demand;
  open_init(orow, row_cap, nr);
  open_init(ocol, col_dem, nc);

  /* The first pass scans every open cell; later passes rescan stale lines. */
  bool first = true;
  while (!stuck && t.supply != 0 && t.demand != 0 && t.closed_rows < nr - 1 &&
         t.closed_cols < nc - 1) {
    if (first) {
      for (int k = 0; k < orow.n; ++k) least_reset(rows, orow.at[k]);
      for (int k = 0; k < ocol.n; ++k) {
        const int o = ocol.at[k];
        const double *col = cost + o * nr;
        least_reset(cols, o);
        for (int q = 0; q < orow.n; ++q) {
          const int s = orow.at[q];
          least_take(rows, s, col[s], o);
          least_take(cols, o, col[s], s);
        }
      }
      first = false;
    }
    /* Largest penalty; on equal penalties the line met last wins, so rows
     * beat columns. */
    double best = 0.0;
    int cr = -1, cc = -1;
    for (int k = 0; k < ocol.n; ++k) {
      const int o = ocol.at[k];
      if (cols.stale[o]) rescan_col(t, cols, orow, o);
      if (cols.s2[o] - cols.s1[o] >= best) best = cols.s2[o] - cols.s1[o], cr = cols.pos[o], cc = o;
    }
    for (int k = 0; k < orow.n; ++k) {
      const int s = orow.at[k];
      if (rows.stale[s]) rescan_row(t, rows, ocol, s);
      if (rows.s2[s] - rows.s1[s] >= best) best = rows.s2[s] - rows.s1[s], cr = s, cc = rows.pos[s];
    }
    if (cr < 0 || cc < 0) {
      stuck = true;
      break;
    }
    const int closed = allot(t, cr, cc);
    if (closed & CLOSED_ROW) open_remove(orow, cr);
    if (closed & CLOSED_COL) open_remove(ocol, cc);
    if (closed & CLOSED_ROW) least_mark(cols, ocol, cr);
    if (closed & CLOSED_COL) least_mark(rows, orow, cc);
  }

  if (!stuck) {
    if (t.closed_cols == nc - 1 && t.closed_rows == nr - 1) {
      last_cell(t);
    } else if (t.closed_rows == nr - 1) {
      const int r = first_open(row_cap, nr);
      while (r >= 0 && row_cap[r] != 0 && t.closed_cols < nc) {
        const int c = cheapest_in_row(t, r);
        if (c < 0) break;
        allot(t, r, c);
      }
    } else {
      const int c = first_open(col_dem, nc);
      while (c >= 0 && col_dem[c] != 0 && t.closed_rows < nr) {
        const int r = cheapest_in_col(t, c);
        if (r < 0) break;
        allot(t, r, c);
      }
    }
  }
  least_free(rows), least_free(cols), std::free(orow.at), std::free(ocol.at);
}

extern "C" void prev_modifVAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  const int nr = t.nr, nc = t.nc;
  Least cols;
  OpenList orow = {scratch_new<int>(nr), 0}, ocol = {scratch_new<int>(nc), 0};
  if (!least_new(cols, nc) || !orow.at || !ocol.at) {
    least_free(cols), std::free(orow.at), std::free(ocol.at);
    return;
  }

  count_rows(t);
  count_cols(t);
  open_init(orow, row_cap, nr);
  open_init(ocol, col_dem, nc);
  for (int k = 0; k < ocol.n; ++k) cols.stale[ocol.at[k]] = 1;
  bool stuck = false;

  while (t.supply != 0 && t.demand != 0 && t.closed_rows < nr - 1 && t.closed_cols < nc - 1) {
    double best = -DBL_MAX;
    int cc = -1;
    for (int k = 0; k < ocol.n; ++k) {
      const int c = ocol.at[k];
      if (cols.stale[c]) rescan_col(t, cols, orow, c);
      if (cols.s2[c] - cols.s1[c] >= best) best = cols.s2[c] - cols.s1[c], cc = c;
    }
    if (cc < 0 || cols.pos[cc] < 0) {
      stuck = true;
      break;
    }
    const int cr = cols.pos[cc];
    const int closed = allot(t, cr, cc);
    if (closed & CLOSED_ROW) open_remove(orow, cr);
    if (closed & CLOSED_COL) open_remove(ocol, cc);
    if (closed & CLOSED_ROW) least_mark(cols, ocol, cr);
  }

  if (!stuck && t.supply != 0 && t.demand != 0) {
    if (t.closed_cols == nc - 1) {
      const int c = first_open(col_dem, nc);
      if (t.closed_rows == nr - 1) {
        last_cell(t);
      } else {
        while (c >= 0 && t.supply != 0 && t.demand != 0 && t.closed_rows < nr &&
               t.closed_cols < nc) {
          const int r = cheapest_in_col(t, c);
          if (r < 0) break;
          allot(t, r, c);
        }
      }
    } else {
      const int r = first_open(row_cap, nr);
      while (r >= 0 && t.supply != 0 && t.demand != 0 && t.closed_rows < nr &&
             t.closed_cols < nc) {
        const int c = cheapest_in_row(t, r);
        if (c < 0) break;
        allot(t, r, c);
      }
    }
  }
  least_free(cols), std::free(orow.at), std::free(ocol.at);
}

/* The cheapest open cell of the whole matrix, searched row by row without
 * resetting the minimum, is the last cell in that order holding the
 * smallest cost: the last row whose own minimum equals it, at the last
 * column holding that row's minimum.  So each open row keeps its minimum
 * and position, and only rows whose position column has closed rescan. */
extern "C" void prev_matmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  const int nr = t.nr, nc = t.nc;
  double *m = scratch_new<double>(nr);
  int *at = scratch_new<int>(nr);
  OpenList orow = {scratch_new<int>(nr), 0}, ocol = {scratch_new<int>(nc), 0};
  if (!m || !at || !orow.at || !ocol.at) {
    std::free(m), std::free(at), std::free(orow.at), std::free(ocol.at);
    return;
  }

  count_rows(t);
  count_cols(t);
  open_init(orow, row_cap, nr);
  open_init(ocol, col_dem, nc);
  if (t.supply != 0 && t.demand != 0 && t.closed_cols < nc && t.closed_rows < nr) {
    /* Column by column: each row still sees its cells in ascending order. */
    for (int k = 0; k < orow.n; ++k) m[orow.at[k]] = DBL_MAX, at[orow.at[k]] = -1;
    for (int k = 0; k < ocol.n; ++k) {
      const int c = ocol.at[k];
      const double *col = cost + c * nr;
      for (int q = 0; q < orow.n; ++q) {
        const int r = orow.at[q];
        if (col[r] <= m[r]) m[r] = col[r], at[r] = c;
      }
    }
  }
  while (t.supply != 0 && t.demand != 0 && t.closed_cols < nc && t.closed_rows < nr) {
    double best = DBL_MAX;
    int br = -1;
    for (int k = 0; k < orow.n; ++k) {
      const int r = orow.at[k];
      if (at[r] == -2) {
        m[r] = DBL_MAX, at[r] = -1;
        for (int q = 0; q < ocol.n; ++q) {
          const double u = cost[ocol.at[q] * nr + r];
          if (u <= m[r]) m[r] = u, at[r] = ocol.at[q];
        }
      }
      if (at[r] >= 0 && m[r] <= best) best = m[r], br = r;
    }
    if (br < 0) break;
    const int bc = at[br];
    const int closed = allot(t, br, bc);
    if (closed & CLOSED_ROW) open_remove(orow, br);
    if (closed & CLOSED_COL) {
      open_remove(ocol, bc);
      for (int k = 0; k < orow.n; ++k)
        if (at[orow.at[k]] == bc) at[orow.at[k]] = -2; /* stale */
    }
  }
  std::free(m), std::free(at), std::free(orow.at), std::free(ocol.at);
}

extern "C" void prev_colmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  const int nr = t.nr, nc = t.nc;
  for (int r = 0; r < nr; ++r)
    if (row_cap[r] == 0) ++t.closed_rows;
  for (int c = 0; c < nc; ++c)
    if (col_dem[c] == 0) ++t.closed_cols;
  int j = 0;
  while (t.closed_cols < nc && j < nc && t.closed_rows < nr) {
    if (col_dem[j] == 0) {
      ++j;
      continue;
    }
    const int r = cheapest_in_col(t, j);
    if (r < 0) break;
    /* The column stays current only while rows close under it. */
    if (allot(t, r, j) & CLOSED_COL) ++j;
  }
}
