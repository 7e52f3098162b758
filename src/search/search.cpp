/* The donor search: donor groups, their kd-trees, and the serving loop.
 * See search.h for the layout and for why every comparison is exact.
 *
 * Missing test: R's NA only (R_IsNA); NaN and infinities are values, which
 * send their donor or recipient to the exact scan.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include "search.h"

namespace zsearch {
namespace {

/* Members of a leaf at most; a split leaves at least half of that on each side.
 * In ten dimensions a search visits many leaves: large ones, scanned two
 * members at a time, cost less than the nodes and bounds of smaller ones. */
constexpr int kLeaf = 128;
/* Donors of a scan tile: the tile's values stay in L1 while every
 * recipient of the batch walks them. A constant, so that the lane loops
 * vectorise without a remainder. */
constexpr int kTile = 256;
/* pow is not known to be monotone: the bound takes each power a little
 * smaller, far beyond pow's error, and none at all near underflow. */
constexpr double kPowShrink = 1.0 - 1e-12;
constexpr double kPowFloor = 1e-290;

inline bool is_na(double v) { return v != v && R_IsNA(v); }

template <class T>
T *take(size_t count) {
  return static_cast<T *>(std::malloc((count ? count : 1) * sizeof(T)));
}

template <class T>
T *scratch(size_t count) {
  return reinterpret_cast<T *>(R_alloc(count ? count : 1, sizeof(T)));
}

/* ---- The arithmetic of the distance entries ---------------------------- */

template <int M>
inline double term(double d, double p) {
  if (M == kSquare) return d * d;
  if (M == kPow) return std::pow(std::fabs(d), p);
  return std::fabs(d);
}

/* A term of a bound: never above the term of a donor farther in that variable. */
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

/* The largest running value `a` whose distance is not above `best`: a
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
double threshold(double best, double scale, double m) {
  if (M == kMax) return best;
  double g = best / scale * m;
  if (!(g <= DBL_MAX)) g = DBL_MAX;
  if (!(g >= 0)) g = 0;
  const uint64_t top = bits_of(DBL_MAX);
  auto ok = [&](uint64_t b) { return finish<M>(double_of(b), scale, m) <= best; };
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
        lo = 0; /* distance 0 is never above best */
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

/* The best donor so far: the smallest distance, then the lowest row. No
 * donor yet is DBL_MAX with row -1, which only a smaller distance beats. */
struct Best {
  double f;
  int row;
};

inline bool beats(double f, int row, const Best &b) {
  return f < b.f || (f == b.f && row < b.row);
}

/* A recipient reduced to the variables it has, ascending. */
struct Recipient {
  double *v;
  int *var;
  int nuse;
  bool odd; /* a NaN or an infinity among them */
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

/* The recipient's variables that group `g` has: values in `v`, their
 * positions among the group's variables in `at`. Returns their count. */
int shared_vars(const Group &g, const Recipient &r, double *v, int *at) {
  int ns = 0, j = 0;
  for (int k = 0; k < r.nuse; ++k) {
    while (j < g.nd && g.dims[j] < r.var[k]) ++j;
    if (j < g.nd && g.dims[j] == r.var[k]) {
      v[ns] = r.v[k];
      at[ns] = j;
      ++ns;
    }
  }
  return ns;
}

/* The distance exactly as the entry computes it, from the data itself:
 * for donors and recipients with non-finite values. */
template <int M>
double exact_distance(const Search &s, const Recipient &r, int row) {
  double a = 0.0;
  int m = 0;
  for (int k = 0; k < r.nuse; ++k) {
    const double v = s.x[(ptrdiff_t)r.var[k] * s.n + row];
    if (is_na(v)) continue;
    a = add<M>(a, term<M>(r.v[k] - v, s.p));
    ++m;
  }
  return m ? finish<M>(a, (double)s.q, (double)m) : DBL_MAX;
}

template <int M>
void scan_exact(const Search &s, const Group &g, const Recipient &r, Best &b) {
  for (int t = 0; t < g.size; ++t) {
    const int row = g.rows[t];
    if (!(s.limit[row] > 0)) continue;
    const double f = exact_distance<M>(s, r, row);
    if (beats(f, row, b)) b = Best{f, row};
  }
}

/* Two lanes of doubles, the width every x86-64 and arm64 has, for the
 * tile loops: each lane does the very operations of the scalar code (the
 * compiler does not vectorise them at the package's optimisation level). */
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));
constexpr int kVec = kTile / 2;
/* Variables taken side by side before the lanes in reach go on alone. */
constexpr int kHead = 4;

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

template <int M>
struct TreeSearch {
  const Group &g;
  const double *limit;
  const double *v;
  const int *at;
  int ns;
  double scale, m, p;
  Best &best;
  double thr;
  int half; /* 2p when small and whole, for cheap powers in bounds */
  const double *v_of_dim; /* per variable of the group, NaN where the recipient has none */

  TreeSearch(const Group &g_, const double *limit_, const double *v_, const int *at_, int ns_,
             double scale_, double p_, Best &best_)
      : g(g_), limit(limit_), v(v_), at(at_), ns(ns_), scale(scale_), m((double)ns_), p(p_),
        best(best_) {
    thr = threshold<M>(best.f, scale, m);
    half = pow_half(p_);
  }

  /* The bound of a node's box; stops early once it is above the threshold. */
  double lower(int node) const {
    const double *lo = g.lo + (size_t)node * g.nd;
    const double *hi = g.hi + (size_t)node * g.nd;
    double a = 0.0;
    for (int s = 0; s < ns; ++s) {
      const int j = at[s];
      const double r = v[s];
      /* The gap to the box: lo - r is exactly -(r - lo), the difference a
       * donor on that face would give. */
      const double below = lo[j] - r, above = r - hi[j];
      double d = below > above ? below : above;
      d = d > 0.0 ? d : 0.0;
      a = add<M>(a, bound_term<M>(d, p, half));
      if (a > thr) break;
    }
    return a;
  }

  /* Whether a node may hold a donor that beats the best: one available, not
   * strictly farther, and at an equal distance only with a lower row. */
  bool worth(int node, double a) const {
    if (g.avail[node] == 0 || a > thr) return false;
    const double f = finish<M>(a, scale, m);
    return f < best.f || (f == best.f && g.minrow[node] < best.row);
  }

  void take(double a, int t) {
    const int row = g.rows[t];
    const double f = finish<M>(a, scale, m);
    if (beats(f, row, best)) {
      best = Best{f, row};
      thr = threshold<M>(best.f, scale, m);
    }
  }

  void leaf(int node) {
    const int nd = g.nd;
    int t = g.beg[node];
    if (M != kPow) {
      /* Two members side by side; a closed one starts at +Inf. */
      for (; t + 1 < g.end[node]; t += 2) {
        if (!g.open[t] && !g.open[t + 1]) continue;
        const double *pa = g.pts + (size_t)t * nd, *pb = pa + nd;
        v2d acc = {g.open[t] ? 0.0 : HUGE_VAL, g.open[t + 1] ? 0.0 : HUGE_VAL};
        for (int s = 0; s < ns; ++s) {
          const v2d c = {pa[at[s]], pb[at[s]]};
          const v2d r = {v[s], v[s]};
          acc = lanes_add<M>(acc, r, c);
          if ((s & 3) == 3 && acc[0] > thr && acc[1] > thr) break;
        }
        if (acc[0] <= thr) take(acc[0], t);
        if (acc[1] <= thr) take(acc[1], t + 1);
      }
    }
    for (; t < g.end[node]; ++t) {
      if (!g.open[t]) continue;
      const double *pt = g.pts + (size_t)t * nd;
      double a = 0.0;
      if (M == kPow && half) {
        /* Cheap powers, shrunk, first: a sum of them above the threshold
         * proves the exact one above it too. */
        for (int s = 0; s < ns; ++s) {
          a = a + low_pow(std::fabs(v[s] - pt[at[s]]), p, half);
          if ((s & 3) == 3 && a > thr) break;
        }
        if (a > thr) continue;
        a = 0.0;
      }
      /* Partial sums only grow: a look every fourth variable is enough. */
      for (int s = 0; s < ns; ++s) {
        a = add<M>(a, term<M>(v[s] - pt[at[s]], p));
        if ((s & 3) == 3 && a > thr) break;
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
    auto push = [&](double k, int v) {
      int i = size++;
      while (i > 0) {
        const int up = (i - 1) / 2;
        if (!(k < hkey[up])) break;
        hkey[i] = hkey[up];
        hnode[i] = hnode[up];
        i = up;
      }
      hkey[i] = k;
      hnode[i] = v;
    };
    auto pop = [&]() {
      const double k = hkey[--size];
      const int v = hnode[size];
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
      hnode[i] = v;
    };
    const double l0 = lower(0);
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
        const double ly = lower(y);
        if (worth(y, ly)) push(ly, y);
        if (!worth(x, a)) {
          node = -1;
          break;
        }
        node = x;
      }
      if (node < 0) continue;
      if (a == 0.0 || worth(node, lower(node))) leaf(node);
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

/* ---- Scan of a finite group, a tile at a time, for a batch ------------- */

/* One recipient of a scan batch: its shared variables with the group. */
struct ScanQuery {
  const double *v;
  const int *at;
  int ns;
  Best *best;
};

template <int M>
void scan_batch(const Search &s, const Group &g, ScanQuery *qs, int nq, double *tile,
                unsigned char *packed, double *acc) {
  const double scale = (double)s.q;
  const int half = pow_half(s.p);
  int rows[kTile];
  /* A running value starts at +0.0, or at +Inf for a lane without an
   * available donor, which then never comes within reach. */
  double init[kTile];
  /* Each query's threshold, kept until its best changes. */
  double *thrs = scratch<double>(nq);
  for (int i = 0; i < nq; ++i) thrs[i] = threshold<M>(qs[i].best->f, scale, (double)qs[i].ns);
  for (int t0 = 0; t0 < g.size; t0 += kTile) {
    const int nt = g.size - t0 < kTile ? g.size - t0 : kTile;
    bool any = false;
    for (int t = 0; t < kTile; ++t) {
      rows[t] = t < nt ? g.rows[t0 + t] : -1;
      const bool av = t < nt && s.limit[rows[t]] > 0;
      init[t] = av ? 0.0 : HUGE_VAL;
      any = any || av;
    }
    if (!any) continue;
    std::memset(packed, 0, (size_t)g.nd);
    for (int i = 0; i < nq; ++i) {
      ScanQuery &q = qs[i];
      if (q.ns == 0) continue;
      const double m = (double)q.ns;
      double &thr = thrs[i];
      /* The first few variables for the whole tile, side by side; the
       * lanes still in reach then go on one by one, reading the data. */
      const int head = q.ns < kHead ? q.ns : kHead;
      v2d lane[kVec];
      if (M != kPow) std::memcpy(lane, init, sizeof init);
      else std::memcpy(acc, init, sizeof init);
      for (int k = 0; k < head; ++k) {
        const int j = q.at[k];
        double *col = tile + (size_t)j * kTile;
        if (!packed[j]) {
          const double *src = s.x + (ptrdiff_t)g.dims[j] * s.n;
          for (int t = 0; t < nt; ++t) col[t] = src[rows[t]];
          for (int t = nt; t < kTile; ++t) col[t] = 0.0;
          packed[j] = 1;
        }
        const double r = q.v[k];
        if (M == kPow) {
          for (int t = 0; t < kTile; ++t) acc[t] = acc[t] + low_pow(std::fabs(r - col[t]), s.p, half);
        } else {
          const v2d rv = {r, r};
          for (int u = 0; u < kVec; ++u) {
            v2d c;
            std::memcpy(&c, col + 2 * u, sizeof c);
            lane[u] = lanes_add<M>(lane[u], rv, c);
          }
          if (k == 1 && head > 2) {
            /* Two variables in: is any lane still in reach? */
            const v2d tv = {thr, thr};
            v2l in = {0, 0};
            for (int u = 0; u < kVec; ++u) in |= lane[u] <= tv;
            if ((in[0] | in[1]) == 0) break;
          }
        }
      }
      auto finish_lane = [&](int t, double a) {
        const int row = rows[t];
        for (int k = head; k < q.ns; ++k) {
          const double v = s.x[(ptrdiff_t)g.dims[q.at[k]] * s.n + row];
          a = add<M>(a, M == kPow ? low_pow(std::fabs(q.v[k] - v), s.p, half) : term<M>(q.v[k] - v, s.p));
          if ((k & 1) && a > thr) break;
        }
        if (!(a <= thr)) return;
        if (M == kPow) {
          /* The shrunk powers only filtered: now the exact sum. */
          a = 0.0;
          for (int k = 0; k < q.ns; ++k)
            a = a + term<M>(q.v[k] - s.x[(ptrdiff_t)g.dims[q.at[k]] * s.n + row], s.p);
          if (!(a <= thr)) return;
        }
        const double f = finish<M>(a, scale, m);
        if (beats(f, row, *q.best)) {
          *q.best = Best{f, row};
          thr = threshold<M>(f, scale, m);
        }
      };
      if (M == kPow) {
        for (int t = 0; t < nt; ++t)
          if (acc[t] <= thr) finish_lane(t, acc[t]);
      } else {
        /* Pairs of lanes out of reach are passed over in one comparison. */
        for (int u = 0; u < kVec; ++u) {
          const v2d tv = {thr, thr};
          const v2l in = lane[u] <= tv;
          if (!(in[0] | in[1])) continue;
          for (int l = 0; l < 2; ++l) {
            const int t = 2 * u + l;
            if (t < nt && lane[u][l] <= thr) finish_lane(t, lane[u][l]);
          }
        }
      }
    }
    if ((t0 / kTile) % 1024 == 1023) R_CheckUserInterrupt();
  }
}

/* ---- Serving ------------------------------------------------------------ */

void remove_donor(Search &s, int row) {
  const Group &g = s.groups[s.group_of[row]];
  if (g.kind != kTree) return;
  g.open[s.pos_of[row]] = 0;
  for (int node = g.leaf_of[s.pos_of[row]]; node >= 0; node = g.parent[node]) --g.avail[node];
}

/* Recipients by pool and by the leaf of their pool's largest tree that
 * they fall in (recipients with non-finite values first), so that the
 * tree's memory is walked in order. Only for unlimited donors, where the
 * order of serving cannot matter. */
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
    const int e0 = s.pool_beg[pool[i]], e1 = s.pool_beg[pool[i] + 1];
    for (int e = e0; e < e1; ++e) {
      const Group &g = s.groups[s.pool_groups[e]];
      if (g.kind != kTree) continue;
      const int ns = shared_vars(g, r, sv, sat);
      Best none{DBL_MAX, -1};
      TreeSearch<M> ts(g, s.limit, sv, sat, ns, (double)q, s.p, none);
      key[i] = (long long)pool[i] * INT_MAX + ts.home();
      break;
    }
  }
  std::sort(order, order + nr, [key](int a, int b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
}

template <int M>
void serve(Search &s, const int *rec, const int *pool, int nr, int *donor) {
  const int q = s.q;
  const double scale = (double)q;
  Recipient r;
  r.v = scratch<double>(q);
  r.var = scratch<int>(q);
  double *sv = scratch<double>(q);
  int *sat = scratch<int>(q);
  double *vd = scratch<double>(q);
  double *tile = scratch<double>((size_t)kTile * (q ? q : 1));
  unsigned char *packed = scratch<unsigned char>(q);
  double *acc = scratch<double>(kTile);
  Best *cand = scratch<Best>(nr);
  int max_nodes = 1;
  for (int g = 0; g < s.ngroups; ++g) max_nodes = std::max(max_nodes, s.groups[g].nnodes);
  double *hkey = scratch<double>(max_nodes);
  int *hnode = scratch<int>(max_nodes);
  unsigned char *odd = scratch<unsigned char>(nr);

  /* The scan groups first, for the whole batch, over the donors available
   * now: pairs of (scan group, recipient), bucketed by group. */
  int *npair = scratch<int>((size_t)s.ngroups + 1);
  std::memset(npair, 0, sizeof(int) * ((size_t)s.ngroups + 1));
  size_t pairs = 0;
  for (int i = 0; i < nr; ++i) {
    cand[i] = Best{DBL_MAX, -1};
    read_recipient(s, rec[i], r);
    odd[i] = r.odd;
    if (r.odd || r.nuse == 0) continue;
    for (int e = s.pool_beg[pool[i]]; e < s.pool_beg[pool[i] + 1]; ++e) {
      const int g = s.pool_groups[e];
      if (s.groups[g].kind == kScan) {
        ++npair[g + 1];
        ++pairs;
      }
    }
  }
  if (pairs) {
    for (int g = 0; g < s.ngroups; ++g) npair[g + 1] += npair[g];
    int *fill = scratch<int>(s.ngroups);
    std::memcpy(fill, npair, sizeof(int) * s.ngroups);
    int *who = scratch<int>(pairs);
    double *pv = scratch<double>(pairs * (q ? q : 1));
    int *pat = scratch<int>(pairs * (q ? q : 1));
    ScanQuery *qs = scratch<ScanQuery>(pairs);
    for (int i = 0; i < nr; ++i) {
      if (odd[i]) continue;
      read_recipient(s, rec[i], r);
      if (r.nuse == 0) continue;
      for (int e = s.pool_beg[pool[i]]; e < s.pool_beg[pool[i] + 1]; ++e) {
        const int g = s.pool_groups[e];
        if (s.groups[g].kind != kScan) continue;
        const int at = fill[g]++;
        who[at] = i;
        ScanQuery &sq = qs[at];
        double *v = pv + (size_t)at * q;
        int *a = pat + (size_t)at * q;
        sq.ns = shared_vars(s.groups[g], r, v, a);
        sq.v = v;
        sq.at = a;
        sq.best = cand + i;
      }
    }
    for (int g = 0; g < s.ngroups; ++g) {
      if (npair[g + 1] > npair[g])
        scan_batch<M>(s, s.groups[g], qs + npair[g], npair[g + 1] - npair[g], tile, packed, acc);
    }
  }

  /* Then each recipient in order, under the limits its predecessors left.
   * Without limits the order cannot matter, and recipients are taken by the
   * leaf they fall in, so that the tree's memory is walked in order. */
  int *order = scratch<int>(nr);
  for (int i = 0; i < nr; ++i) order[i] = i;
  if (s.unlimited) locality_order<M>(s, rec, pool, nr, order);
  for (int o = 0; o < nr; ++o) {
    const int i = order[o];
    if (o % 256 == 255) R_CheckUserInterrupt();
    read_recipient(s, rec[i], r);
    Best b = cand[i];
    const int e0 = s.pool_beg[pool[i]], e1 = s.pool_beg[pool[i] + 1];
    if (r.nuse == 0) {
      donor[i] = 0;
      continue;
    }
    if (!r.odd && b.row >= 0 && !(s.limit[b.row] > 0)) {
      /* Its scan candidate went to an earlier recipient: scan again, now. */
      b = Best{DBL_MAX, -1};
      for (int e = e0; e < e1; ++e) {
        const Group &g = s.groups[s.pool_groups[e]];
        if (g.kind != kScan) continue;
        ScanQuery sq;
        sq.ns = shared_vars(g, r, sv, sat);
        sq.v = sv;
        sq.at = sat;
        sq.best = &b;
        scan_batch<M>(s, g, &sq, 1, tile, packed, acc);
      }
    }
    for (int e = e0; e < e1; ++e) {
      const Group &g = s.groups[s.pool_groups[e]];
      if (r.odd || g.kind == kOdd) {
        scan_exact<M>(s, g, r, b);
      } else if (g.kind == kTree) {
        const int ns = shared_vars(g, r, sv, sat);
        if (ns == 0) continue;
        TreeSearch<M> ts(g, s.limit, sv, sat, ns, scale, s.p, b);
        for (int j = 0; j < g.nd; ++j) vd[j] = NAN;
        for (int k = 0; k < ns; ++k) vd[sat[k]] = sv[k];
        ts.v_of_dim = vd;
        ts.run_best_first(hkey, hnode);
      }
    }
    if (b.row < 0) {
      donor[i] = 0;
      continue;
    }
    donor[i] = b.row + 1;
    double &lim = s.limit[b.row];
    if (lim != DBL_MAX) {
      lim = lim - 1.0;
      if (!(lim > 0)) remove_donor(s, b.row);
    }
  }
}

/* ---- Set-up ------------------------------------------------------------- */

/* Partition refinement of rows: `id` is each row's class; a set splits every
 * class it cuts, and its part takes a new number. Classes never vanish, so
 * there are never more than n + 1, and the arrays hold n + 1. */
struct Refiner {
  int *id, *count, *hits, *map, *touched;
  int next;

  /* `set` holds rows counted from `base`. */
  void refine(const int *set, size_t len, int base) {
    int nt = 0;
    for (size_t i = 0; i < len; ++i) {
      const int c = id[set[i] - base];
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
    for (size_t i = 0; i < len; ++i) id[set[i] - base] = map[id[set[i] - base]];
    for (int i = 0; i < nt; ++i) hits[touched[i]] = 0;
  }
};

void set_counts(Group &g, const double *limit) {
  for (int v = g.nnodes - 1; v >= 0; --v) {
    if (g.left[v] < 0) {
      int a = 0;
      for (int t = g.beg[v]; t < g.end[v]; ++t) {
        g.open[t] = limit[g.rows[t]] > 0;
        a += g.open[t];
      }
      g.avail[v] = a;
    } else {
      g.avail[v] = g.avail[g.left[v]] + g.avail[g.right[v]];
    }
  }
}

struct Builder {
  Group &g;
  const double *pts; /* in the original order */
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
    for (int t = b; t < e; ++t) {
      const double *pt = pts + (size_t)perm[t] * nd;
      for (int j = 0; j < nd; ++j) {
        lo[j] = pt[j] < lo[j] ? pt[j] : lo[j];
        hi[j] = pt[j] > hi[j] ? pt[j] : hi[j];
      }
      const int row = g.rows[perm[t]];
      minrow = row < minrow ? row : minrow;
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
    if (dim < 0) return v; /* all members alike */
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

int build_tree(Search &s, Group &g) {
  const int n = g.size, nd = g.nd;
  /* Leaves hold at least kLeaf / 2 members, unless all alike. */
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
  g.open = take<unsigned char>(n);
  g.lo = take<double>((size_t)max_nodes * nd);
  g.hi = take<double>((size_t)max_nodes * nd);
  if (!g.pts || !g.beg || !g.end || !g.left || !g.right || !g.split || !g.parent || !g.minrow ||
      !g.avail || !g.leaf_of || !g.open || !g.lo || !g.hi)
    return kNoMemory;
  /* Scratch of the call, so that an interrupt leaves nothing behind. */
  double *pts = scratch<double>((size_t)n * nd);
  int *perm = scratch<int>(n);
  for (int t = 0; t < n; ++t) {
    perm[t] = t;
    for (int j = 0; j < nd; ++j) pts[(size_t)t * nd + j] = s.x[(ptrdiff_t)g.dims[j] * s.n + g.rows[t]];
  }
  Builder bld{g, pts, perm, 0};
  bld.build(0, n, -1);
  g.nnodes = bld.nodes;
  /* Members into tree order. */
  int *rows = scratch<int>(n);
  for (int t = 0; t < n; ++t) {
    std::memcpy(g.pts + (size_t)t * nd, pts + (size_t)perm[t] * nd, sizeof(double) * nd);
    rows[t] = g.rows[perm[t]];
  }
  for (int t = 0; t < n; ++t) {
    g.rows[t] = rows[t];
    s.pos_of[rows[t]] = t;
  }
  for (int v = 0; v < g.nnodes; ++v)
    if (g.left[v] < 0)
      for (int t = g.beg[v]; t < g.end[v]; ++t) g.leaf_of[t] = v;
  set_counts(g, s.limit);
  return kOk;
}

} // namespace

int search_build(Search *s, const double *x, ptrdiff_t n, int q, int metric, double p,
                 const double *limit, int npools, const int *const *pools, const int *len,
                 const double *nrec, double scan_max, double scan_pairs) {
  s->x = x;
  s->n = n;
  s->q = q;
  /* The entry picks its term by exact comparison of the exponent. */
  if (metric == kPow && p == 1.0) metric = kAbs;
  if (metric == kPow && p == 2.0) metric = kSquare;
  s->metric = metric;
  s->p = p;
  s->npools = npools;
  s->limit = take<double>(n);
  s->group_of = take<int>(n);
  s->pos_of = take<int>(n);
  s->pool_beg = take<int>((size_t)npools + 1);
  if (!s->limit || !s->group_of || !s->pos_of || !s->pool_beg) return kNoMemory;
  /* No limit is DBL_MAX inside, as for the matching entry; Inf reads so. */
  s->unlimited = true;
  for (ptrdiff_t r = 0; r < n; ++r) {
    const double l = limit[r] > DBL_MAX ? DBL_MAX : limit[r];
    s->limit[r] = l;
    s->unlimited = s->unlimited && l == DBL_MAX;
  }

  /* Donor rows, and those that can never be matched (no variable at all). */
  unsigned char *in = scratch<unsigned char>(n);
  std::memset(in, 0, n);
  for (int k = 0; k < npools; ++k)
    for (int i = 0; i < len[k]; ++i) in[pools[k][i] - 1] = 1;

  Refiner rf;
  rf.id = scratch<int>(n);
  rf.count = scratch<int>(n + 1);
  rf.hits = scratch<int>(n + 1);
  rf.map = scratch<int>(n + 1);
  rf.touched = scratch<int>(n + 1);
  std::memset(rf.id, 0, sizeof(int) * n);
  std::memset(rf.hits, 0, sizeof(int) * (n + 1));
  rf.count[0] = (int)n;
  rf.next = 1;
  for (int k = 0; k < npools; ++k) rf.refine(pools[k], len[k], 1);
  int *set = scratch<int>(n);
  for (int k = 0; k < q; ++k) {
    const double *col = x + (ptrdiff_t)k * n;
    size_t m = 0;
    for (ptrdiff_t r = 0; r < n; ++r)
      if (in[r] && is_na(col[r])) set[m++] = (int)r;
    rf.refine(set, m, 0);
  }
  size_t m = 0;
  for (ptrdiff_t r = 0; r < n; ++r) {
    if (!in[r]) continue;
    bool odd = false, any = false;
    for (int k = 0; k < q; ++k) {
      const double v = x[(ptrdiff_t)k * n + r];
      if (is_na(v)) continue;
      any = true;
      odd = odd || !std::isfinite(v);
    }
    if (!any) in[r] = 0;
    else if (odd) set[m++] = (int)r;
  }
  rf.refine(set, m, 0);
  R_CheckUserInterrupt();

  /* Groups, numbered by their first row; members ascending. */
  int *gnum = rf.map;
  for (int c = 0; c < rf.next; ++c) gnum[c] = -1;
  int ng = 0;
  for (ptrdiff_t r = 0; r < n; ++r) {
    if (!in[r]) {
      s->group_of[r] = -1;
      continue;
    }
    int &c = gnum[rf.id[r]];
    if (c < 0) c = ng++;
    s->group_of[r] = c;
  }
  s->ngroups = ng;
  s->groups = static_cast<Group *>(std::calloc(ng ? ng : 1, sizeof(Group)));
  if (!s->groups) return kNoMemory;
  for (ptrdiff_t r = 0; r < n; ++r)
    if (s->group_of[r] >= 0) s->groups[s->group_of[r]].size++;
  for (int g = 0; g < ng; ++g) {
    Group &G = s->groups[g];
    G.rows = take<int>(G.size);
    G.dims = take<int>(q);
    if (!G.rows || !G.dims) return kNoMemory;
    G.nnodes = G.size; /* a fill counter for now */
    G.size = 0;
  }
  for (ptrdiff_t r = 0; r < n; ++r) {
    const int g = s->group_of[r];
    if (g < 0) continue;
    Group &G = s->groups[g];
    s->pos_of[r] = G.size;
    G.rows[G.size++] = (int)r;
  }
  for (int g = 0; g < ng; ++g) {
    Group &G = s->groups[g];
    G.nnodes = 0;
    const int r0 = G.rows[0];
    G.nd = 0;
    bool odd = false;
    for (int k = 0; k < q; ++k) {
      const double v = x[(ptrdiff_t)k * n + r0];
      if (is_na(v)) continue;
      G.dims[G.nd++] = k;
      odd = odd || !std::isfinite(v);
    }
    G.kind = odd ? kOdd : kTree;
  }

  /* The groups of each pool, and how many recipients will ask each group. */
  int *mark = scratch<int>(ng);
  double *asked = scratch<double>(ng);
  for (int g = 0; g < ng; ++g) {
    mark[g] = -1;
    asked[g] = 0;
  }
  size_t total = 0;
  for (int k = 0; k < npools; ++k) {
    s->pool_beg[k] = total > (size_t)INT_MAX ? 0 : (int)total;
    for (int i = 0; i < len[k]; ++i) {
      const int g = s->group_of[pools[k][i] - 1];
      if (g >= 0 && mark[g] != k) {
        mark[g] = k;
        ++total;
      }
    }
  }
  if (total > (size_t)INT_MAX) return kNoMemory;
  s->pool_beg[npools] = (int)total;
  s->pool_groups = take<int>(total);
  if (!s->pool_groups) return kNoMemory;
  for (int g = 0; g < ng; ++g) mark[g] = -1;
  for (int k = 0; k < npools; ++k) {
    int at = s->pool_beg[k];
    for (int i = 0; i < len[k]; ++i) {
      const int g = s->group_of[pools[k][i] - 1];
      if (g >= 0 && mark[g] != k) {
        mark[g] = k;
        s->pool_groups[at++] = g;
        asked[g] += nrec[k];
      }
    }
    /* Largest group first: its nearest donor makes the best first bound. */
    const Group *G = s->groups;
    std::sort(s->pool_groups + s->pool_beg[k], s->pool_groups + at,
              [G](int a, int b) { return G[a].size > G[b].size || (G[a].size == G[b].size && a < b); });
  }

  for (int g = 0; g < ng; ++g) {
    Group &G = s->groups[g];
    if (G.kind == kOdd) continue;
    /* Building costs some log2(size) scans of every member. */
    if (asked[g] <= scan_max * std::max(1.0, std::log2((double)G.size) / 4) ||
        asked[g] * G.size <= scan_pairs) {
      G.kind = kScan;
      continue;
    }
    if (build_tree(*s, G) != kOk) return kNoMemory;
    R_CheckUserInterrupt();
  }
  return kOk;
}

void search_serve(Search *s, const int *rec, const int *pool, int nr, int *donor) {
  switch (s->metric) {
  case kAbs: serve<kAbs>(*s, rec, pool, nr, donor); break;
  case kSquare: serve<kSquare>(*s, rec, pool, nr, donor); break;
  case kPow: serve<kPow>(*s, rec, pool, nr, donor); break;
  default: serve<kMax>(*s, rec, pool, nr, donor); break;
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
      std::free(G.rows);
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
      std::free(G.open);
      std::free(G.lo);
      std::free(G.hi);
    }
  }
  std::free(s->groups);
  std::free(s->limit);
  std::free(s->group_of);
  std::free(s->pos_of);
  std::free(s->pool_beg);
  std::free(s->pool_groups);
  std::memset(s, 0, sizeof *s);
}

} // namespace zsearch
