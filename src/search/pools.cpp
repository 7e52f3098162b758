/* The layout of the donor pools (R/pools.R): the missing pattern of every
 * row (pattern_ids_c), the distinct (class, pattern) pairs of the rows
 * (layout_pairs_c), the rows of each class (class_rows_c), and the parts:
 * which of a recipient's missing cells one donor gives, decided once per
 * class and missing pattern from the patterns present in the class
 * (parts_c, called by pool_layout()). The first three read the missing
 * rows of each variable and the class of each row, and hold scratch in
 * proportion to the patterns, pairs and classes, not to the rows.
 *
 * A pattern whose variables some row of the class has all observed is one
 * part, today's pattern pool. Otherwise the part is the largest set of its
 * remaining variables that one row of the class observes (among equal sets
 * the one holding the earliest variable), then the next, until every
 * variable that some row of the class observes is covered; the variables
 * that none observes form a last part, whose pool is empty. The rule reads
 * only the patterns of the class itself, so the parts of a class do not
 * change when other classes are added or removed.
 *
 * Patterns are bit sets of 64-bit words. Memory: scratch of the call
 * (call_scratch(), R's) only; nothing with a destructor is alive, so an R
 * error may unwind any frame.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include "../shared.h"
#include "codes.h"

namespace zsearch {
namespace {

typedef uint64_t word;

inline int popcount(const word *a, int nw) {
  int c = 0;
  for (int w = 0; w < nw; ++w) c += __builtin_popcountll(a[w]);
  return c;
}

inline bool disjoint(const word *a, const word *b, int nw) {
  for (int w = 0; w < nw; ++w)
    if (a[w] & b[w]) return false;
  return true;
}

inline bool empty(const word *a, int nw) {
  for (int w = 0; w < nw; ++w)
    if (a[w]) return false;
  return true;
}

/* True when set `a` comes before `b` in variable order: the first variable
 * in which they differ is in `a`. */
inline bool earlier(const word *a, const word *b, int nw) {
  for (int w = 0; w < nw; ++w) {
    const word x = a[w] ^ b[w];
    if (x) return (a[w] & (x & (~x + 1))) != 0;
  }
  return false;
}

struct Parts {
  int nw;          /* words per set */
  const word *pat; /* np sets: the distinct row patterns */
  word *s, *best;  /* nw words each: scratch of the greedy cover */
};

/* The patterns of one class (`q` indices into pat, `nq` of them), sorted
 * by the number of missing variables, so that the rows missing least,
 * which give most patterns whole, are tried first. Counting sort, stable. */
void sort_by_missing(const Parts &P, int *q, int nq, int *tmp, int nv, int *count) {
  std::memset(count, 0, (nv + 2) * sizeof(int));
  for (int i = 0; i < nq; ++i) ++count[popcount(P.pat + (size_t)q[i] * P.nw, P.nw) + 1];
  for (int c = 1; c <= nv + 1; ++c) count[c] += count[c - 1];
  for (int i = 0; i < nq; ++i) tmp[count[popcount(P.pat + (size_t)q[i] * P.nw, P.nw)]++] = q[i];
  std::memcpy(q, tmp, nq * sizeof(int));
}

/* Writes the parts of pattern `p` after the single-part test failed into
 * `out` (sets of nw words) and returns their number. `obs`: the variables
 * some row of the class observes. */
int cover(const Parts &P, const word *p, const int *q, int nq, const word *obs, word *out) {
  const int nw = P.nw;
  word *rest = P.s;
  int k = 0;
  for (int w = 0; w < nw; ++w) rest[w] = p[w] & obs[w];
  while (!empty(rest, nw)) {
    int top = 0;
    for (int i = 0; i < nq; ++i) {
      const word *qi = P.pat + (size_t)q[i] * nw;
      word *cand = out + (size_t)k * nw;
      for (int w = 0; w < nw; ++w) cand[w] = rest[w] & ~qi[w];
      const int c = popcount(cand, nw);
      if (c > top || (c == top && c > 0 && earlier(cand, P.best, nw))) {
        top = c;
        std::memcpy(P.best, cand, nw * sizeof(word));
      }
    }
    std::memcpy(out + (size_t)k * nw, P.best, nw * sizeof(word));
    for (int w = 0; w < nw; ++w) rest[w] &= ~P.best[w];
    ++k;
  }
  word *last = out + (size_t)k * nw;
  for (int w = 0; w < nw; ++w) last[w] = p[w] & ~obs[w];
  if (!empty(last, nw)) ++k;
  return k;
}

/* The patterns as bit sets: row r of the np x nv logical matrix `lp` into
 * the nw words of bits + r * nw (zeroed by the caller). */
void pack(const int *lp, int np, int nv, int nw, word *bits) {
  for (int j = 0; j < nv; ++j)
    for (int r = 0; r < np; ++r)
      if (lp[r + (size_t)j * np] == 1) bits[(size_t)r * nw + j / 64] |= word(1) << (j % 64);
}

/* The variables that some pattern of `q` observes, within the nv of `full`. */
void observed(const Parts &P, const int *q, int nq, const word *full, word *obs) {
  for (int w = 0; w < P.nw; ++w) obs[w] = 0;
  for (int i = 0; i < nq; ++i)
    for (int w = 0; w < P.nw; ++w) obs[w] |= ~P.pat[(size_t)q[i] * P.nw + w] & full[w];
}

/* The parts of one pattern `p` whose class has the patterns `q` (sorted by
 * sort_by_missing()): 0 without a missing variable, 1 when one part fills
 * it (some row has it whole, or none observes any of it), -1 when it needs
 * the cover. */
int one_part(const Parts &P, const word *p, const int *q, int nq, const word *obs) {
  if (empty(p, P.nw)) return 0;
  if (disjoint(p, obs, P.nw)) return 1;
  for (int j = 0; j < nq; ++j)
    if (disjoint(p, P.pat + (size_t)q[j] * P.nw, P.nw)) return 1;
  return -1;
}

/* Scratch of the two passes over the classes. */
struct Classes {
  int nk, nv;
  const int *st, *pp; /* pairs of class k: pp[st[k] .. st[k + 1]), 1-based patterns */
  int *q, *tmp, *count;
  word *obs, *full;
};

/* First pass: nparts of every pair (-1 for those that need the cover).
 * Returns a bound on the parts of the cover. */
double decide(const Parts &P, const Classes &C, int *nparts) {
  double bound = 0;
  for (int k = 0; k < C.nk; ++k) {
    const int nq = C.st[k + 1] - C.st[k];
    for (int i = 0; i < nq; ++i) C.q[i] = C.pp[C.st[k] + i] - 1;
    sort_by_missing(P, C.q, nq, C.tmp, C.nv, C.count);
    observed(P, C.q, nq, C.full, C.obs);
    for (int i = C.st[k]; i < C.st[k + 1]; ++i) {
      const word *p = P.pat + (size_t)(C.pp[i] - 1) * P.nw;
      nparts[i] = one_part(P, p, C.q, nq, C.obs);
      if (nparts[i] < 0) bound += popcount(p, P.nw) + 1;
    }
  }
  return bound;
}

/* Second pass: the cover of every pair marked -1, its parts into `out`;
 * returns the number of parts written. */
size_t cover_all(const Parts &P, const Classes &C, int *nparts, word *out) {
  size_t used = 0;
  for (int k = 0; k < C.nk; ++k) {
    const int nq = C.st[k + 1] - C.st[k];
    bool any = false;
    for (int i = C.st[k]; i < C.st[k + 1] && !any; ++i) any = nparts[i] < 0;
    if (!any) continue;
    for (int i = 0; i < nq; ++i) C.q[i] = C.pp[C.st[k] + i] - 1;
    observed(P, C.q, nq, C.full, C.obs);
    for (int i = C.st[k]; i < C.st[k + 1]; ++i) {
      if (nparts[i] >= 0) continue;
      nparts[i] = cover(P, P.pat + (size_t)(C.pp[i] - 1) * P.nw, C.q, nq, C.obs, out + used * P.nw);
      used += nparts[i];
    }
  }
  return used;
}

} // namespace

using zelbrant::call_scratch;

/* `pat`: logical matrix of the np distinct missing patterns (rows) over the
 * imputed variables; `start`: 0-based offsets of each class's pairs in
 * `pid` (length classes + 1); `pid`: 1-based pattern of each distinct
 * (class, pattern) pair of the data, grouped by class. Returns list(n =
 * parts per pair: 0 for a pair without missing cells, 1 for one part, its
 * whole pattern; fill = logical matrix of the parts of the pairs with more
 * than one, pair after pair). */
SEXP parts_c(SEXP pat, SEXP start, SEXP pid) {
  if (!Rf_isLogical(pat) || !Rf_isMatrix(pat)) Rf_error("parts: `pat` must be a logical matrix");
  if (!Rf_isInteger(start) || !Rf_isInteger(pid)) Rf_error("parts: `start` and `pid` must be integer");
  const int np = Rf_nrows(pat), nv = Rf_ncols(pat);
  const int nk = LENGTH(start) - 1, npairs = LENGTH(pid);
  const int *st = INTEGER(start), *pp = INTEGER(pid);
  if (nk < 0 || st[0] != 0 || st[nk] != npairs) Rf_error("parts: `start` must cover `pid`");
  for (int k = 0; k < nk; ++k)
    if (st[k + 1] < st[k]) Rf_error("parts: `start` must be ascending");
  for (int i = 0; i < npairs; ++i)
    if (pp[i] < 1 || pp[i] > np) Rf_error("parts: pattern %d out of range", i + 1);

  Parts P;
  P.nw = nv > 0 ? (nv + 63) / 64 : 1;
  const int nw = P.nw;
  word *bits = call_scratch<word>((size_t)np * nw);
  std::memset(bits, 0, ((size_t)np * nw ? (size_t)np * nw : 1) * sizeof(word));
  pack(LOGICAL(pat), np, nv, nw, bits);
  P.pat = bits;
  P.s = call_scratch<word>(nw);
  P.best = call_scratch<word>(nw);
  Classes C = {nk, nv, st, pp, call_scratch<int>(npairs), call_scratch<int>(npairs),
               call_scratch<int>(nv + 2), call_scratch<word>(nw), call_scratch<word>(nw)};
  for (int w = 0; w < nw; ++w) C.full[w] = ~word(0);
  if (nv % 64) C.full[nw - 1] = (word(1) << (nv % 64)) - 1;

  SEXP n_out = PROTECT(Rf_allocVector(INTSXP, npairs));
  int *nparts = INTEGER(n_out);
  const double bound = decide(P, C, nparts);
  if (bound * nw > 4e9) Rf_error("parts: too many parts");
  word *out = call_scratch<word>((size_t)bound * nw);
  const size_t used = cover_all(P, C, nparts, out);

  SEXP fill = PROTECT(Rf_allocMatrix(LGLSXP, (int)used, nv));
  int *lf = LOGICAL(fill);
  for (size_t r = 0; r < used; ++r)
    for (int j = 0; j < nv; ++j)
      lf[r + j * used] = (out[r * nw + j / 64] >> (j % 64)) & 1;
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(res, 0, n_out);
  SET_VECTOR_ELT(res, 1, fill);
  zelbrant::set_names(res, {"n", "fill"});
  UNPROTECT(3);
  return res;
}


/* The missing rows of each variable (a list of `v` integer vectors, each
 * strictly ascending in 1 .. n) as one pattern per row, numbered 1, 2, ...
 * by first appearance, and the patterns (np x v logical). Each variable
 * moves the rows it misses to new ids, one per id they had, so that equal
 * ids mean equal patterns so far; the ids are then renumbered by first
 * appearance. Costs the missing cells and one pass over the rows.
 * Returns list(pid, pat). */
SEXP pattern_ids_c(SEXP rows, SEXP n_rows) {
  if (TYPEOF(rows) != VECSXP) Rf_error("pattern_ids: `rows` must be a list");
  if (!Rf_isInteger(n_rows) || LENGTH(n_rows) != 1 || INTEGER(n_rows)[0] < 0)
    Rf_error("pattern_ids: `n` must be a count");
  const int n = INTEGER(n_rows)[0], v = LENGTH(rows);
  double cells = 0;
  for (int k = 0; k < v; ++k) {
    SEXP r = VECTOR_ELT(rows, k);
    if (!Rf_isInteger(r)) Rf_error("pattern_ids: rows of variable %d must be integer", k + 1);
    const int *a = INTEGER(r), m = LENGTH(r);
    for (int i = 0; i < m; ++i)
      if (a[i] < 1 || a[i] > n || (i && a[i] <= a[i - 1]))
        Rf_error("pattern_ids: rows of variable %d must be ascending in 1..n", k + 1);
    cells += m;
  }
  if (cells >= INT_MAX) Rf_error("pattern_ids: too many missing cells");
  int longest = 1;
  for (int k = 0; k < v; ++k) longest = std::max(longest, LENGTH(VECTOR_ELT(rows, k)));
  SEXP pid = PROTECT(Rf_allocVector(INTSXP, n));
  int *id = INTEGER(pid);
  std::memset(id, 0, sizeof(int) * (size_t)n);
  /* map[old]: the new id of this variable's rows of id `old`, valid when it
   * is one of this variable's new ids and `olds` says it came from `old`
   * (a sparse set: nothing is cleared between variables). Ids only grow
   * by the cells, so `map` is grown by doubling. */
  size_t cap = 1024;
  int next = 1;
  int *map = call_scratch<int>(cap);
  std::memset(map, 0, cap * sizeof(int));
  int *olds = call_scratch<int>((size_t)longest);
  for (int k = 0; k < v; ++k) {
    if ((size_t)next > cap) {
      size_t grow = cap;
      while ((size_t)next > grow) grow *= 2;
      int *bigger = call_scratch<int>(grow);
      std::memcpy(bigger, map, cap * sizeof(int));
      std::memset(bigger + cap, 0, (grow - cap) * sizeof(int));
      map = bigger;
      cap = grow;
    }
    const int first_new = next;
    SEXP r = VECTOR_ELT(rows, k);
    const int *a = INTEGER(r), m = LENGTH(r);
    for (int i = 0; i < m; ++i) {
      const int old = id[a[i] - 1];
      int &to = map[old];
      if (!(to >= first_new && to < next && olds[to - first_new] == old)) {
        olds[next - first_new] = old;
        to = next++;
      }
      id[a[i] - 1] = to;
    }
  }
  /* renumber by first appearance, noting the first row of each pattern */
  int *first = call_scratch<int>((size_t)next);
  int *code = call_scratch<int>((size_t)next);
  std::memset(code, 0, (size_t)next * sizeof(int));
  int np = 0;
  for (int i = 0; i < n; ++i) {
    int &c = code[id[i]];
    if (!c) {
      c = ++np;
      first[np - 1] = i + 1;
    }
    id[i] = c;
  }
  SEXP pat = PROTECT(Rf_allocMatrix(LGLSXP, np, v));
  int *lp = LOGICAL(pat);
  std::memset(lp, 0, sizeof(int) * (size_t)np * (size_t)v);
  for (int k = 0; k < v; ++k) {
    SEXP r = VECTOR_ELT(rows, k);
    const int *a = INTEGER(r), m = LENGTH(r);
    for (int i = 0; i < m; ++i) {
      const int u = id[a[i] - 1];
      if (first[u - 1] == a[i]) lp[(u - 1) + (size_t)k * np] = 1;
    }
  }
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(res, 0, pid);
  SET_VECTOR_ELT(res, 1, pat);
  zelbrant::set_names(res, {"pid", "pat"});
  UNPROTECT(3);
  return res;
}


/* The distinct (class, pattern) pairs of the rows, sorted by class, then
 * pattern: `pid` the pattern of each row (1 .. np), `cls` its class (1 ..
 * nk) or NULL for one class, `gap` per pattern whether it misses a
 * variable. Returns list(rows = the rows whose pattern has a gap, ascending;
 * pair = the pair of each of them; class, pid = per pair; start = the
 * 0-based offset of each class's first pair, nk + 1 of them). Pairs are
 * looked up in a table by key while the keys number at most `table_max`,
 * else hashed. */
SEXP layout_pairs_c(SEXP pid, SEXP cls, SEXP nclass, SEXP gap, SEXP table_max) {
  if (!Rf_isInteger(pid) || !Rf_isLogical(gap)) Rf_error("layout_pairs: `pid` must be integer, `gap` logical");
  if (!Rf_isInteger(nclass) || LENGTH(nclass) != 1 || INTEGER(nclass)[0] < 0)
    Rf_error("layout_pairs: `nclass` must be a count");
  if (!Rf_isReal(table_max) || LENGTH(table_max) != 1) Rf_error("layout_pairs: `table_max` must be a number");
  const R_xlen_t nx = XLENGTH(pid);
  if (nx >= INT_MAX) Rf_error("layout_pairs: too many rows");
  const int n = (int)nx, np = LENGTH(gap), nk = INTEGER(nclass)[0];
  const int *p = INTEGER(pid), *c = nullptr, *g = LOGICAL(gap);
  if (cls != R_NilValue) {
    if (!Rf_isInteger(cls) || XLENGTH(cls) != nx) Rf_error("layout_pairs: `cls` must be one integer per row");
    c = INTEGER(cls);
  }
  for (int i = 0; i < n; ++i) {
    if (p[i] < 1 || p[i] > np) Rf_error("layout_pairs: patterns must lie in 1..np");
    if (c ? c[i] < 1 || c[i] > nk : nk < 1) Rf_error("layout_pairs: classes must lie in 1..nclass");
  }
  int nrec = 0;
  for (int i = 0; i < n; ++i) nrec += g[p[i] - 1] == TRUE;
  SEXP rows = PROTECT(Rf_allocVector(INTSXP, nrec)), pair = PROTECT(Rf_allocVector(INTSXP, nrec));
  int *ro = INTEGER(rows), *po = INTEGER(pair);
  /* pairs numbered by first appearance; each pair's class and pattern noted
   * as it comes */
  const double keys = (double)(nk ? nk : 1) * np;
  const bool direct = keys <= REAL(table_max)[0];
  int *table = nullptr;
  if (direct) {
    table = call_scratch<int>((size_t)keys);
    std::memset(table, 0, (size_t)keys * sizeof(int));
  }
  Codes h(direct ? 2 : 1024);
  int npairs = 0;
  size_t cap = 1024;
  int *pc = call_scratch<int>(cap), *pp = call_scratch<int>(cap);
  for (int i = 0, j = 0; i < n; ++i) {
    const int ci = c ? c[i] : 1;
    const uint64_t key = (uint64_t)(ci - 1) * (uint64_t)np + (uint64_t)(p[i] - 1);
    int code;
    if (direct) {
      int &t = table[key];
      if (!t) t = npairs + 1;
      code = t;
    } else {
      code = h.of(key);
    }
    if (code > npairs) {
      if ((size_t)code > cap) {
        int *c2 = call_scratch<int>(2 * cap), *p2 = call_scratch<int>(2 * cap);
        std::memcpy(c2, pc, cap * sizeof(int));
        std::memcpy(p2, pp, cap * sizeof(int));
        pc = c2;
        pp = p2;
        cap *= 2;
      }
      pc[code - 1] = ci;
      pp[code - 1] = p[i];
      npairs = code;
    }
    if (g[p[i] - 1] == TRUE) {
      ro[j] = i + 1;
      po[j++] = code;
    }
  }
  /* the pairs sorted by class, then pattern; codes renumbered to that order */
  int *order = call_scratch<int>((size_t)npairs), *rank = call_scratch<int>((size_t)npairs);
  for (int t = 0; t < npairs; ++t) order[t] = t;
  std::sort(order, order + npairs, [pc, pp](int a, int b) {
    return pc[a] != pc[b] ? pc[a] < pc[b] : pp[a] < pp[b];
  });
  SEXP out_class = PROTECT(Rf_allocVector(INTSXP, npairs)), out_pid = PROTECT(Rf_allocVector(INTSXP, npairs));
  SEXP start = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t)nk + 1));
  int *st = INTEGER(start);
  std::memset(st, 0, sizeof(int) * ((size_t)nk + 1));
  for (int t = 0; t < npairs; ++t) {
    rank[order[t]] = t + 1;
    INTEGER(out_class)[t] = pc[order[t]];
    INTEGER(out_pid)[t] = pp[order[t]];
    ++st[pc[order[t]]];
  }
  for (int k = 0; k < nk; ++k) st[k + 1] += st[k];
  for (int j = 0; j < nrec; ++j) po[j] = rank[po[j] - 1];
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(res, 0, rows);
  SET_VECTOR_ELT(res, 1, pair);
  SET_VECTOR_ELT(res, 2, out_class);
  SET_VECTOR_ELT(res, 3, out_pid);
  SET_VECTOR_ELT(res, 4, start);
  zelbrant::set_names(res, {"rows", "pair", "class", "pid", "start"});
  UNPROTECT(6);
  return res;
}


/* The rows of each class: `cls` the class of each row (1 .. nk). Returns
 * list(rows = the rows grouped by class, ascending within each; start =
 * the 0-based offset of each class, nk + 1 of them; pid = `pid[rows]`, or
 * NULL when `pid` is NULL). */
SEXP class_rows_c(SEXP cls, SEXP nclass, SEXP pid) {
  if (!Rf_isInteger(cls) || !Rf_isInteger(nclass) || LENGTH(nclass) != 1 || INTEGER(nclass)[0] < 0)
    Rf_error("class_rows: `cls` must be integer, `nclass` a count");
  const R_xlen_t nx = XLENGTH(cls);
  if (nx >= INT_MAX) Rf_error("class_rows: too many rows");
  const int n = (int)nx, nk = INTEGER(nclass)[0], *c = INTEGER(cls);
  for (int i = 0; i < n; ++i)
    if (c[i] < 1 || c[i] > nk) Rf_error("class_rows: classes must lie in 1..nclass");
  if (pid != R_NilValue && (!Rf_isInteger(pid) || XLENGTH(pid) != nx))
    Rf_error("class_rows: `pid` must be NULL or one integer per row");
  SEXP rows = PROTECT(Rf_allocVector(INTSXP, n)), start = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t)nk + 1));
  int *st = INTEGER(start), *r = INTEGER(rows), *at = call_scratch<int>((size_t)nk);
  std::memset(st, 0, sizeof(int) * ((size_t)nk + 1));
  for (int i = 0; i < n; ++i) ++st[c[i]];
  for (int k = 0; k < nk; ++k) st[k + 1] += st[k];
  for (int k = 0; k < nk; ++k) at[k] = st[k];
  for (int i = 0; i < n; ++i) r[at[c[i] - 1]++] = i + 1;
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(res, 0, rows);
  SET_VECTOR_ELT(res, 1, start);
  if (pid != R_NilValue) {
    SEXP grouped = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(res, 2, grouped);
    for (int t = 0; t < n; ++t) INTEGER(grouped)[t] = INTEGER(pid)[r[t] - 1];
  }
  zelbrant::set_names(res, {"rows", "start", "pid"});
  UNPROTECT(3);
  return res;
}

} // namespace zsearch
