/* The donor search: the index (groups, points, kd-trees), its state of
 * limits and weights, and the serving of recipients, alone or on threads.
 * See search.h for the layout and for why every comparison is exact.
 *
 * Missing test: R's NA only (R_IsNA); NaN and infinities are values, which
 * send their point or recipient to the exact scan.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include "../shared.h"
#include "search.h"
#include "threads.h"

namespace zsearch {
namespace {

/* Points of a leaf at most; a split leaves at least half of that on each side.
 * In ten dimensions a search visits many leaves: large ones, scanned two
 * points at a time, cost less than the nodes and bounds of smaller ones. */
constexpr int kLeaf = 128;
/* Points of a scan tile: the tile's values stay in L1 while every
 * recipient of the batch walks them. A constant, so that the lane loops
 * vectorise without a remainder. */
constexpr int kTile = 256;
/* pow is not known to be monotone: the bound takes each power a little
 * smaller, far beyond pow's error, and none at all near underflow. */
constexpr double kPowShrink = 1.0 - 1e-12;
/* Leaves keep the sign tables of the diagonal bound up to this many
 * columns (2^12 floats per leaf). The bound pays for sums of absolute
 * differences and of powers below kSignPow; for squares it costs more
 * lookups than it saves scans. */
constexpr int kSignDims = 12;
constexpr double kSignPow = 1.5;
constexpr double kPowFloor = 1e-290;

using zelbrant::is_na;

/* What outlives a call (malloc'd, owned by the Search) and call scratch. */
template <class T>
T *take(size_t count) {
  return zelbrant::scratch_new<T>(count);
}

template <class T>
T *scratch(size_t count) {
  return zelbrant::call_scratch<T>(count);
}

/* ---- The arithmetic of counted matching columns ------------------------ */

template <int M>
inline double term(double d, double p) {
  if (M == kSquare) return d * d;
  if (M == kPow) return std::pow(std::fabs(d), p);
  return std::fabs(d);
}

/* |d|^p for p = half / 2, half = 1 ... 33, by products and a square root:
 * a few roundings from the true power, as pow is within one. */
inline double fast_pow(double x, int half) {
  double y = (half & 1) ? std::sqrt(x) : 1.0;
  double b = x;
  for (int e = half >> 1; e; e >>= 1) {
    if (e & 1) y *= b;
    b *= b;
  }
  return y;
}

inline int pow_half(double p) {
  const double h = 2.0 * p;
  return h >= 1.0 && h <= 33.0 && h == std::floor(h) ? (int)h : 0;
}

/* A power never above pow's: shrunk far beyond the error of either, none
 * near underflow or overflow. `half` is 2p where that is a small whole
 * number, else 0 (pow itself). */
inline double low_pow(double x, double p, int half) {
  const double t = half ? fast_pow(x, half) : std::pow(x, p);
  return t < kPowFloor || t > 1e300 ? 0.0 : t * kPowShrink;
}

/* A term of a bound: never above the term of a point farther in that column. */
template <int M>
inline double bound_term(double d, double p, int half) {
  if (M != kPow) return term<M>(d, p);
  return low_pow(std::fabs(d), p, half);
}

template <int M>
inline double add(double a, double t) {
  return M == kMax ? (t > a ? t : a) : a + t;
}

template <int M>
inline double finish(double a, double scale, double m) {
  return M == kMax ? a : (scale * a) / m;
}

/* The largest running value `a` whose distance is not above `level`: a
 * running value above it, and so every sum it grows into, is strictly
 * farther. Distances grow with `a` (monotone rounding), so the value is
 * bracketed around the quotient, a few ulps wide, and bisected; positive
 * doubles are ordered as their bit patterns. */
inline uint64_t bits_of(double a) {
  uint64_t b;
  std::memcpy(&b, &a, sizeof b);
  return b;
}

inline double double_of(uint64_t b) {
  double a;
  std::memcpy(&a, &b, sizeof a);
  return a;
}

template <int M>
double threshold(double level, double scale, double m) {
  if (M == kMax) return level;
  double g = level / scale * m;
  if (!(g <= DBL_MAX)) g = DBL_MAX;
  if (!(g >= 0)) g = 0;
  const uint64_t top = bits_of(DBL_MAX);
  auto ok = [&](uint64_t b) { return finish<M>(double_of(b), scale, m) <= level; };
  uint64_t lo, hi; /* ok(lo); hi is not ok, or past DBL_MAX */
  uint64_t step = 1;
  if (ok(bits_of(g))) {
    lo = bits_of(g);
    for (;;) {
      hi = lo + step;
      if (hi > top) {
        hi = top + 1;
        break;
      }
      if (!ok(hi)) break;
      lo = hi;
      step *= 2;
    }
  } else {
    hi = bits_of(g);
    for (;;) {
      if (hi < step) {
        lo = 0; /* distance 0 is never above the level */
        break;
      }
      lo = hi - step;
      if (ok(lo)) break;
      hi = lo;
      step *= 2;
    }
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (ok(mid)) lo = mid;
    else hi = mid;
  }
  return double_of(lo);
}

/* ---- Masks -------------------------------------------------------------- */

/* Whether a row of mask `mask` may serve a pool that needs `need`. */
inline bool fits(const uint64_t *mask, const uint64_t *need, int W) {
  for (int w = 0; w < W; ++w)
    if (mask[w] & need[w]) return false;
  return true;
}

inline const uint64_t *mask_of(const Search &s, int mask) { return s.masks + (size_t)mask * s.W; }

/* ---- Points: available copies by Fenwick sums over their rows ----------- */

/* The sums of copies (`fen`), or of copies x mass (`fenm`): `tree` picks. */
inline double fen_prefix(const Search &s, int pt, int pos, const double *tree = nullptr) {
  const double *f = (tree ? tree : s.fen) + s.pt_beg[pt] - 1; /* 1-based */
  double a = 0.0;
  for (int i = pos; i > 0; i -= i & -i) a += f[i];
  return a;
}

inline void fen_add(Search &s, int pt, int place, double v, double *tree = nullptr) {
  const int cnt = s.pt_beg[pt + 1] - s.pt_beg[pt];
  double *f = (tree ? tree : s.fen) + s.pt_beg[pt] - 1;
  for (int i = place - s.pt_beg[pt] + 1; i <= cnt; i += i & -i) f[i] += v;
}

/* The place in prow of the row that holds copy `j` (0-based) of point `pt`,
 * counted in row order. */
inline int fen_select(const Search &s, int pt, double j, const double *tree = nullptr) {
  const int beg = s.pt_beg[pt], cnt = s.pt_beg[pt + 1] - beg;
  if (cnt == 1) return beg;
  const double *f = (tree ? tree : s.fen) + beg - 1;
  int pos = 0, step = 1;
  while (step * 2 <= cnt) step *= 2;
  for (; step; step >>= 1) {
    if (pos + step <= cnt && f[pos + step] <= j) {
      pos += step;
      j -= f[pos];
    }
  }
  return beg + pos; /* 1-based pos + 1, back to 0-based */
}

inline bool row_open(const Search &s, int row) { return s.limit[row] > 0 && s.weight[row] > 0; }

inline int first_row(const Search &s, int pt) { return s.prow[s.pt_first[pt]]; }

/* A row whose limit ran out leaves its point, and a point without rows its
 * tree's counts. */
void close_row(Search &s, int row) {
  const int pt = s.row_point[row], place = s.row_at[row];
  const double w = s.weight[row];
  fen_add(s, pt, place, -w);
  s.pt_w[pt] -= w;
  if (s.massed) {
    fen_add(s, pt, place, -w * s.mass[row], s.fenm);
    s.pt_m[pt] -= w * s.mass[row];
  }
  if (s.pt_w[pt] > 0) {
    if (s.pt_first[pt] == place) s.pt_first[pt] = fen_select(s, pt, 0.0);
    return;
  }
  s.pt_first[pt] = -1;
  Group &g = s.groups[s.pt_group[pt]];
  const int pos = s.pt_pos[pt];
  g.open[pos] = 0;
  if (g.kind == kTree)
    for (int node = g.leaf_of[pos]; node >= 0; node = g.parent[node]) --g.avail[node];
}

void use_row(Search &s, int row) {
  double &lim = s.limit[row];
  if (lim == DBL_MAX) return;
  lim = lim - 1.0;
  if (!(lim > 0)) close_row(s, row);
}

/* ---- Scratch of one thread ---------------------------------------------- */

/* A buffer that grows on demand; malloc'd, so that workers may grow it. */
struct Buf {
  void *p;
  size_t cap;
};

template <class T>
T *grow(Buf &b, size_t n) {
  const size_t need = (n ? n : 1) * sizeof(T);
  if (need > b.cap) {
    size_t cap = b.cap * 2 > need ? b.cap * 2 : need;
    void *p = std::realloc(b.p, cap);
    if (!p) return nullptr;
    b.p = p;
    b.cap = cap;
  }
  return static_cast<T *>(b.p);
}

/* A recipient reduced to the columns it has, ascending. */
struct Recipient {
  double *v;
  int *var;
  int nuse;
  bool odd; /* a NaN or an infinity among them */
};

enum { kBufNear, kBufRows, kBufThr, kBufCand, kBufOdd, kBufPair, kBufWho, kBufPv, kBufPat,
       kBufQs, kBufOrder, kBufKey, kNumBufs };

struct Workspace {
  Recipient r;
  double *sv, *vd, *tile, *acc;
  int *sat;
  unsigned char *packed;
  double *hkey;
  int *hnode;
  Buf *buf;   /* kNumBufs buffers that grow */
  bool failed; /* a buffer could not grow */
};

void read_recipient(const Search &s, int row, Recipient &r) {
  r.nuse = 0;
  r.odd = false;
  for (int k = 0; k < s.q; ++k) {
    const double v = s.x[(ptrdiff_t)k * s.n + row];
    if (is_na(v)) continue;
    r.v[r.nuse] = v;
    r.var[r.nuse] = k;
    ++r.nuse;
    r.odd = r.odd || !std::isfinite(v);
  }
}

/* The recipient's columns that group `g` has: values in `v`, their
 * positions among the group's columns in `at`. Returns their count; their
 * summed count goes to `m`. */
int shared_vars(const Search &s, const Group &g, const Recipient &r, double *v, int *at, double *m) {
  int ns = 0, j = 0;
  double c = 0.0;
  for (int k = 0; k < r.nuse; ++k) {
    while (j < g.nd && g.dims[j] < r.var[k]) ++j;
    if (j < g.nd && g.dims[j] == r.var[k]) {
      v[ns] = r.v[k];
      at[ns] = j;
      c += s.count[r.var[k]];
      ++ns;
    }
  }
  *m = c;
  return ns;
}

/* ---- Collectors: what a search keeps of the points it meets ------------- */

/* k = 1 with ties to the first row: the smallest distance, then the lowest
 * available row. None yet is DBL_MAX with row -1, which only a smaller
 * distance beats. */
struct First {
  const Search *s;
  double f;
  int row;

  double level() const { return f; }
  bool worth(double d, int minrow) const { return d < f || (d == f && minrow < row); }
  bool offer(double d, int pt) {
    const int r = first_row(*s, pt);
    if (d < f || (d == f && r < row)) {
      f = d;
      row = r;
      return true;
    }
    return false;
  }
};

/* The k nearest copies: every point nearer than the k-th distance, and
 * every point at it. */
struct Entry {
  double f;
  int pt;
};

struct Near {
  const Search *s;
  Buf *buf;
  bool *failed;
  double k;
  int n;        /* entries, ascending in distance */
  double w;     /* copies held */
  int top;      /* first entry at the largest distance */
  double wtop;  /* its copies and those after it */
  bool full;    /* w >= k */

  double dk() const { return static_cast<const Entry *>(buf->p)[n - 1].f; }
  double level() const { return full ? dk() : DBL_MAX; }
  bool worth(double d, int) const { return full ? d <= dk() : d < DBL_MAX; }
  bool offer(double d, int pt) {
    if (!(d < DBL_MAX) || (full && d > dk())) return false;
    Entry *e = grow<Entry>(*buf, (size_t)n + 1);
    if (!e) {
      *failed = true;
      return false;
    }
    const double c = s->pt_w[pt];
    if (n == 0 || d > e[n - 1].f) {
      top = n;
      wtop = c;
      e[n++] = Entry{d, pt};
    } else if (d == e[n - 1].f) {
      wtop += c;
      e[n++] = Entry{d, pt};
    } else {
      int at = top;
      while (at > 0 && e[at - 1].f > d) --at;
      std::memmove(e + at + 1, e + at, sizeof(Entry) * (n - at));
      e[at] = Entry{d, pt};
      ++n;
      ++top;
    }
    w += c;
    /* Drop the farthest distance while the nearer ones hold k copies. */
    while (top > 0 && w - wtop >= k) {
      n = top;
      w -= wtop;
      wtop = 0.0;
      const double f = e[n - 1].f;
      while (top > 0 && e[top - 1].f == f) wtop += s->pt_w[e[--top].pt];
    }
    full = w >= k;
    return true;
  }
  const Entry *entries() const { return static_cast<const Entry *>(buf->p); }
};

/* Two lanes of doubles, the width every x86-64 and arm64 has: each lane does
 * the very operations of the scalar code (the compiler does not vectorise
 * them at the package's optimisation level). */
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));

template <int M>
inline v2d lanes_add(v2d a, v2d r, v2d c) {
  const v2d d = r - c;
  if (M == kSquare) return a + d * d;
  const v2l no_sign = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  const v2d t = (v2d)((v2l)d & no_sign); /* fabs */
  if (M == kAbs) return a + t;
  const v2l gt = t > a;
  return (v2d)(((v2l)t & gt) | ((v2l)a & ~gt));
}

/* ---- kd-tree search ----------------------------------------------------- */

template <int M, class C>
struct TreeSearch {
  const Search &s;
  const Group &g;
  const double *v;
  const int *at;
  int ns;
  double scale, m, p;
  C &coll;
  double thr;
  int half; /* 2p when small and whole, for cheap powers in bounds */
  double pow_ns; /* ns^(p - 1), for the diagonal bound of powers */
  const double *v_of_dim; /* per column of the group, NaN where the recipient has none */
  const uint64_t *need;   /* the pool's variables, when the group's points differ in masks */

  TreeSearch(const Search &s_, const Group &g_, const double *v_, const int *at_, int ns_,
             double m_, C &coll_, const uint64_t *need_)
      : s(s_), g(g_), v(v_), at(at_), ns(ns_), scale(s_.total), m(m_), p(s_.p), coll(coll_),
        need(need_) {
    thr = threshold<M>(coll.level(), scale, m);
    half = pow_half(p);
    pow_ns = M == kPow && p >= 1 ? std::pow((double)ns, p - 1) : 1.0;
  }

  /* The bound of a node's box; stops early once it is above the threshold. */
  double lower(int node) const {
    const double *lo = g.lo + (size_t)node * g.nd;
    const double *hi = g.hi + (size_t)node * g.nd;
    double a = 0.0;
    for (int k = 0; k < ns; ++k) {
      const int j = at[k];
      const double r = v[k];
      /* The gap to the box: lo - r is exactly -(r - lo), the difference a
       * point on that face would give. */
      const double below = lo[j] - r, above = r - hi[j];
      double d = below > above ? below : above;
      d = d > 0.0 ? d : 0.0;
      a = add<M>(a, bound_term<M>(d, p, half));
      if (a > thr) break;
    }
    return a;
  }

  bool fits_node(int node) const {
    return !need || fits(g.allmiss + (size_t)node * s.W, need, s.W);
  }

  bool fits_point(int t) const { return !need || fits(mask_of(s, s.pt_mask[g.pt[t]]), need, s.W); }

  /* Whether a node may hold a point that the collector takes. */
  bool worth(int node, double a) const {
    if (g.avail[node] == 0 || a > thr || !fits_node(node)) return false;
    return coll.worth(finish<M>(a, scale, m), g.minrow[node]);
  }

  void take(double a, int t) {
    if (coll.offer(finish<M>(a, scale, m), g.pt[t])) thr = threshold<M>(coll.level(), scale, m);
  }

  /* The diagonal bound of a leaf: for the signs s that face the recipient q
   * from the leaf's box, D = the least s . (x - q) over its points
   * lower-bounds the sum of |x_j - q_j|, and so the sum of terms (squares:
   * at least D^2 / n; powers: D^p / n^(p - 1) for p >= 1, D^p below); 0
   * when unknown. Only for a recipient with all the leaf's columns. */
  double sign_bound(int node) const {
    if (!g.smin || ns != g.nd) return 0.0;
    const double *lo = g.lo + (size_t)node * g.nd, *hi = g.hi + (size_t)node * g.nd;
    const int L = g.leaf_no[node];
    const uint16_t *code = g.smin + ((size_t)L << g.nd);
    const unsigned char *col = g.sbit + (size_t)L * g.nd;
    const double base = g.sbase[L], step = g.sstep[L];
    auto tab = [&](unsigned i) { return base + code[i] * step; };
    /* The signs that face the recipient (bit b for column col[b]), and the
     * columns whose sign is in doubt: the recipient within the box. */
    unsigned idx = 0, doubt = 0;
    double sq = 0.0, qa = 0.0;
    for (int b = 0; b < ns; ++b) {
      const int k = col[b];
      const double r = v[k];
      if (lo[k] + hi[k] >= 2 * r) {
        idx |= 1u << b;
        sq += r;
      } else {
        sq -= r;
      }
      if (r >= lo[k] && r <= hi[k]) doubt |= 1u << b;
      qa += std::fabs(r);
    }
    /* Then single flips of those while one raises the bound, until it
     * proves the leaf farther: most of what the best of all signs would
     * give, at a few lookups, mostly in one cache line (the widest columns,
     * most often in doubt, take the lowest bits). */
    double D = tab(idx) - sq;
    bool moved = false;
    while (doubt && !(as_sum(D) > thr)) {
      int best = -1;
      double up = D;
      for (unsigned rest = doubt; rest; rest &= rest - 1) {
        const int b = __builtin_ctz(rest);
        const double r = v[col[b]];
        const double d = tab(idx ^ (1u << b)) - ((idx >> b & 1) ? sq - 2 * r : sq + 2 * r);
        if (d > up) {
          up = d;
          best = b;
        }
      }
      if (best < 0) break;
      const double r = v[col[best]];
      sq = (idx >> best & 1) ? sq - 2 * r : sq + 2 * r;
      idx ^= 1u << best;
      D = up;
      moved = true;
    }
    /* After flips, the bound again from the chosen signs in one sum; then
     * its margin. */
    if (moved) {
      sq = 0.0;
      for (int b = 0; b < ns; ++b) sq += (idx >> b & 1) ? v[col[b]] : -v[col[b]];
      D = tab(idx) - sq;
    }
    D -= 1e-9 * (g.sscale[L] + qa);
    if (!(D > 0)) return 0.0;
    return as_sum(D) * (1 - 1e-9);
  }

  /* A lower bound D on the sum of |differences| as one on the sum of terms. */
  double as_sum(double D) const {
    if (!(D > 0)) return 0.0;
    if (M == kAbs) return D;
    if (M == kSquare) return D * D / ns;
    return p >= 1 ? std::pow(D, p) / pow_ns : std::pow(D, p);
  }

  /* A node's bound: its box's, or for a leaf the diagonal one where that
   * is larger. */
  double bound(int node) const {
    const double a = lower(node);
    if (a > thr || !g.smin || g.left[node] >= 0) return a;
    const double b = sign_bound(node);
    return b > a ? b : a;
  }

  void leaf(int node) {
    const int nd = g.nd;
    int t = g.beg[node];
    if (M != kPow) {
      /* Two points side by side; a closed one starts at +Inf. */
      for (; t + 1 < g.end[node]; t += 2) {
        const bool oa = g.open[t] && fits_point(t), ob = g.open[t + 1] && fits_point(t + 1);
        if (!oa && !ob) continue;
        const double *pa = g.pts + (size_t)t * nd, *pb = pa + nd;
        v2d acc = {oa ? 0.0 : HUGE_VAL, ob ? 0.0 : HUGE_VAL};
        for (int k = 0; k < ns; ++k) {
          const v2d c = {pa[at[k]], pb[at[k]]};
          const v2d r = {v[k], v[k]};
          acc = lanes_add<M>(acc, r, c);
          if ((k & 3) == 3 && acc[0] > thr && acc[1] > thr) break;
        }
        if (acc[0] <= thr) take(acc[0], t);
        if (acc[1] <= thr) take(acc[1], t + 1);
      }
    }
    for (; t < g.end[node]; ++t) {
      if (!g.open[t] || !fits_point(t)) continue;
      const double *pt = g.pts + (size_t)t * nd;
      double a = 0.0;
      if (M == kPow && half) {
        /* Cheap powers, shrunk, first: a sum of them above the threshold
         * proves the exact one above it too. */
        for (int k = 0; k < ns; ++k) {
          a = a + low_pow(std::fabs(v[k] - pt[at[k]]), p, half);
          if ((k & 3) == 3 && a > thr) break;
        }
        if (a > thr) continue;
        a = 0.0;
      }
      /* Partial sums only grow: a look every fourth column is enough. */
      for (int k = 0; k < ns; ++k) {
        a = add<M>(a, term<M>(v[k] - pt[at[k]], p));
        if ((k & 3) == 3 && a > thr) break;
      }
      if (a > thr) continue;
      take(a, t);
    }
  }

  /* Best-first: nodes leave the heap by their bound; each descends to a
   * leaf along its nearer children, leaving the farther ones on the heap.
   * Once the smallest bound is above the threshold, nothing is left. */
  void run_best_first(double *hkey, int *hnode) {
    int size = 0;
    auto push = [&](double k, int x) {
      int i = size++;
      while (i > 0) {
        const int up = (i - 1) / 2;
        if (!(k < hkey[up])) break;
        hkey[i] = hkey[up];
        hnode[i] = hnode[up];
        i = up;
      }
      hkey[i] = k;
      hnode[i] = x;
    };
    auto pop = [&]() {
      const double k = hkey[--size];
      const int x = hnode[size];
      int i = 0;
      for (;;) {
        int c = 2 * i + 1;
        if (c >= size) break;
        if (c + 1 < size && hkey[c + 1] < hkey[c]) ++c;
        if (!(hkey[c] < k)) break;
        hkey[i] = hkey[c];
        hnode[i] = hnode[c];
        i = c;
      }
      hkey[i] = k;
      hnode[i] = x;
    };
    const double l0 = bound(0);
    if (worth(0, l0)) push(l0, 0);
    while (size > 0) {
      const double a = hkey[0];
      int node = hnode[0];
      pop();
      if (a > thr) break;
      if (!worth(node, a)) continue;
      /* Down the nearer side: the nearer child keeps its parent's bound,
       * which its box only raises; the farther one gets its own. */
      while (g.left[node] >= 0) {
        const int j = g.split[node];
        int x = g.left[node], y = g.right[node];
        const double r = v_of_dim[j];
        if (r - g.hi[(size_t)x * g.nd + j] > g.lo[(size_t)y * g.nd + j] - r) std::swap(x, y);
        const double ly = bound(y);
        if (worth(y, ly)) push(ly, y);
        if (!worth(x, a)) {
          node = -1;
          break;
        }
        node = x;
      }
      if (node < 0) continue;
      if (a == 0.0 || worth(node, bound(node))) leaf(node);
    }
  }

  /* The leaf that the search would reach first. */
  int home() const {
    int node = 0;
    while (g.left[node] >= 0) {
      const int a = g.left[node], b = g.right[node];
      node = lower(b) < lower(a) ? b : a;
    }
    return node;
  }
};

/* ---- Scans -------------------------------------------------------------- */

/* The distance exactly as counted columns give it, from the data itself:
 * for points and recipients with non-finite values. */
template <int M>
double exact_distance(const Search &s, const Recipient &r, int row) {
  double a = 0.0, m = 0.0;
  for (int k = 0; k < r.nuse; ++k) {
    const double v = s.x[(ptrdiff_t)r.var[k] * s.n + row];
    if (is_na(v)) continue;
    a = add<M>(a, term<M>(r.v[k] - v, s.p));
    m += s.count[r.var[k]];
  }
  return m != 0.0 ? finish<M>(a, s.total, m) : DBL_MAX;
}

template <int M, class C>
void scan_exact(const Search &s, const Group &g, const Recipient &r, const uint64_t *need, C &coll) {
  for (int t = 0; t < g.size; ++t) {
    if (!g.open[t]) continue;
    const int pt = g.pt[t];
    if (need && !fits(mask_of(s, s.pt_mask[pt]), need, s.W)) continue;
    coll.offer(exact_distance<M>(s, r, s.prow[s.pt_beg[pt]]), pt);
  }
}

/* One recipient of a scan batch: its shared columns with the group. */
template <class C>
struct ScanQuery {
  const double *v;
  const int *at;
  int ns;
  double m;
  const uint64_t *need;
  C *coll;
};

/* Variables taken side by side before the lanes in reach go on alone. */
constexpr int kHead = 4;
constexpr int kVec = kTile / 2;

/* One tile of a scan group: its points, their first rows, and the values
 * of the columns read so far (`packed`), column by column. */
struct Tile {
  int nt;
  int rows[kTile], pts[kTile];
  /* A running value starts at +0.0, or at +Inf for a lane without an
   * available point, which then never comes within reach. */
  double init[kTile];
  double *col;          /* kTile values per column of the group */
  unsigned char *packed;

  /* The tile of the group's points from t0; false when none is available. */
  bool load(const Search &s, const Group &g, int t0) {
    nt = g.size - t0 < kTile ? g.size - t0 : kTile;
    bool any = false;
    for (int t = 0; t < kTile; ++t) {
      pts[t] = t < nt ? g.pt[t0 + t] : -1;
      rows[t] = t < nt ? s.prow[s.pt_beg[pts[t]]] : -1;
      const bool av = t < nt && g.open[t0 + t];
      init[t] = av ? 0.0 : HUGE_VAL;
      any = any || av;
    }
    if (any) std::memset(packed, 0, (size_t)g.nd);
    return any;
  }

  /* Column j of the group, for the tile's points. */
  const double *column(const Search &s, const Group &g, int j) {
    double *c = col + (size_t)j * kTile;
    if (!packed[j]) {
      const double *src = s.x + (ptrdiff_t)g.dims[j] * s.n;
      for (int t = 0; t < nt; ++t) c[t] = src[rows[t]];
      for (int t = nt; t < kTile; ++t) c[t] = 0.0;
      packed[j] = 1;
    }
    return c;
  }
};

/* One query against one tile: the first few of its columns for the whole
 * tile, side by side; the lanes still in reach then go on one by one,
 * reading the data, and the few within reach at the end are offered. */
template <int M, class C>
void scan_tile(const Search &s, const Group &g, ScanQuery<C> &q, Tile &tl, double &thr, double *acc) {
  const int half = pow_half(s.p);
  const int head = q.ns < kHead ? q.ns : kHead;
  v2d lane[kVec];
  if (M != kPow) std::memcpy(lane, tl.init, sizeof tl.init);
  else std::memcpy(acc, tl.init, sizeof tl.init);
  for (int k = 0; k < head; ++k) {
    const double *col = tl.column(s, g, q.at[k]);
    const double r = q.v[k];
    if (M == kPow) {
      for (int t = 0; t < kTile; ++t) acc[t] = acc[t] + low_pow(std::fabs(r - col[t]), s.p, half);
      continue;
    }
    const v2d rv = {r, r};
    for (int u = 0; u < kVec; ++u) {
      v2d c;
      std::memcpy(&c, col + 2 * u, sizeof c);
      lane[u] = lanes_add<M>(lane[u], rv, c);
    }
    if (k == 1 && head > 2) {
      /* Two columns in: is any lane still in reach? */
      const v2d tv = {thr, thr};
      v2l in = {0, 0};
      for (int u = 0; u < kVec; ++u) in |= lane[u] <= tv;
      if ((in[0] | in[1]) == 0) break;
    }
  }
  auto finish_lane = [&](int t, double a) {
    if (q.need && !fits(mask_of(s, s.pt_mask[tl.pts[t]]), q.need, s.W)) return;
    const int row = tl.rows[t];
    for (int k = head; k < q.ns; ++k) {
      const double v = s.x[(ptrdiff_t)g.dims[q.at[k]] * s.n + row];
      a = add<M>(a, M == kPow ? low_pow(std::fabs(q.v[k] - v), s.p, half) : term<M>(q.v[k] - v, s.p));
      if ((k & 1) && a > thr) break;
    }
    if (!(a <= thr)) return;
    if (M == kPow) {
      /* The shrunk powers only filtered: now the exact sum. */
      a = 0.0;
      for (int k = 0; k < q.ns; ++k) a = a + term<M>(q.v[k] - s.x[(ptrdiff_t)g.dims[q.at[k]] * s.n + row], s.p);
      if (!(a <= thr)) return;
    }
    if (q.coll->offer(finish<M>(a, s.total, q.m), tl.pts[t])) thr = threshold<M>(q.coll->level(), s.total, q.m);
  };
  if (M == kPow) {
    for (int t = 0; t < tl.nt; ++t)
      if (acc[t] <= thr) finish_lane(t, acc[t]);
    return;
  }
  /* Pairs of lanes out of reach are passed over in one comparison. */
  for (int u = 0; u < kVec; ++u) {
    const v2d tv = {thr, thr};
    const v2l in = lane[u] <= tv;
    if (!(in[0] | in[1])) continue;
    for (int l = 0; l < 2; ++l) {
      const int t = 2 * u + l;
      if (t < tl.nt && lane[u][l] <= thr) finish_lane(t, lane[u][l]);
    }
  }
}

/* A scan group for `nq` queries, a tile at a time: each tile's values stay
 * in cache while every query walks them. */
template <int M, class C>
void scan_batch(const Search &s, const Group &g, ScanQuery<C> *qs, int nq, Workspace &ws) {
  /* Each query's threshold, kept until its collector changes. */
  double *thrs = grow<double>(ws.buf[kBufThr], nq);
  if (!thrs) {
    ws.failed = true;
    return;
  }
  for (int i = 0; i < nq; ++i) thrs[i] = threshold<M>(qs[i].coll->level(), s.total, qs[i].m);
  Tile tl;
  tl.col = ws.tile;
  tl.packed = ws.packed;
  for (int t0 = 0; t0 < g.size; t0 += kTile) {
    if (!tl.load(s, g, t0)) continue;
    for (int i = 0; i < nq; ++i)
      if (qs[i].m != 0.0) scan_tile<M, C>(s, g, qs[i], tl, thrs[i], ws.acc);
  }
}

/* ---- One recipient over the groups of its class ------------------------- */

/* The pool's variables as a group must check them: NULL when every point
 * of the group fits, `skip` set when none does. */
const uint64_t *group_need(const Search &s, const Group &g, const uint64_t *need, bool *skip) {
  if (g.mask >= 0) {
    *skip = !fits(mask_of(s, g.mask), need, s.W);
    return nullptr;
  }
  *skip = g.kind == kTree && !fits(g.allmiss, need, s.W);
  return need;
}

/* Searches every group of the pool's class for the recipient in ws.r;
 * the scan groups only when `scans` (else a batch did them already). */
template <int M, class C>
void search_groups(const Search &s, int pool, bool scans, C &coll, Workspace &ws) {
  const Recipient &r = ws.r;
  const int c = s.pool_class[pool];
  const uint64_t *need = s.pool_need + (size_t)pool * s.W;
  for (int e = s.class_beg[c]; e < s.class_beg[c + 1]; ++e) {
    const Group &g = s.groups[s.class_groups[e]];
    bool skip;
    const uint64_t *gn = group_need(s, g, need, &skip);
    if (skip) continue;
    if (r.odd || g.kind == kOdd) {
      scan_exact<M>(s, g, r, gn, coll);
      continue;
    }
    if (g.kind == kScan && !scans) continue;
    double m;
    const int ns = shared_vars(s, g, r, ws.sv, ws.sat, &m);
    if (m == 0.0) continue;
    if (g.kind == kScan) {
      ScanQuery<C> sq{ws.sv, ws.sat, ns, m, gn, &coll};
      scan_batch<M, C>(s, g, &sq, 1, ws);
      continue;
    }
    TreeSearch<M, C> ts(s, g, ws.sv, ws.sat, ns, m, coll, gn);
    for (int j = 0; j < g.nd; ++j) ws.vd[j] = NAN;
    for (int k = 0; k < ns; ++k) ws.vd[ws.sat[k]] = ws.sv[k];
    ts.v_of_dim = ws.vd;
    ts.run_best_first(ws.hkey, ws.hnode);
  }
}

/* ---- The draw ------------------------------------------------------------ */

/* The row of copy `j` (0-based) of the points e[0 .. nt), counted in row
 * order over all of them. */
int tied_row(const Search &s, const Entry *e, int nt, double j, const double *tree = nullptr) {
  if (nt == 1) return s.prow[fen_select(s, e[0].pt, j, tree)];
  /* The smallest row r with more than j copies at rows <= r. */
  int lo = INT_MAX, hi = 0;
  for (int i = 0; i < nt; ++i) {
    const int b = s.pt_beg[e[i].pt], en = s.pt_beg[e[i].pt + 1];
    lo = std::min(lo, s.prow[b]);
    hi = std::max(hi, s.prow[en - 1]);
  }
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    double below = 0.0;
    for (int i = 0; i < nt; ++i) {
      const int pt = e[i].pt, b = s.pt_beg[pt], en = s.pt_beg[pt + 1];
      const int pos = (int)(std::upper_bound(s.prow + b, s.prow + en, mid) - (s.prow + b));
      below += fen_prefix(s, pt, pos, tree);
    }
    if (below > j) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/* The copies (or, with `tree` = fenm, copies x mass) of the points e[0 ..
 * nt) at rows below `r`. */
double below_row(const Search &s, const Entry *e, int nt, int r, const double *tree = nullptr) {
  double a = 0.0;
  for (int i = 0; i < nt; ++i) {
    const int pt = e[i].pt, b = s.pt_beg[pt], en = s.pt_beg[pt + 1];
    a += fen_prefix(s, pt, (int)(std::lower_bound(s.prow + b, s.prow + en, r) - (s.prow + b)), tree);
  }
  return a;
}

/* The rule of every draw among the nearest, on the collected points e[0 ..
 * n) in ascending distance. T is the block of points at the largest
 * distance, dT; S the nearer ones. Without k copies in all, every copy is a
 * candidate; else the k nearest are S and `need` = k - |S| copies of T:
 * the first `need` in row order (ties "first") or any `need` of them drawn
 * (ties "random"). Each row of S weighs its copies times f(its distance),
 * the block `need` times f(dT), with f = 1 ("uniform") or 1 / distance
 * ("inverse"; where some 1 / distance is infinite, those candidates alone
 * weigh, by copies). The rows of S in row order, then the block: the first
 * whose running sum of weights exceeds u1 times their total is chosen (the
 * last of positive weight if rounding leaves none). In the block, copy
 * floor(u2 x c) in row order of its c candidate copies (need or all of T).
 * u1 is read only when S is not empty. k = 1 with ties "first" is the
 * lowest row at the smallest distance. */
/* With survey weights (massed) a copy weighs its row's mass instead of 1:
 * a row of S weighs copies x mass x f; the block its share of the mass of
 * T, need / |T| times T's mass under random ties, the mass of its first
 * `need` copies under first ties (a row cut by the `need`-th copy counts
 * for the copies it gives); in the block, the row whose running mass in row
 * order first exceeds u2 times the block's. With all masses 1 this is the
 * rule above. */
/* A row of S with its copies (or copies x mass) and distance. */
struct Cand {
  int row;
  double w, f;
};

/* The rows of the points e[0 .. ns) with their copies, in row order, into
 * c (room for wS + 1). Returns their number. */
int nearer_rows(const Search &s, const Entry *e, int ns, Cand *c) {
  int nc = 0;
  for (int i = 0; i < ns; ++i) {
    const int pt = e[i].pt;
    for (double j = 0; j < s.pt_w[pt];) {
      const int row = s.prow[fen_select(s, pt, j)];
      c[nc++] = Cand{row, s.massed ? s.weight[row] * s.mass[row] : s.weight[row], e[i].f};
      j += s.weight[row];
    }
  }
  std::sort(c, c + nc, [](const Cand &a, const Cand &b) { return a.row < b.row; });
  return nc;
}

/* The first of the rows c[0 .. nc), then the block (weight wblock), whose
 * running sum of weights exceeds u1 times their total (the last of
 * positive weight if rounding leaves none): its place, or nc for the
 * block. */
int pick_weighted(const Cand *c, int nc, double wblock, double dT, bool inverse, double u1) {
  bool zero = false;
  if (inverse) {
    zero = 1.0 / dT > DBL_MAX;
    for (int i = 0; i < nc; ++i) zero = zero || 1.0 / c[i].f > DBL_MAX;
  }
  auto weight = [&](double copies, double f) {
    if (!inverse) return copies;
    const double inv = 1.0 / f;
    if (zero) return inv > DBL_MAX ? copies : 0.0;
    return copies * inv;
  };
  double total = 0.0;
  for (int i = 0; i < nc; ++i) total += weight(c[i].w, c[i].f);
  const double wb = weight(wblock, dT);
  total += wb;
  const double t = u1 * total;
  double run = 0.0;
  int last = -1;
  for (int i = 0; i < nc; ++i) {
    const double w = weight(c[i].w, c[i].f);
    if (!(w > 0)) continue;
    run += w;
    last = i;
    if (t < run) return i;
  }
  return !(wb > 0) && last >= 0 ? last : nc;
}

int draw_row(const Search &s, const Near &nr, const Draw &d, double u1, double u2, Workspace &ws) {
  const Entry *e = nr.entries();
  const int n = nr.n;
  if (n == 0) return -1;
  const double dT = e[n - 1].f;
  int ns = n;
  while (ns > 0 && e[ns - 1].f == dT) --ns;
  double wS = 0.0, wT = 0.0;
  for (int i = 0; i < ns; ++i) wS += s.pt_w[e[i].pt];
  for (int i = ns; i < n; ++i) wT += s.pt_w[e[i].pt];
  const double need = nr.full ? (double)d.k - wS : wT;
  const double slots = d.random ? wT : need;
  double wblock = need, mT = 0.0, mb = 0.0;
  int cut = -1;
  if (s.massed) {
    for (int i = ns; i < n; ++i) mT += s.pt_m[e[i].pt];
    if (d.random || need >= wT) {
      wblock = need >= wT ? mT : need * (mT / wT);
    } else {
      /* the first `need` copies end in row `cut`, which gives need - (copies
       * below it) of its own */
      cut = tied_row(s, e + ns, n - ns, need - 1);
      mb = below_row(s, e + ns, n - ns, cut, s.fenm);
      wblock = mb + (need - below_row(s, e + ns, n - ns, cut)) * s.mass[cut];
    }
  }
  auto block = [&]() {
    if (!s.massed) return tied_row(s, e + ns, n - ns, std::min(std::floor(u2 * slots), slots - 1));
    if (cut < 0) return tied_row(s, e + ns, n - ns, u2 * mT, s.fenm);
    const double t = u2 * wblock;
    return t >= mb ? cut : tied_row(s, e + ns, n - ns, t, s.fenm);
  };
  if (ns == 0) return block();
  Cand *c = grow<Cand>(ws.buf[kBufRows], (size_t)wS + 1);
  if (!c) {
    ws.failed = true;
    return -1;
  }
  const int nc = nearer_rows(s, e, ns, c);
  const int at = pick_weighted(c, nc, wblock, dT, d.inverse, u1);
  return at < nc ? c[at].row : block();
}

/* ---- Serving ------------------------------------------------------------ */

/* The recipients' positions, in serving order, that one piece of work serves. */
struct Piece {
  const int *rec, *pool;
  const int *idx;
  int len;
};

/* Calls visit(group, need) for each scan group of the pool's class that
 * some point of it fits (need: what the group's points must be checked
 * against, see group_need()). */
template <class F>
void for_scan_groups(const Search &s, int pool, F &&visit) {
  const int c = s.pool_class[pool];
  const uint64_t *need = s.pool_need + (size_t)pool * s.W;
  for (int e = s.class_beg[c]; e < s.class_beg[c + 1]; ++e) {
    const int gi = s.class_groups[e];
    const Group &g = s.groups[gi];
    if (g.kind != kScan) continue;
    bool skip;
    const uint64_t *gn = group_need(s, g, need, &skip);
    if (!skip) visit(gi, gn);
  }
}

/* The scan groups for all the piece's recipients at once, over the points
 * available now: pairs of scan group and recipient, bucketed by group, so
 * that each group is scanned once, in tiles, for all who ask it. The best
 * of each recipient goes to cand[i]; odd[i] marks recipients with
 * non-finite values, which the exact scans serve later. */
template <int M>
bool prescan(const Search &s, const Piece &pc, First *cand, unsigned char *odd, Workspace &ws) {
  const int nr = pc.len;
  Recipient &r = ws.r;
  int *npair = grow<int>(ws.buf[kBufPair], (size_t)s.ngroups + 1);
  if (!npair) return false;
  std::memset(npair, 0, sizeof(int) * ((size_t)s.ngroups + 1));
  size_t pairs = 0;
  for (int i = 0; i < nr; ++i) {
    cand[i] = First{&s, DBL_MAX, -1};
    read_recipient(s, pc.rec[pc.idx[i]], r);
    odd[i] = r.odd;
    if (r.odd || r.nuse == 0) continue;
    for_scan_groups(s, pc.pool[pc.idx[i]], [&](int gi, const uint64_t *) {
      ++npair[gi + 1];
      ++pairs;
    });
  }
  if (!pairs) return true;
  for (int g = 0; g < s.ngroups; ++g) npair[g + 1] += npair[g];
  int *fill = grow<int>(ws.buf[kBufWho], s.ngroups);
  double *pv = grow<double>(ws.buf[kBufPv], pairs * (s.q ? s.q : 1));
  int *pat = grow<int>(ws.buf[kBufPat], pairs * (s.q ? s.q : 1));
  ScanQuery<First> *qs = grow<ScanQuery<First>>(ws.buf[kBufQs], pairs);
  if (!fill || !pv || !pat || !qs) return false;
  std::memcpy(fill, npair, sizeof(int) * s.ngroups);
  for (int i = 0; i < nr; ++i) {
    if (odd[i]) continue;
    read_recipient(s, pc.rec[pc.idx[i]], r);
    if (r.nuse == 0) continue;
    for_scan_groups(s, pc.pool[pc.idx[i]], [&](int gi, const uint64_t *gn) {
      const int at = fill[gi]++;
      ScanQuery<First> &sq = qs[at];
      double *v = pv + (size_t)at * s.q;
      int *a = pat + (size_t)at * s.q;
      sq.ns = shared_vars(s, s.groups[gi], r, v, a, &sq.m);
      sq.v = v;
      sq.at = a;
      sq.need = gn;
      sq.coll = cand + i;
    });
  }
  for (int g = 0; g < s.ngroups && !ws.failed; ++g)
    if (npair[g + 1] > npair[g])
      scan_batch<M, First>(s, s.groups[g], qs + npair[g], npair[g + 1] - npair[g], ws);
  return !ws.failed;
}

/* The scan groups again for the recipient in ws.r alone, now. */
template <int M>
void rescan(const Search &s, int pool, First &b, Workspace &ws) {
  for_scan_groups(s, pool, [&](int gi, const uint64_t *gn) {
    ScanQuery<First> sq;
    sq.ns = shared_vars(s, s.groups[gi], ws.r, ws.sv, ws.sat, &sq.m);
    sq.v = ws.sv;
    sq.at = ws.sat;
    sq.need = gn;
    sq.coll = &b;
    scan_batch<M, First>(s, s.groups[gi], &sq, 1, ws);
  });
}

/* k = 1, ties to the first row: the scan groups first (prescan()), then
 * each recipient in order, under the limits its predecessors left: its
 * trees, after its scan candidate if that is still available, else after
 * the scan groups again. */
template <int M>
void serve_first(Search &s, const Piece &pc, int *donor, Workspace &ws, Worker &wk) {
  First *cand = grow<First>(ws.buf[kBufCand], pc.len);
  unsigned char *odd = grow<unsigned char>(ws.buf[kBufOdd], pc.len);
  if (!cand || !odd || !prescan<M>(s, pc, cand, odd, ws)) {
    ws.failed = true;
    return;
  }
  Recipient &r = ws.r;
  for (int i = 0; i < pc.len; ++i) {
    if (i % 256 == 255 && wk.stopped()) return;
    const int at = pc.idx[i];
    read_recipient(s, pc.rec[at], r);
    donor[at] = 0;
    if (r.nuse == 0) continue;
    First b = cand[i];
    if (!r.odd && b.row >= 0 && !row_open(s, b.row)) {
      /* its scan candidate went to an earlier recipient */
      b = First{&s, DBL_MAX, -1};
      rescan<M>(s, pc.pool[at], b, ws);
    }
    search_groups<M, First>(s, pc.pool[at], r.odd, b, ws);
    if (ws.failed) return;
    if (b.row < 0) continue;
    donor[at] = b.row + 1;
    use_row(s, b.row);
  }
}

/* k nearest or random ties: each recipient searches every group, then
 * draws by draw_row() from its own two uniforms. */
template <int M>
void serve_near(Search &s, const Piece &pc, const Draw &d, int *donor, Workspace &ws, Worker &wk) {
  for (int i = 0; i < pc.len; ++i) {
    if (i % 256 == 255 && wk.stopped()) return;
    const int at = pc.idx[i];
    read_recipient(s, pc.rec[at], ws.r);
    donor[at] = 0;
    if (ws.r.nuse == 0) continue;
    Near nr{&s, &ws.buf[kBufNear], &ws.failed, (double)d.k, 0, 0.0, 0, 0.0, false};
    search_groups<M, Near>(s, pc.pool[at], true, nr, ws);
    if (ws.failed) return;
    const int row = draw_row(s, nr, d, d.u[2 * (size_t)at], d.u[2 * (size_t)at + 1], ws);
    if (ws.failed) return;
    if (row < 0) continue;
    donor[at] = row + 1;
    use_row(s, row);
  }
}

template <int M>
void serve_piece(Search &s, const Piece &pc, const Draw &d, int *donor, Workspace &ws, Worker &wk) {
  if (d.u) serve_near<M>(s, pc, d, donor, ws, wk);
  else serve_first<M>(s, pc, donor, ws, wk);
}

/* Scratch of one thread, from R_alloc (on the main thread) but for the
 * buffers that grow, which workers may realloc: those are freed by
 * free_workspaces(), also after an error, through the caller's guard. */
void init_workspace(const Search &s, Workspace &ws) {
  const int q = s.q;
  std::memset(&ws, 0, sizeof ws);
  ws.r.v = scratch<double>(q);
  ws.r.var = scratch<int>(q);
  ws.sv = scratch<double>(q);
  ws.sat = scratch<int>(q);
  ws.vd = scratch<double>(q);
  ws.tile = scratch<double>((size_t)kTile * (q ? q : 1));
  ws.packed = scratch<unsigned char>(q);
  ws.acc = scratch<double>(kTile);
  int max_nodes = 1;
  for (int g = 0; g < s.ngroups; ++g) max_nodes = std::max(max_nodes, s.groups[g].nnodes);
  ws.hkey = scratch<double>(max_nodes);
  ws.hnode = scratch<int>(max_nodes);
}

/* Recipients by pool and by the leaf of their pool's largest tree that
 * they fall in (recipients with non-finite values first), so that the
 * tree's memory is walked in order. */
template <int M>
void locality_order(const Search &s, const int *rec, const int *pool, int nr, int *order) {
  const int q = s.q;
  Recipient r;
  r.v = scratch<double>(q);
  r.var = scratch<int>(q);
  double *sv = scratch<double>(q);
  int *sat = scratch<int>(q);
  long long *key = scratch<long long>(nr);
  for (int i = 0; i < nr; ++i) {
    order[i] = i;
    key[i] = -1;
    read_recipient(s, rec[i], r);
    if (r.odd) continue;
    /* by pool even without a tree, so that a pool's donors stay in cache */
    key[i] = (long long)pool[i] * INT_MAX;
    const int c = s.pool_class[pool[i]];
    const uint64_t *need = s.pool_need + (size_t)pool[i] * s.W;
    for (int e = s.class_beg[c]; e < s.class_beg[c + 1]; ++e) {
      const Group &g = s.groups[s.class_groups[e]];
      bool skip;
      group_need(s, g, need, &skip);
      if (g.kind != kTree || skip) continue;
      double m;
      const int ns = shared_vars(s, g, r, sv, sat, &m);
      if (m == 0.0) continue;
      First none{&s, DBL_MAX, -1};
      TreeSearch<M, First> ts(s, g, sv, sat, ns, m, none, nullptr);
      key[i] += ts.home();
      break;
    }
  }
  std::sort(order, order + nr, [key](int a, int b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
}

/* ---- Set-up ------------------------------------------------------------- */

/* Partition refinement of rows: `id` is each row's class; a set splits every
 * class it cuts, and its part takes a new number. Classes never vanish, so
 * there are never more than n + start classes. */
struct Refiner {
  int *id, *count, *hits, *map, *touched;
  int next;

  void refine(const int *set, size_t len) {
    int nt = 0;
    for (size_t i = 0; i < len; ++i) {
      const int c = id[set[i]];
      if (hits[c]++ == 0) touched[nt++] = c;
    }
    for (int i = 0; i < nt; ++i) {
      const int c = touched[i];
      if (hits[c] < count[c]) {
        map[c] = next;
        count[next] = hits[c];
        count[c] -= hits[c];
        ++next;
      } else {
        map[c] = c;
      }
    }
    for (size_t i = 0; i < len; ++i) id[set[i]] = map[id[set[i]]];
    for (int i = 0; i < nt; ++i) hits[touched[i]] = 0;
  }
};

void set_counts(Group &g, const Search &s) {
  for (int t = 0; t < g.size; ++t) g.open[t] = s.pt_w[g.pt[t]] > 0;
  if (g.kind != kTree) return;
  for (int v = g.nnodes - 1; v >= 0; --v) {
    if (g.left[v] < 0) {
      int a = 0;
      for (int t = g.beg[v]; t < g.end[v]; ++t) a += g.open[t];
      g.avail[v] = a;
    } else {
      g.avail[v] = g.avail[g.left[v]] + g.avail[g.right[v]];
    }
  }
}

struct Builder {
  const Search &s;
  Group &g;
  const double *pts; /* in the group's first order */
  int *perm;
  int nodes;

  int build(int b, int e, int parent) {
    const int v = nodes++;
    const int nd = g.nd;
    double *lo = g.lo + (size_t)v * nd, *hi = g.hi + (size_t)v * nd;
    int minrow = INT_MAX;
    for (int j = 0; j < nd; ++j) {
      lo[j] = HUGE_VAL;
      hi[j] = -HUGE_VAL;
    }
    uint64_t *am = g.allmiss ? g.allmiss + (size_t)v * s.W : nullptr;
    if (am)
      for (int w = 0; w < s.W; ++w) am[w] = ~(uint64_t)0;
    for (int t = b; t < e; ++t) {
      const double *pt = pts + (size_t)perm[t] * nd;
      for (int j = 0; j < nd; ++j) {
        lo[j] = pt[j] < lo[j] ? pt[j] : lo[j];
        hi[j] = pt[j] > hi[j] ? pt[j] : hi[j];
      }
      const int id = g.pt[perm[t]];
      const int row = s.prow[s.pt_beg[id]];
      minrow = row < minrow ? row : minrow;
      if (am) {
        const uint64_t *mk = mask_of(s, s.pt_mask[id]);
        for (int w = 0; w < s.W; ++w) am[w] &= mk[w];
      }
    }
    g.beg[v] = b;
    g.end[v] = e;
    g.parent[v] = parent;
    g.minrow[v] = minrow;
    g.left[v] = g.right[v] = g.split[v] = -1;
    if (e - b <= kLeaf) return v;
    int dim = -1;
    double spread = 0.0;
    for (int j = 0; j < nd; ++j) {
      if (hi[j] - lo[j] > spread) {
        spread = hi[j] - lo[j];
        dim = j;
      }
    }
    if (dim < 0) return v; /* all points alike (in masks apart) */
    if (e - b >= 65536) R_CheckUserInterrupt();
    const int mid = b + (e - b) / 2;
    const double *P = pts;
    std::nth_element(perm + b, perm + mid, perm + e, [P, nd, dim](int i, int j) {
      return P[(size_t)i * nd + dim] < P[(size_t)j * nd + dim];
    });
    g.split[v] = dim;
    g.left[v] = build(b, mid, v);
    g.right[v] = build(mid, e, v);
    return v;
  }
};

/* The projections of leaf v's points on every vector of signs, in
 * Gray-code order (one addition per vector and point), into tab: bit b of
 * a vector stands for column col[b], the widest first. Returns the
 * largest sum of |x_j| of a point. */
double leaf_signs(const Group &g, int v, unsigned char *col, double *tab) {
  const int nd = g.nd;
  const size_t S = (size_t)1 << nd;
  const double *blo = g.lo + (size_t)v * nd, *bhi = g.hi + (size_t)v * nd;
  for (int j = 0; j < nd; ++j) col[j] = (unsigned char)j;
  std::stable_sort(col, col + nd, [blo, bhi](int a, int b) { return bhi[a] - blo[a] > bhi[b] - blo[b]; });
  for (size_t i = 0; i < S; ++i) tab[i] = HUGE_VAL;
  double scale = 0.0;
  for (int t = g.beg[v]; t < g.end[v]; ++t) {
    const double *x = g.pts + (size_t)t * nd;
    double sum = 0.0, abs = 0.0;
    for (int j = 0; j < nd; ++j) {
      sum -= x[j];
      abs += std::fabs(x[j]);
    }
    scale = abs > scale ? abs : scale;
    tab[0] = sum < tab[0] ? sum : tab[0];
    for (size_t i = 1; i < S; ++i) {
      const int b = __builtin_ctzll(i);
      const size_t gi = i ^ (i >> 1);
      const double xb = x[col[b]];
      sum += (gi >> b & 1) ? 2 * xb : -2 * xb;
      tab[gi] = sum < tab[gi] ? sum : tab[gi];
    }
  }
  return scale;
}

/* tab in 16-bit steps up from its least value, rounded down (one step
 * more), so that no code stands for more than its projection. */
void encode_signs(const double *tab, size_t S, uint16_t *out, double *base, double *step) {
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (size_t i = 0; i < S; ++i) {
    lo = tab[i] < lo ? tab[i] : lo;
    hi = tab[i] > hi ? tab[i] : hi;
  }
  const double st = hi > lo ? (hi - lo) / 65000.0 : 1.0;
  *base = lo;
  *step = st;
  for (size_t i = 0; i < S; ++i) {
    const double c = std::floor((tab[i] - lo) / st) - 1;
    out[i] = (uint16_t)(c > 0 ? c : 0);
  }
}

void drop_signs(Group &g) {
  std::free(g.leaf_no);
  std::free(g.smin);
  std::free(g.sscale);
  std::free(g.sbase);
  std::free(g.sstep);
  std::free(g.sbit);
  g.leaf_no = nullptr;
  g.smin = nullptr;
  g.sscale = nullptr;
  g.sbase = nullptr;
  g.sstep = nullptr;
  g.sbit = nullptr;
}

/* The sign tables of a tree's leaves (see Group), for the metrics whose
 * bound they serve, the leaves shared out among `threads` threads; none
 * when a value is too large for them. */
int sign_tables(const Search &s, Group &g, int threads) {
  const int nd = g.nd;
  const bool pays = s.metric == kAbs || (s.metric == kPow && s.p < kSignPow);
  if (!pays || nd == 0 || nd > kSignDims) return kOk;
  int nleaf = 0;
  for (int v = 0; v < g.nnodes; ++v) nleaf += g.left[v] < 0;
  const size_t S = (size_t)1 << nd;
  g.leaf_no = take<int>(g.nnodes);
  g.smin = take<uint16_t>((size_t)nleaf * S);
  g.sscale = take<double>(nleaf);
  g.sbase = take<double>(nleaf);
  g.sstep = take<double>(nleaf);
  g.sbit = take<unsigned char>((size_t)nleaf * nd);
  if (!g.leaf_no || !g.smin || !g.sscale || !g.sbase || !g.sstep || !g.sbit) return kNoMemory;
  int *node_of = scratch<int>(nleaf);
  int L = 0;
  for (int v = 0; v < g.nnodes; ++v) {
    g.leaf_no[v] = g.left[v] < 0 ? L : -1;
    if (g.left[v] < 0) node_of[L++] = v;
  }
  /* leaves in runs of 64, each thread with a table of its own */
  if (threads < 1) threads = 1;
  double *tabs = scratch<double>(S * threads);
  const int chunks = (nleaf + 63) / 64;
  const bool done = run_items(threads, chunks, [&](Worker &w, int c) {
    double *tab = tabs + S * w.id();
    for (int l = c * 64; l < std::min(nleaf, (c + 1) * 64); ++l) {
      g.sscale[l] = leaf_signs(g, node_of[l], g.sbit + (size_t)l * nd, tab);
      encode_signs(tab, S, g.smin + (size_t)l * S, g.sbase + l, g.sstep + l);
    }
  });
  if (!done) return kInterrupted;
  for (int l = 0; l < nleaf; ++l)
    if (!(g.sscale[l] < 1e30)) {
      drop_signs(g);
      break;
    }
  return kOk;
}

int build_tree(Search &s, Group &g, int threads) {
  const int n = g.size, nd = g.nd;
  /* Leaves hold at least kLeaf / 2 points, unless all alike. */
  const int max_nodes = 2 * (n / (kLeaf / 2) + 1);
  g.pts = take<double>((size_t)n * nd);
  g.beg = take<int>(max_nodes);
  g.end = take<int>(max_nodes);
  g.left = take<int>(max_nodes);
  g.right = take<int>(max_nodes);
  g.split = take<int>(max_nodes);
  g.parent = take<int>(max_nodes);
  g.minrow = take<int>(max_nodes);
  g.avail = take<int>(max_nodes);
  g.leaf_of = take<int>(n);
  g.lo = take<double>((size_t)max_nodes * nd);
  g.hi = take<double>((size_t)max_nodes * nd);
  if (g.mask < 0) g.allmiss = take<uint64_t>((size_t)max_nodes * s.W);
  if (!g.pts || !g.beg || !g.end || !g.left || !g.right || !g.split || !g.parent || !g.minrow ||
      !g.avail || !g.leaf_of || !g.lo || !g.hi || (g.mask < 0 && !g.allmiss))
    return kNoMemory;
  /* Scratch of the call, so that an interrupt leaves nothing behind. */
  double *pts = scratch<double>((size_t)n * nd);
  int *perm = scratch<int>(n);
  for (int t = 0; t < n; ++t) {
    perm[t] = t;
    const int row = s.prow[s.pt_beg[g.pt[t]]];
    for (int j = 0; j < nd; ++j) pts[(size_t)t * nd + j] = s.x[(ptrdiff_t)g.dims[j] * s.n + row];
  }
  Builder bld{s, g, pts, perm, 0};
  bld.build(0, n, -1);
  g.nnodes = bld.nodes;
  /* Points into tree order. */
  int *ids = scratch<int>(n);
  for (int t = 0; t < n; ++t) {
    std::memcpy(g.pts + (size_t)t * nd, pts + (size_t)perm[t] * nd, sizeof(double) * nd);
    ids[t] = g.pt[perm[t]];
  }
  std::memcpy(g.pt, ids, sizeof(int) * n);
  for (int t = 0; t < n; ++t) s.pt_pos[ids[t]] = t;
  for (int v = 0; v < g.nnodes; ++v)
    if (g.left[v] < 0)
      for (int t = g.beg[v]; t < g.end[v]; ++t) g.leaf_of[t] = v;
  return sign_tables(s, g, threads);
}

/* Masks and pool needs, packed 64 variables to a word. */
int pack_masks(Search &s, const Layout &lay) {
  s.W = lay.nvar > 0 ? (lay.nvar + 63) / 64 : 1;
  s.nmask = lay.nmask;
  s.npools = lay.npools;
  s.nclass = lay.nclass;
  s.masks = take<uint64_t>((size_t)lay.nmask * s.W);
  s.pool_need = take<uint64_t>((size_t)lay.npools * s.W);
  s.pool_class = take<int>(lay.npools);
  if (!s.masks || !s.pool_need || !s.pool_class) return kNoMemory;
  auto pack = [&](uint64_t *out, const int *cells, int rows, int i) {
    for (int w = 0; w < s.W; ++w) out[w] = 0;
    for (int v = 0; v < lay.nvar; ++v)
      if (cells[(size_t)v * rows + i]) out[v / 64] |= (uint64_t)1 << (v % 64);
  };
  for (int i = 0; i < lay.nmask; ++i) pack(s.masks + (size_t)i * s.W, lay.mask_cells, lay.nmask, i);
  for (int i = 0; i < lay.npools; ++i) {
    pack(s.pool_need + (size_t)i * s.W, lay.pool_cells, lay.npools, i);
    s.pool_class[i] = lay.pool_class[i];
  }
  return kOk;
}

/* Rows that may donate: of a class and a mask, with a matching value, and
 * fitting some pool of their class. The fit is tested per (class, mask),
 * pools with fewer needed variables first; past a budget of tests the rest
 * are kept untested, which costs time in the search, never a donor. */
void donor_rows(const Search &s, const Layout &lay, unsigned char *in) {
  const ptrdiff_t n = lay.n;
  const int nc = lay.nclass;
  int *cbeg = scratch<int>((size_t)nc + 1);
  int *cpool = scratch<int>(lay.npools);
  std::memset(cbeg, 0, sizeof(int) * ((size_t)nc + 1));
  for (int j = 0; j < lay.npools; ++j) ++cbeg[lay.pool_class[j] + 1];
  for (int c = 0; c < nc; ++c) cbeg[c + 1] += cbeg[c];
  int *fill = scratch<int>(nc ? nc : 1);
  std::memcpy(fill, cbeg, sizeof(int) * nc);
  for (int j = 0; j < lay.npools; ++j) cpool[fill[lay.pool_class[j]]++] = j;
  int *bits = scratch<int>(lay.npools);
  for (int j = 0; j < lay.npools; ++j) {
    int b = 0;
    const uint64_t *nd = s.pool_need + (size_t)j * s.W;
    for (int w = 0; w < s.W; ++w) b += __builtin_popcountll(nd[w]);
    bits[j] = b;
  }
  for (int c = 0; c < nc; ++c)
    std::stable_sort(cpool + cbeg[c], cpool + cbeg[c + 1], [bits](int a, int b) { return bits[a] < bits[b]; });
  /* memo per mask: the class it was tested for, and the answer */
  int *memo_c = scratch<int>(lay.nmask);
  unsigned char *memo = scratch<unsigned char>(lay.nmask);
  for (int i = 0; i < lay.nmask; ++i) memo_c[i] = -1;
  double budget = 64.0 * (double)n + 1e6;
  for (ptrdiff_t r = 0; r < n; ++r) {
    in[r] = 0;
    const int c = lay.row_class[r], mk = lay.row_mask[r];
    if (c < 0 || mk < 0) continue;
    bool any = false;
    for (int k = 0; k < s.q && !any; ++k) any = !is_na(lay.x[(ptrdiff_t)k * n + r]);
    if (!any) continue;
    if (memo_c[mk] != c) {
      bool ok = budget <= 0;
      for (int e = cbeg[c]; e < cbeg[c + 1] && !ok; ++e) {
        ok = fits(mask_of(s, mk), s.pool_need + (size_t)cpool[e] * s.W, s.W);
        budget -= 1;
      }
      memo_c[mk] = c;
      memo[mk] = ok;
    }
    in[r] = memo[mk];
  }
}

/* Which pools no row of their class fits, whatever its matching values:
 * the distinct masks of each class, fewest variables first, against each
 * pool. */
int empty_pools(Search &s, const Layout &lay) {
  s.pool_empty = take<unsigned char>(lay.npools);
  if (!s.pool_empty) return kNoMemory;
  const ptrdiff_t n = lay.n;
  long long *key = scratch<long long>(n);
  size_t m = 0;
  for (ptrdiff_t r = 0; r < n; ++r)
    if (lay.row_class[r] >= 0 && lay.row_mask[r] >= 0)
      key[m++] = (long long)lay.row_class[r] * lay.nmask + lay.row_mask[r];
  std::sort(key, key + m);
  m = std::unique(key, key + m) - key;
  int *bits = scratch<int>(lay.nmask);
  for (int i = 0; i < lay.nmask; ++i) {
    int b = 0;
    for (int w = 0; w < s.W; ++w) b += __builtin_popcountll(mask_of(s, i)[w]);
    bits[i] = b;
  }
  int *cbeg = scratch<int>((size_t)lay.nclass + 1);
  int *cm = scratch<int>(m);
  std::memset(cbeg, 0, sizeof(int) * ((size_t)lay.nclass + 1));
  for (size_t i = 0; i < m; ++i) {
    ++cbeg[key[i] / lay.nmask + 1];
    cm[i] = (int)(key[i] % lay.nmask);
  }
  for (int c = 0; c < lay.nclass; ++c) cbeg[c + 1] += cbeg[c];
  for (int c = 0; c < lay.nclass; ++c)
    std::stable_sort(cm + cbeg[c], cm + cbeg[c + 1], [bits](int a, int b) { return bits[a] < bits[b]; });
  for (int j = 0; j < lay.npools; ++j) {
    const int c = lay.pool_class[j];
    const uint64_t *need = s.pool_need + (size_t)j * s.W;
    bool any = false;
    for (int e = cbeg[c]; e < cbeg[c + 1] && !any; ++e) any = fits(mask_of(s, cm[e]), need, s.W);
    s.pool_empty[j] = !any;
  }
  return kOk;
}

/* Groups: the donor rows of a class split by the matching columns they
 * have and by whether any value is non-finite, numbered by first row. */
int make_groups(Search &s, const Layout &lay, const unsigned char *in, int *group_of) {
  const ptrdiff_t n = lay.n;
  const int q = lay.q;
  Refiner rf;
  const size_t ids = (size_t)n + lay.nclass + 1;
  rf.id = scratch<int>(n);
  rf.count = scratch<int>(ids);
  rf.hits = scratch<int>(ids);
  rf.map = scratch<int>(ids);
  rf.touched = scratch<int>(ids);
  std::memset(rf.hits, 0, sizeof(int) * ids);
  std::memset(rf.count, 0, sizeof(int) * ids);
  for (ptrdiff_t r = 0; r < n; ++r) {
    rf.id[r] = in[r] ? lay.row_class[r] : lay.nclass;
    ++rf.count[rf.id[r]];
  }
  rf.next = lay.nclass + 1;
  int *set = scratch<int>(n);
  for (int k = 0; k < q; ++k) {
    const double *col = lay.x + (ptrdiff_t)k * n;
    size_t m = 0;
    for (ptrdiff_t r = 0; r < n; ++r)
      if (in[r] && is_na(col[r])) set[m++] = (int)r;
    rf.refine(set, m);
  }
  size_t m = 0;
  for (ptrdiff_t r = 0; r < n; ++r) {
    if (!in[r]) continue;
    bool odd = false;
    for (int k = 0; k < q && !odd; ++k) {
      const double v = lay.x[(ptrdiff_t)k * n + r];
      odd = !is_na(v) && !std::isfinite(v);
    }
    if (odd) set[m++] = (int)r;
  }
  rf.refine(set, m);

  int *gnum = rf.map;
  for (int c = 0; c < rf.next; ++c) gnum[c] = -1;
  int ng = 0;
  for (ptrdiff_t r = 0; r < n; ++r) {
    group_of[r] = -1;
    if (!in[r]) continue;
    int &c = gnum[rf.id[r]];
    if (c < 0) c = ng++;
    group_of[r] = c;
  }
  s.ngroups = ng;
  s.groups = static_cast<Group *>(std::calloc(ng ? ng : 1, sizeof(Group)));
  return s.groups ? kOk : kNoMemory;
}

/* 64 bits of a row's values in the group's columns and of its mask. */
inline uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

bool same_point(const Layout &lay, const Group &g, int a, int b) {
  if (lay.row_mask[a] != lay.row_mask[b]) return false;
  for (int j = 0; j < g.nd; ++j) {
    const double *col = lay.x + (ptrdiff_t)g.dims[j] * lay.n;
    if (bits_of(col[a]) != bits_of(col[b])) return false;
  }
  return true;
}

/* The donor rows of each group, ascending: rows[gbeg[g] .. gbeg[g + 1]).
 * Returns their number. */
size_t rows_by_group(const Search &s, ptrdiff_t n, const int *group_of, int *gbeg, int *rows) {
  const int ng = s.ngroups;
  std::memset(gbeg, 0, sizeof(int) * ((size_t)ng + 1));
  size_t nin = 0;
  for (ptrdiff_t r = 0; r < n; ++r)
    if (group_of[r] >= 0) {
      ++gbeg[group_of[r] + 1];
      ++nin;
    }
  for (int g = 0; g < ng; ++g) gbeg[g + 1] += gbeg[g];
  if (rows) {
    int *fill = scratch<int>(ng);
    std::memcpy(fill, gbeg, sizeof(int) * ng);
    for (ptrdiff_t r = 0; r < n; ++r)
      if (group_of[r] >= 0) rows[fill[group_of[r]]++] = (int)r;
  }
  return nin;
}

/* Each group's class, columns and kind, from its first row. */
int group_columns(Search &s, const Layout &lay, const int *rows, const int *gbeg) {
  for (int g = 0; g < s.ngroups; ++g) {
    Group &G = s.groups[g];
    G.dims = take<int>(lay.q);
    if (!G.dims) return kNoMemory;
    const int r0 = rows[gbeg[g]];
    G.cls = lay.row_class[r0];
    bool odd = false;
    for (int k = 0; k < lay.q; ++k) {
      const double v = lay.x[(ptrdiff_t)k * lay.n + r0];
      if (is_na(v)) continue;
      G.dims[G.nd++] = k;
      odd = odd || !std::isfinite(v);
    }
    G.kind = odd ? kOdd : kTree;
  }
  return kOk;
}

/* 64 bits of every donor row's mask and values, a column at a time. */
uint64_t *row_hashes(const Layout &lay, const int *group_of) {
  const ptrdiff_t n = lay.n;
  uint64_t *h = scratch<uint64_t>(n);
  for (ptrdiff_t r = 0; r < n; ++r) h[r] = group_of[r] >= 0 ? mix(0, (uint64_t)lay.row_mask[r]) : 0;
  for (int k = 0; k < lay.q; ++k) {
    const double *col = lay.x + (ptrdiff_t)k * n;
    for (ptrdiff_t r = 0; r < n; ++r)
      if (group_of[r] >= 0 && !is_na(col[r])) h[r] = mix(h[r], bits_of(col[r]));
  }
  return h;
}

/* The distinct points of one group's `len` rows `o` (sorted here by hash):
 * rep[i] the first row of o[i]'s point, first[] those first rows,
 * ascending. Returns the number of points. */
int group_points(const Layout &lay, const Group &G, const uint64_t *h, int *o, int len, int *rep,
                 int *first) {
  std::sort(o, o + len, [h](int a, int c) { return h[a] < h[c] || (h[a] == h[c] && a < c); });
  /* a row's point: the first earlier row of its hash run equal to it */
  int nfirst = 0;
  for (int i = 0; i < len;) {
    int j = i;
    while (j < len && h[o[j]] == h[o[i]]) ++j;
    for (int a = i; a < j; ++a) {
      rep[a] = o[a];
      for (int c = i; c < a; ++c) {
        if (rep[c] == o[c] && same_point(lay, G, o[c], o[a])) {
          rep[a] = o[c];
          break;
        }
      }
      if (rep[a] == o[a]) first[nfirst++] = o[a];
    }
    i = j;
  }
  std::sort(first, first + nfirst);
  return nfirst;
}

/* Numbers group g's points from `npts` on, by first row, and places each
 * of its rows (`rows`, ascending; rep[] as group_points() left it for the
 * rows in `o`) among its point's rows; `placed` counts the places used. */
int place_points(Search &s, const Layout &lay, int g, const int *rows, const int *o, const int *rep,
                 int len, const int *first, int nfirst, int npts, int *placed, int *pcount) {
  Group &G = s.groups[g];
  G.size = nfirst;
  G.pt = take<int>(nfirst);
  G.open = take<unsigned char>(nfirst);
  if (!G.pt || !G.open) return kNoMemory;
  for (int i = 0; i < nfirst; ++i) {
    const int id = npts + i;
    G.pt[i] = id;
    s.row_point[first[i]] = id;
    s.pt_group[id] = g;
    s.pt_pos[id] = i;
    s.pt_mask[id] = lay.row_mask[first[i]];
    pcount[id] = 0;
  }
  for (int a = 0; a < len; ++a) {
    s.row_point[o[a]] = s.row_point[rep[a]];
    ++pcount[s.row_point[o[a]]];
  }
  for (int i = 0; i < nfirst; ++i) {
    s.pt_beg[npts + i] = *placed;
    *placed += pcount[npts + i];
    pcount[npts + i] = s.pt_beg[npts + i];
  }
  /* rows ascending, so that each point's rows come ascending */
  for (int i = 0; i < len; ++i) {
    const int pt = s.row_point[rows[i]];
    s.row_at[rows[i]] = pcount[pt];
    s.prow[pcount[pt]++] = rows[i];
  }
  int mk = nfirst ? s.pt_mask[npts] : -1;
  for (int i = 1; i < nfirst && mk >= 0; ++i)
    if (s.pt_mask[npts + i] != mk) mk = -1;
  G.mask = mk;
  return kOk;
}

/* Points: the rows of each group equal in every value and in their mask
 * become one point, with its rows ascending; a group's points are numbered
 * by their first row. */
int make_points(Search &s, const Layout &lay, const int *group_of) {
  int *gbeg = scratch<int>((size_t)s.ngroups + 1);
  const size_t nin = rows_by_group(s, lay.n, group_of, gbeg, nullptr);
  int *rows = scratch<int>(nin);
  rows_by_group(s, lay.n, group_of, gbeg, rows);
  if (group_columns(s, lay, rows, gbeg) != kOk) return kNoMemory;
  const uint64_t *h = row_hashes(lay, group_of);
  s.prow = take<int>(nin);
  s.pt_beg = take<int>(nin + 1);
  s.pt_mask = take<int>(nin);
  s.pt_group = take<int>(nin);
  s.pt_pos = take<int>(nin);
  if (!s.prow || !s.pt_beg || !s.pt_mask || !s.pt_group || !s.pt_pos) return kNoMemory;
  int *ord = scratch<int>(nin), *rep = scratch<int>(nin), *first = scratch<int>(nin);
  int *pcount = scratch<int>(nin);
  int npts = 0, placed = 0;
  for (int g = 0; g < s.ngroups; ++g) {
    const int b = gbeg[g], len = gbeg[g + 1] - b;
    std::memcpy(ord + b, rows + b, sizeof(int) * len);
    const int nfirst = group_points(lay, s.groups[g], h, ord + b, len, rep + b, first + b);
    if (place_points(s, lay, g, rows + b, ord + b, rep + b, len, first + b, nfirst, npts, &placed,
                     pcount) != kOk)
      return kNoMemory;
    npts += nfirst;
  }
  s.pt_beg[npts] = placed;
  s.npts = npts;
  return kOk;
}

/* How many recipients may ask each group: those of the pools of its class
 * that some point of it fits (all of the class's pools, past a budget). */
void asked_counts(const Search &s, const Layout &lay, double *asked) {
  double *per_class = scratch<double>((size_t)lay.nclass + 1);
  std::memset(per_class, 0, sizeof(double) * ((size_t)lay.nclass + 1));
  for (int j = 0; j < lay.npools; ++j) per_class[lay.pool_class[j]] += lay.nrec[j];
  /* the pools of each class */
  int *cbeg = scratch<int>((size_t)lay.nclass + 1);
  int *cpool = scratch<int>(lay.npools);
  std::memset(cbeg, 0, sizeof(int) * ((size_t)lay.nclass + 1));
  for (int j = 0; j < lay.npools; ++j) ++cbeg[lay.pool_class[j] + 1];
  for (int c = 0; c < lay.nclass; ++c) cbeg[c + 1] += cbeg[c];
  int *fill = scratch<int>(lay.nclass ? lay.nclass : 1);
  std::memcpy(fill, cbeg, sizeof(int) * lay.nclass);
  for (int j = 0; j < lay.npools; ++j) cpool[fill[lay.pool_class[j]]++] = j;
  double tests = 0.0;
  for (int g = 0; g < s.ngroups; ++g) tests += cbeg[s.groups[g].cls + 1] - cbeg[s.groups[g].cls];
  uint64_t *am = scratch<uint64_t>(s.W);
  for (int g = 0; g < s.ngroups; ++g) {
    const Group &G = s.groups[g];
    asked[g] = per_class[G.cls];
    if (tests * s.W > 1e7) continue;
    /* the AND of its points' masks: no pool it misses can use the group */
    for (int w = 0; w < s.W; ++w) am[w] = ~(uint64_t)0;
    for (int t = 0; t < G.size; ++t) {
      const uint64_t *mk = mask_of(s, s.pt_mask[G.pt[t]]);
      for (int w = 0; w < s.W; ++w) am[w] &= mk[w];
    }
    asked[g] = 0.0;
    for (int e = cbeg[G.cls]; e < cbeg[G.cls + 1]; ++e)
      if (fits(am, s.pool_need + (size_t)cpool[e] * s.W, s.W)) asked[g] += lay.nrec[cpool[e]];
  }
}

/* The groups of each class, largest first: its nearest point makes the
 * best first bound. */
int class_lists(Search &s, const Layout &lay) {
  const int nc = lay.nclass;
  s.class_beg = take<int>((size_t)nc + 1);
  s.class_groups = take<int>(s.ngroups);
  if (!s.class_beg || !s.class_groups) return kNoMemory;
  std::memset(s.class_beg, 0, sizeof(int) * ((size_t)nc + 1));
  for (int g = 0; g < s.ngroups; ++g) ++s.class_beg[s.groups[g].cls + 1];
  for (int c = 0; c < nc; ++c) s.class_beg[c + 1] += s.class_beg[c];
  int *fill = scratch<int>(nc ? nc : 1);
  std::memcpy(fill, s.class_beg, sizeof(int) * nc);
  for (int g = 0; g < s.ngroups; ++g) s.class_groups[fill[s.groups[g].cls]++] = g;
  const Group *G = s.groups;
  for (int c = 0; c < nc; ++c)
    std::sort(s.class_groups + s.class_beg[c], s.class_groups + s.class_beg[c + 1], [G](int a, int b) {
      return G[a].size > G[b].size || (G[a].size == G[b].size && a < b);
    });
  return kOk;
}

} // namespace

int search_build(Search *s, const Layout &lay, int threads) {
  const ptrdiff_t n = lay.n;
  s->x = lay.x;
  s->n = n;
  s->q = lay.q;
  int metric = lay.metric;
  /* The entry picks its term by exact comparison of the exponent. */
  if (metric == kPow && lay.p == 1.0) metric = kAbs;
  if (metric == kPow && lay.p == 2.0) metric = kSquare;
  s->metric = metric;
  s->p = lay.p;
  s->count = take<double>(lay.q);
  s->limit = take<double>(n);
  s->weight = take<double>(n);
  s->row_point = take<int>(n);
  s->row_at = take<int>(n);
  if (!s->count || !s->limit || !s->weight || !s->row_point || !s->row_at) return kNoMemory;
  s->total = 0.0;
  for (int k = 0; k < lay.q; ++k) {
    s->count[k] = lay.count ? lay.count[k] : 1.0;
    s->total += s->count[k];
  }
  if (pack_masks(*s, lay) != kOk || empty_pools(*s, lay) != kOk) return kNoMemory;
  unsigned char *in = scratch<unsigned char>(n);
  donor_rows(*s, lay, in);
  R_CheckUserInterrupt();
  int *group_of = scratch<int>(n);
  if (make_groups(*s, lay, in, group_of) != kOk) return kNoMemory;
  for (ptrdiff_t r = 0; r < n; ++r) s->row_point[r] = -1;
  if (make_points(*s, lay, group_of) != kOk) return kNoMemory;
  s->pt_w = take<double>(s->npts);
  s->pt_first = take<int>(s->npts);
  s->fen = take<double>(s->pt_beg[s->npts]);
  if (!s->pt_w || !s->pt_first || !s->fen) return kNoMemory;
  if (class_lists(*s, lay) != kOk) return kNoMemory;
  R_CheckUserInterrupt();

  double *asked = scratch<double>(s->ngroups);
  asked_counts(*s, lay, asked);
  for (int g = 0; g < s->ngroups; ++g) {
    Group &G = s->groups[g];
    if (G.kind == kOdd) continue;
    /* Building costs some log2(size) scans of every point. */
    if (asked[g] <= lay.scan_max * std::max(1.0, std::log2((double)G.size) / 4) ||
        asked[g] * G.size <= lay.scan_pairs) {
      G.kind = kScan;
      continue;
    }
    const int st = build_tree(*s, G, threads);
    if (st != kOk) return st;
    R_CheckUserInterrupt();
  }
  search_reset(s, nullptr, nullptr);
  return kOk;
}

int search_reset(Search *s, const double *limit, const double *weight, const double *mass) {
  s->massed = mass != nullptr;
  if (s->massed && !s->mass) {
    s->mass = take<double>(s->n);
    s->pt_m = take<double>(s->npts);
    s->fenm = take<double>(s->pt_beg[s->npts]);
    if (!s->mass || !s->pt_m || !s->fenm) {
      s->massed = false;
      return kNoMemory;
    }
  }
  if (s->massed)
    for (ptrdiff_t r = 0; r < s->n; ++r) s->mass[r] = mass[r];
  s->unlimited = true;
  s->weighted = false;
  for (ptrdiff_t r = 0; r < s->n; ++r) {
    /* No limit is DBL_MAX inside, as for the matching entry; Inf reads so. */
    const double l = !limit ? DBL_MAX : limit[r] > DBL_MAX ? DBL_MAX : limit[r];
    s->limit[r] = l;
    s->unlimited = s->unlimited && l == DBL_MAX;
    s->weight[r] = weight ? weight[r] : 1.0;
    s->weighted = s->weighted || s->weight[r] != 1.0;
  }
  for (int pt = 0; pt < s->npts; ++pt) {
    const int b = s->pt_beg[pt], cnt = s->pt_beg[pt + 1] - b;
    double *f = s->fen + b - 1;
    double tot = 0.0;
    s->pt_first[pt] = -1;
    for (int i = 1; i <= cnt; ++i) f[i] = 0.0;
    for (int i = 1; i <= cnt; ++i) {
      const int row = s->prow[b + i - 1];
      const double v = row_open(*s, row) ? s->weight[row] : 0.0;
      if (v > 0 && s->pt_first[pt] < 0) s->pt_first[pt] = b + i - 1;
      tot += v;
      f[i] += v;
      const int up = i + (i & -i);
      if (up <= cnt) f[up] += f[i];
    }
    s->pt_w[pt] = tot;
    if (!s->massed) continue;
    double *fm = s->fenm + b - 1;
    double mt = 0.0;
    for (int i = 1; i <= cnt; ++i) fm[i] = 0.0;
    for (int i = 1; i <= cnt; ++i) {
      const int row = s->prow[b + i - 1];
      const double v = row_open(*s, row) ? s->weight[row] * s->mass[row] : 0.0;
      mt += v;
      fm[i] += v;
      const int up = i + (i & -i);
      if (up <= cnt) fm[up] += fm[i];
    }
    s->pt_m[pt] = mt;
  }
  for (int g = 0; g < s->ngroups; ++g) set_counts(s->groups[g], *s);
  return kOk;
}

namespace {

/* The growable buffers of a serving, and their finalizer. */
struct Held {
  Buf *bufs;
  int n;
};

void free_buffers(SEXP ptr) {
  Held *h = static_cast<Held *>(R_ExternalPtrAddr(ptr));
  if (!h) return;
  for (int i = 0; i < h->n; ++i) std::free(h->bufs[i].p);
  std::free(h->bufs);
  std::free(h);
  R_ClearExternalPtr(ptr);
}

template <int M>
int serve_all(Search &s, const int *rec, const int *pool, int nr, const Draw &d, int threads,
              int *donor) {
  int *idx = scratch<int>(nr);
  Piece *pieces;
  int np;
  if (s.unlimited) {
    /* Every recipient on its own: runs of the caller's order. */
    for (int i = 0; i < nr; ++i) idx[i] = i;
    const int len = std::max(64, std::min(1024, nr / (threads * 8 > 0 ? threads * 8 : 1)));
    np = (nr + len - 1) / len;
    pieces = scratch<Piece>(np);
    for (int k = 0; k < np; ++k) pieces[k] = Piece{rec, pool, idx + (size_t)k * len, std::min(len, nr - k * len)};
  } else {
    /* Limits tie the recipients of a class together, and only those: each
     * class is served in the caller's order, by one thread. */
    int *cnt = scratch<int>((size_t)s.nclass + 1);
    std::memset(cnt, 0, sizeof(int) * ((size_t)s.nclass + 1));
    for (int i = 0; i < nr; ++i) ++cnt[s.pool_class[pool[i]] + 1];
    np = 0;
    for (int c = 0; c < s.nclass; ++c) np += cnt[c + 1] > 0;
    for (int c = 0; c < s.nclass; ++c) cnt[c + 1] += cnt[c];
    int *fill = scratch<int>(s.nclass ? s.nclass : 1);
    std::memcpy(fill, cnt, sizeof(int) * s.nclass);
    for (int i = 0; i < nr; ++i) idx[fill[s.pool_class[pool[i]]]++] = i;
    pieces = scratch<Piece>(np);
    int k = 0;
    for (int c = 0; c < s.nclass; ++c)
      if (cnt[c + 1] > cnt[c]) pieces[k++] = Piece{rec, pool, idx + cnt[c], cnt[c + 1] - cnt[c]};
  }
  if (threads > np) threads = np;
  if (threads < 1) threads = 1;
  Workspace *ws = scratch<Workspace>(threads);
  for (int t = 0; t < threads; ++t) init_workspace(s, ws[t]);
  /* The buffers that grow belong to an external pointer until the end, so
   * that an interrupt, which unwinds this frame, leaves them to its
   * finalizer. */
  SEXP guard = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(guard, free_buffers, TRUE);
  Held *held = static_cast<Held *>(std::calloc(1, sizeof(Held)));
  if (held) held->bufs = static_cast<Buf *>(std::calloc((size_t)threads * kNumBufs, sizeof(Buf)));
  if (!held || !held->bufs) {
    std::free(held);
    UNPROTECT(1);
    return kNoMemory;
  }
  held->n = threads * kNumBufs;
  R_SetExternalPtrAddr(guard, held);
  for (int t = 0; t < threads; ++t) ws[t].buf = held->bufs + (size_t)t * kNumBufs;
  const bool ok = run_items(threads, np, [&](Worker &w, int k) {
    Workspace &mine = ws[w.id()];
    if (!mine.failed) serve_piece<M>(s, pieces[k], d, donor, mine, w);
  });
  bool failed = false;
  for (int t = 0; t < threads; ++t) failed = failed || ws[t].failed;
  free_buffers(guard);
  UNPROTECT(1);
  if (failed) return kNoMemory;
  return ok ? kOk : kInterrupted;
}

} // namespace

int search_serve(Search *s, const int *rec, const int *pool, int nr, const Draw &d, int threads,
                 int *donor) {
  for (int i = 0; i < nr; ++i) donor[i] = 0;
  switch (s->metric) {
  case kAbs: return serve_all<kAbs>(*s, rec, pool, nr, d, threads, donor);
  case kSquare: return serve_all<kSquare>(*s, rec, pool, nr, d, threads, donor);
  case kPow: return serve_all<kPow>(*s, rec, pool, nr, d, threads, donor);
  default: return serve_all<kMax>(*s, rec, pool, nr, d, threads, donor);
  }
}

bool search_order(Search *s, const int *rec, const int *pool, int nr, int *order) {
  if (!s->unlimited) return false;
  switch (s->metric) {
  case kAbs: locality_order<kAbs>(*s, rec, pool, nr, order); break;
  case kSquare: locality_order<kSquare>(*s, rec, pool, nr, order); break;
  case kPow: locality_order<kPow>(*s, rec, pool, nr, order); break;
  default: locality_order<kMax>(*s, rec, pool, nr, order); break;
  }
  return true;
}

void search_free(Search *s) {
  if (s->groups) {
    for (int g = 0; g < s->ngroups; ++g) {
      Group &G = s->groups[g];
      std::free(G.dims);
      std::free(G.pt);
      std::free(G.open);
      std::free(G.pts);
      std::free(G.beg);
      std::free(G.end);
      std::free(G.left);
      std::free(G.right);
      std::free(G.split);
      std::free(G.parent);
      std::free(G.minrow);
      std::free(G.avail);
      std::free(G.leaf_of);
      std::free(G.allmiss);
      std::free(G.lo);
      std::free(G.hi);
      std::free(G.leaf_no);
      std::free(G.smin);
      std::free(G.sscale);
      std::free(G.sbase);
      std::free(G.sstep);
      std::free(G.sbit);
    }
  }
  std::free(s->groups);
  std::free(s->count);
  std::free(s->masks);
  std::free(s->pool_class);
  std::free(s->pool_need);
  std::free(s->pool_empty);
  std::free(s->class_beg);
  std::free(s->class_groups);
  std::free(s->pt_beg);
  std::free(s->prow);
  std::free(s->pt_mask);
  std::free(s->pt_group);
  std::free(s->pt_pos);
  std::free(s->row_point);
  std::free(s->row_at);
  std::free(s->limit);
  std::free(s->weight);
  std::free(s->pt_w);
  std::free(s->pt_first);
  std::free(s->fen);
  std::free(s->mass);
  std::free(s->pt_m);
  std::free(s->fenm);
  std::memset(s, 0, sizeof *s);
}

} // namespace zsearch
