/* Donor matching and allocation. */
#include "zelbrant.h"

/* ---- Value transfer and nearest-available-donor matching ---------------- */

void c_impute_NN_HD(double *, int *, int *, int *, int *, int *) {}
void c_match_d_r(int *, double *, int *, double *, int *, int *) {}

/* ---- end of value transfer and matching --------------------------------- */




/* ---- Allocation by transportation heuristics ---------------------------- */
/* c_VAM, c_modifVAM, c_matmin, c_colmin.  Rows are donors with capacities,
 * columns recipients with demands; a line is open while its count is not 0.
 * Every search is a running minimum from DBL_MAX that accepts ties, so a
 * NaN or +Inf cost is never chosen.  A line that must be served but holds
 * no other open cost ends the call: what was allocated stays, the rest is
 * left in row_cap and col_dem.  No NaN or +Inf cell is ever allocated. */

#include <cfloat>
#include "scratch.h"

namespace {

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

/* Two smallest costs of a line under the `<=` updates: the later of equal
 * smallest costs holds the position and the earlier becomes second. */
inline void take(double u, int at, double &s1, double &s2, int &pos) {
  if (u <= s1) {
    s2 = s1;
    s1 = u;
    pos = at;
  } else if (u <= s2) {
    s2 = u;
  }
}

} // namespace

void c_VAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  const int nr = t.nr, nc = t.nc;
  double *cs1 = scratch_new<double>(nc), *cs2 = scratch_new<double>(nc);
  double *rs1 = scratch_new<double>(nr), *rs2 = scratch_new<double>(nr);
  int *cpos = scratch_new<int>(nc), *rpos = scratch_new<int>(nr);
  if (!cs1 || !cs2 || !rs1 || !rs2 || !cpos || !rpos) {
    std::free(cs1), std::free(cs2), std::free(rs1), std::free(rs2), std::free(cpos), std::free(rpos);
    zelbrant::scratch_failed("c_VAM");
  }

  count_cols(t);
  count_rows(t);
  bool stuck = t.supply != t.demand;

  while (!stuck && t.supply != 0 && t.demand != 0 && t.closed_rows < nr - 1 &&
         t.closed_cols < nc - 1) {
    for (int c = 0; c < nc; ++c) cs1[c] = cs2[c] = DBL_MAX, cpos[c] = -1;
    for (int r = 0; r < nr; ++r) rs1[r] = rs2[r] = DBL_MAX, rpos[r] = -1;
    for (int o = 0; o < nc; ++o) {
      if (col_dem[o] == 0) continue;
      for (int s = 0; s < nr; ++s) {
        if (row_cap[s] == 0) continue;
        const double u = cost[o * nr + s];
        take(u, o, rs1[s], rs2[s], rpos[s]);
        take(u, s, cs1[o], cs2[o], cpos[o]);
      }
    }
    /* Largest penalty; on equal penalties the line met last wins, so rows
     * beat columns. */
    double best = 0.0;
    int cr = -1, cc = -1;
    for (int o = 0; o < nc; ++o)
      if (col_dem[o] != 0 && cs2[o] - cs1[o] >= best) best = cs2[o] - cs1[o], cr = cpos[o], cc = o;
    for (int s = 0; s < nr; ++s)
      if (row_cap[s] != 0 && rs2[s] - rs1[s] >= best) best = rs2[s] - rs1[s], cr = s, cc = rpos[s];
    if (cr < 0 || cc < 0) stuck = true;
    else allot(t, cr, cc);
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
  std::free(cs1), std::free(cs2), std::free(rs1), std::free(rs2), std::free(cpos), std::free(rpos);
}

void c_modifVAM(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  const int nr = t.nr, nc = t.nc;
  double *s1 = scratch_new<double>(nc), *s2 = scratch_new<double>(nc);
  int *pos = scratch_new<int>(nc);
  if (!s1 || !s2 || !pos) {
    std::free(s1), std::free(s2), std::free(pos);
    zelbrant::scratch_failed("c_modifVAM");
  }

  count_rows(t);
  count_cols(t);
  bool stuck = false;

  while (t.supply != 0 && t.demand != 0 && t.closed_rows < nr - 1 && t.closed_cols < nc - 1) {
    for (int c = 0; c < nc; ++c) {
      s1[c] = s2[c] = DBL_MAX, pos[c] = -1;
      if (col_dem[c] == 0) continue;
      for (int r = 0; r < nr; ++r)
        if (row_cap[r] != 0) take(cost[c * nr + r], r, s1[c], s2[c], pos[c]);
    }
    double best = -DBL_MAX;
    int cc = -1;
    for (int c = 0; c < nc; ++c)
      if (col_dem[c] != 0 && s2[c] - s1[c] >= best) best = s2[c] - s1[c], cc = c;
    if (cc < 0 || pos[cc] < 0) {
      stuck = true;
      break;
    }
    allot(t, pos[cc], cc);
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
  std::free(s1), std::free(s2), std::free(pos);
}

void c_matmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Transport t = transport(alloc, cost, row_cap, col_dem, *nrow, *ncol);
  const int nr = t.nr, nc = t.nc;
  count_rows(t);
  count_cols(t);
  while (t.supply != 0 && t.demand != 0 && t.closed_cols < nc && t.closed_rows < nr) {
    /* Row by row without resetting the minimum: the last of equal costs
     * in that order wins. */
    double best = DBL_MAX;
    int br = -1, bc = -1;
    for (int r = 0; r < nr; ++r) {
      if (row_cap[r] == 0) continue;
      for (int c = 0; c < nc; ++c)
        if (col_dem[c] != 0 && cost[c * nr + r] <= best) best = cost[c * nr + r], br = r, bc = c;
    }
    if (br < 0) break;
    allot(t, br, bc);
  }
}

void c_colmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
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
