// Plain versions of the four transportation heuristics, for the benchmark
// only: each follows the heuristic's steps as written, with a full rescan of
// the open cells in every pass, so that the package's kernels are compared
// compiled against compiled. Same argument list as the package's entries,
// so the same .C call serves both. The results must be identical.
#include <cfloat>
#include <vector>

namespace {

// Works directly on the caller's arrays: cap and dem are used up in place, and a count of 0 marks
// a closed line. closed_r and closed_c must match the number of zero entries, because the loops
// below end on them rather than rescanning the counts.
struct Problem {
  int *alloc, *cap, *dem;
  const double *cost;
  int nrow, ncol;
  int closed_r = 0, closed_c = 0;
  int rem_s = 0, rem_d = 0;

  // Costs are stored by column: with nrow 3, cell (1, 2) is entry 2 * 3 + 1 = 7.
  double at(int r, int c) const { return cost[(long) c * nrow + r]; }

  // Gives the cell the smaller of the two counts and closes at least one line, so loops that call
  // it on open lines make progress. With capacity 5 and demand 3 the cell gets 3, the column
  // closes and the row keeps 2.
  void allocate(int r, int c) {
    int a = cap[r] < dem[c] ? cap[r] : dem[c];
    alloc[c * nrow + r] = a;
    rem_s -= a;
    rem_d -= a;
    // Equal counts close both lines at once, so both counters must move.
    if (cap[r] == dem[c]) {
      cap[r] = 0;
      dem[c] = 0;
      closed_r++;
      closed_c++;
    } else if (cap[r] > dem[c]) {
      cap[r] -= a;
      dem[c] = 0;
      closed_c++;
    } else {
      dem[c] -= a;
      cap[r] = 0;
      closed_r++;
    }
  }

  int first_open_row() const {
    for (int r = 0; r < nrow; r++) if (cap[r] != 0) return r;
    return -1;
  }
  int first_open_col() const {
    for (int c = 0; c < ncol; c++) if (dem[c] != 0) return c;
    return -1;
  }
  // Cheapest open cell of a line; ties go to the highest index.
  int cheapest_in_row(int r) const {
    // Starting from DBL_MAX, a NaN or infinite cost fails the test, so -1 means that no open cell
    // has a usable cost.
    double best = DBL_MAX;
    int pos = -1;
    for (int c = 0; c < ncol; c++)
      if (dem[c] != 0 && at(r, c) <= best) { best = at(r, c); pos = c; }
    return pos;
  }
  int cheapest_in_col(int c) const {
    double best = DBL_MAX;
    int pos = -1;
    for (int r = 0; r < nrow; r++)
      if (cap[r] != 0 && at(r, c) <= best) { best = at(r, c); pos = r; }
    return pos;
  }
};

// Lines that start at 0 count as closed from the outset. The two counts touch separate fields, so
// dem_first changes only the order of the reads, not the result.
Problem make(int *alloc, double *cost, int *cap, int *dem, int *nrow, int *ncol, bool dem_first) {
  Problem p{alloc, cap, dem, cost, *nrow, *ncol};
  auto count_dem = [&] {
    for (int c = 0; c < p.ncol; c++) { p.rem_d += dem[c]; if (dem[c] == 0) p.closed_c++; }
  };
  auto count_cap = [&] {
    for (int r = 0; r < p.nrow; r++) { p.rem_s += cap[r]; if (cap[r] == 0) p.closed_r++; }
  };
  if (dem_first) { count_dem(); count_cap(); } else { count_cap(); count_dem(); }
  return p;
}

} // namespace

extern "C" {

void plain_vam(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Problem p = make(alloc, cost, row_cap, col_dem, nrow, ncol, true);
  // Unequal totals end the call before alloc is touched.
  if (p.rem_s != p.rem_d) return;
  std::vector<double> r1(p.nrow), r2(p.nrow), c1(p.ncol), c2(p.ncol);
  std::vector<int> rpos(p.nrow), cpos(p.ncol);
  // A penalty needs two costs per line, hence at least two open rows and two open columns.
  while (p.rem_s != 0 && p.rem_d != 0 && p.closed_r < p.nrow - 1 && p.closed_c < p.ncol - 1) {
    for (int r = 0; r < p.nrow; r++) { r1[r] = r2[r] = DBL_MAX; rpos[r] = -1; }
    for (int c = 0; c < p.ncol; c++) { c1[c] = c2[c] = DBL_MAX; cpos[c] = -1; }
    for (int o = 0; o < p.ncol; o++) {
      if (col_dem[o] == 0) continue;
      for (int t = 0; t < p.nrow; t++) {
        if (row_cap[t] == 0) continue;
        double u = p.at(t, o);
        // An equal cost pushes the old smallest into second place: costs 4, 7, 4 end as 4 and 4
        // with the position on the last, a penalty of 0.
        if (u <= r1[t]) { r2[t] = r1[t]; r1[t] = u; rpos[t] = o; }
        else if (u <= r2[t]) r2[t] = u;
        if (u <= c1[o]) { c2[o] = c1[o]; c1[o] = u; cpos[o] = t; }
        else if (u <= c2[o]) c2[o] = u;
      }
    }
    // Starting at 0 with >= lets a zero penalty win. Rows are compared after columns, so a row
    // takes an equal penalty.
    double best = 0.0;
    int br = -1, bc = -1;
    for (int o = 0; o < p.ncol; o++)
      if (col_dem[o] != 0 && c2[o] - c1[o] >= best) { best = c2[o] - c1[o]; br = cpos[o]; bc = o; }
    for (int t = 0; t < p.nrow; t++)
      if (row_cap[t] != 0 && r2[t] - r1[t] >= best) { best = r2[t] - r1[t]; br = t; bc = rpos[t]; }
    if (br < 0 || bc < 0) return;
    p.allocate(br, bc);
  }
  if (p.closed_c == p.ncol - 1 && p.closed_r == p.nrow - 1) {
    int c = p.first_open_col(), r = p.first_open_row();
    // With equal totals, the last row and column hold the same amount, so the demand can be
    // written without taking a minimum.
    alloc[c * p.nrow + r] = col_dem[c];
    col_dem[c] = 0;
    row_cap[r] = 0;
  } else if (p.closed_r == p.nrow - 1) {
    int r = p.first_open_row();
    while (p.closed_c < p.ncol) {
      int c = p.cheapest_in_row(r);
      if (c < 0) return;
      p.allocate(r, c);
    }
  } else {
    int c = p.first_open_col();
    // No column is open here when all counts were 0 from the start.
    if (c < 0) return;
    while (p.closed_r < p.nrow) {
      int r = p.cheapest_in_col(c);
      if (r < 0) return;
      p.allocate(r, c);
    }
  }
}

void plain_modifvam(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Problem p = make(alloc, cost, row_cap, col_dem, nrow, ncol, false);
  std::vector<double> c1(p.ncol), c2(p.ncol);
  std::vector<int> cpos(p.ncol);
  while (p.rem_s != 0 && p.rem_d != 0 && p.closed_r < p.nrow - 1 && p.closed_c < p.ncol - 1) {
    for (int c = 0; c < p.ncol; c++) {
      c1[c] = c2[c] = DBL_MAX;
      cpos[c] = -1;
      if (col_dem[c] == 0) continue;
      for (int r = 0; r < p.nrow; r++) {
        if (row_cap[r] == 0) continue;
        double v = p.at(r, c);
        if (v <= c1[c]) { c2[c] = c1[c]; c1[c] = v; cpos[c] = r; }
        else if (v <= c2[c]) c2[c] = v;
      }
    }
    // Only columns compete here, and the last one wins a tie.
    double best = -DBL_MAX;
    int bc = -1;
    for (int c = 0; c < p.ncol; c++)
      if (col_dem[c] != 0 && c2[c] - c1[c] >= best) { best = c2[c] - c1[c]; bc = c; }
    if (bc < 0 || cpos[bc] < 0) return;
    p.allocate(cpos[bc], bc);
  }
  // Totals may differ in this variant, so one side can run out first: capacities of 10 against
  // demands of 6 leave 4 in row_cap.
  if (p.rem_s == 0 || p.rem_d == 0) return;
  if (p.closed_c == p.ncol - 1) {
    int c = p.first_open_col();
    if (p.closed_r == p.nrow - 1) {
      p.allocate(p.first_open_row(), c);
      return;
    }
    // Testing both totals stops the loop once the rows are used up, even if the column still has
    // demand left.
    while (p.rem_s != 0 && p.rem_d != 0 && p.closed_r < p.nrow && p.closed_c < p.ncol) {
      int r = p.cheapest_in_col(c);
      if (r < 0) return;
      p.allocate(r, c);
    }
  } else {
    int r = p.first_open_row();
    if (r < 0) return;
    while (p.rem_s != 0 && p.rem_d != 0 && p.closed_r < p.nrow && p.closed_c < p.ncol) {
      int c = p.cheapest_in_row(r);
      if (c < 0) return;
      p.allocate(r, c);
    }
  }
}

// The search runs in storage order (column by column) instead of row by
// row; the tie rule is kept: among equal costs the highest row wins, and
// within it the highest column, exactly as in a row-by-row scan.
void plain_matmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Problem p = make(alloc, cost, row_cap, col_dem, nrow, ncol, false);
  // No penalties are needed, so this single loop runs down to the last open line without an end
  // phase.
  while (p.rem_s != 0 && p.rem_d != 0 && p.closed_c < p.ncol && p.closed_r < p.nrow) {
    double best = DBL_MAX;
    int br = -1, bc = -1;
    for (int c = 0; c < p.ncol; c++) {
      if (col_dem[c] == 0) continue;
      for (int r = 0; r < p.nrow; r++) {
        if (row_cap[r] == 0) continue;
        double v = p.at(r, c);
        // With equal costs at (2, 0) and (1, 3), row 2 is met first and stays, since 1 >= 2 fails;
        // an equal cost at (2, 3) would replace it, being in the same row but a later column.
        if (v < best || (v == best && r >= br)) { best = v; br = r; bc = c; }
      }
    }
    if (br < 0) return;
    p.allocate(br, bc);
  }
}

void plain_colmin(int *alloc, double *cost, int *row_cap, int *col_dem, int *nrow, int *ncol) {
  Problem p = make(alloc, cost, row_cap, col_dem, nrow, ncol, false);
  int j = 0;
  while (p.closed_c < p.ncol && j < p.ncol && p.closed_r < p.nrow) {
    if (col_dem[j] == 0) { j++; continue; }
    int r = p.cheapest_in_col(j);
    // A column with demand but no usable cost ends the whole call, so later columns are not
    // served.
    if (r < 0) return;
    int before = p.closed_c;
    p.allocate(r, j);
    // Demand 5 against rows of 3 and 4, the 3 being cheaper: the first pass gives 3 and stays on
    // the column, the second gives 2, closes it and moves on.
    if (p.closed_c > before) j++;
  }
}

} // extern "C"
